// The VPN side's DNS message functions on arbitrary bytes: decode_packet never fails
// other than with its error alternative and reads in place what ldns reads alike; a
// decoded answer loses its ECH parameters (each record at most one per pass, never
// growing) and still serialises to a message that decodes to the same names (up to
// case) and as many addresses.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "keelway/vpn/dns/dns_utils.h"

namespace du = hc::dns_utils;

namespace {

size_t rdata_bytes(const ldns_pkt* pkt) {
    size_t total = 0;
    const ldns_rr_list* answer = ldns_pkt_answer(pkt);
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answer, i);
        for (size_t j = 0; j < ldns_rr_rd_count(rr); ++j) {
            total += ldns_rdf_size(ldns_rr_rdf(rr, j));
        }
    }
    return total;
}

// ldns compresses names without regard to case on output, so a re-read owner may take
// the case of an earlier equal name: compare lower-cased, each name once.
std::vector<std::string> folded(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (std::string n : names) {
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
        if (std::find(out.begin(), out.end(), n) == out.end()) {
            out.push_back(std::move(n));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    du::DecodeResult fast = du::decode_packet(data, size);
    du::DecodeResult r = du::decode_packet_with_ldns(data, size);
    // What is read in place is what ldns reads.
    if (fast.index() != r.index()) {
        std::abort();
    }
    if (auto* mine = std::get_if<du::DecodedReply>(&fast)) {
        const auto& theirs = std::get<du::DecodedReply>(r);
        bool same = mine->id == theirs.id && mine->type == theirs.type && mine->a_or_aaaa == theirs.a_or_aaaa &&
                    mine->names == theirs.names && mine->answers.size() == theirs.answers.size();
        for (size_t i = 0; same && i < mine->answers.size(); ++i) {
            same =
                mine->answers[i].address == theirs.answers[i].address && mine->answers[i].ttl == theirs.answers[i].ttl;
        }
        if (!same) {
            std::abort();
        }
    }
    if (std::holds_alternative<std::string>(r)) {
        if (du::wire_to_packet(data, size) != nullptr) {
            std::abort();
        }
        return 0;
    }
    auto* reply = std::get_if<du::DecodedReply>(&r);
    if (reply == nullptr) {
        return 0;
    }
    for (const du::AnswerAddress& a : reply->answers) {
        if (a.address.size() != 4 && a.address.size() != 16) {
            std::abort();
        }
    }
    size_t before = rdata_bytes(reply->packet.get());
    bool removed = du::remove_svcb_ech(*reply->packet);
    size_t after = rdata_bytes(reply->packet.get());
    if (after > before || (removed && after + 4 > before) || (!removed && after != before)) {
        std::abort();
    }
    du::ldns_buffer_ptr wire = du::encode_packet(*reply->packet);
    if (wire == nullptr) {
        return 0;
    }
    du::DecodeResult again = du::decode_packet(ldns_buffer_begin(wire.get()), ldns_buffer_position(wire.get()));
    auto* reread = std::get_if<du::DecodedReply>(&again);
    if (reread == nullptr || reread->id != reply->id || folded(reread->names) != folded(reply->names) ||
        reread->answers.size() != reply->answers.size()) {
        std::abort();
    }
    return 0;
}
