// DNS64 prefix discovery on arbitrary AAAA answers: every 16 bytes of input are one AAAA
// record. Each prefix found must have a valid length, appear once, and embed the
// well-known address back into an address of the answer.
// Seeds: bench/keelway/corpus/dns64_prefix.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keelway/dns/common/ldns.h"
#include "keelway/dns/proxy/dns64.h"

namespace dns64 = hc::dns::dns64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hc::dns::ldns_pkt_ptr pkt{ldns_pkt_new()};
    std::vector<dns64::Ipv6Address> answers;
    for (size_t off = 0; off + 16 <= size && answers.size() < 64; off += 16) {
        ldns_rr* rr = ldns_rr_new();
        ldns_rr_set_owner(rr, ldns_dname_new_frm_str("ipv4only.arpa."));
        ldns_rr_set_type(rr, LDNS_RR_TYPE_AAAA);
        ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
        ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, data + off));
        ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr);
        dns64::Ipv6Address a{};
        std::copy_n(data + off, 16, a.begin());
        answers.push_back(a);
    }
    std::vector<hc::Uint8Vector> prefixes = dns64::find_prefixes(pkt.get());
    for (size_t i = 0; i < prefixes.size(); ++i) {
        for (size_t j = i + 1; j < prefixes.size(); ++j) {
            if (prefixes[i] == prefixes[j]) {
                __builtin_trap();
            }
        }
        bool embedded = false;
        for (const auto& wka : dns64::kWellKnownAddresses) {
            auto synthesized = dns64::synthesize_ipv4_embedded_ipv6_address(prefixes[i], wka);
            if (!synthesized.has_value()) {
                __builtin_trap();  // every discovered prefix has a valid length
            }
            // The prefix and the embedded address match an answer; its u octet (byte 8) and
            // suffix may differ.
            size_t n = prefixes[i].size() == 12 ? 16 : prefixes[i].size() + 5;
            for (const dns64::Ipv6Address& a : answers) {
                bool same = true;
                for (size_t k = 0; k < n; ++k) {
                    same = same && (k == 8 || a[k] == (*synthesized)[k]);
                }
                embedded = embedded || same;
            }
        }
        if (!embedded) {
            __builtin_trap();
        }
    }
    return 0;
}
