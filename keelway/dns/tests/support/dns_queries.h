// Queries the DNS tests send and the reading of their answers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/types.h"
#include "keelway/dns/common/ldns.h"

namespace hc::dns::test {

// A recursion-desired query for name and type with that DNS id.
inline ldns_pkt_ptr make_query(const std::string& name, ldns_rr_type type, uint16_t id) {
    ldns_pkt* packet = nullptr;
    EXPECT_EQ(ldns_pkt_query_new_frm_str(&packet, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD), LDNS_STATUS_OK);
    ldns_pkt_set_id(packet, id);
    return ldns_pkt_ptr{packet};
}

inline ldns_pkt_ptr a_query(const std::string& name, uint16_t id = 0x2345) {
    return make_query(name, LDNS_RR_TYPE_A, id);
}

// The first rdata field of each answer record, as text.
inline std::vector<std::string> answers(const ldns_pkt* reply) {
    std::vector<std::string> out;
    const ldns_rr_list* list = ldns_pkt_answer(reply);
    for (size_t i = 0; list != nullptr && i < ldns_rr_list_rr_count(list); ++i) {
        UniquePtr<char, &free> text{ldns_rdf2str(ldns_rr_rdf(ldns_rr_list_rr(list, i), 0))};
        out.emplace_back(text.get());
    }
    return out;
}

}  // namespace hc::dns::test
