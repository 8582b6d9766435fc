// The blocking answers on arbitrary requests: the first bytes choose the mode, the
// question handling and the rules (an adblock-style or hosts-file rule with one of a few
// address texts); the rest is the request. Every answer must encode and parse again.
// Seeds: bench/keelway/corpus/blocking_response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "keelway/dns/common/ldns.h"
#include "keelway/dns/proxy/synthesized_responses.h"

using namespace hc::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    static const char* const kAddresses[] = {"0.0.0.0", "::", "127.0.0.2", "2001:db8::1", "[::1]", "bad", ""};
    constexpr size_t kAddressCount = sizeof kAddresses / sizeof kAddresses[0];
    DnsProxySettings settings = DnsProxySettings::get_default();
    settings.rule_blocking_mode = static_cast<BlockingMode>(data[0] % 6);
    settings.hosts_blocking_mode = static_cast<BlockingMode>((data[0] / 6) % 6);
    settings.custom_blocking_ipv4 = data[1] & 1 ? "192.0.2.1" : "";
    settings.custom_blocking_ipv6 = data[1] & 2 ? "2001:db8::2" : "";
    std::vector<DnsFilter::Rule> rules;
    for (int i = 0; i < (data[2] & 3) + 1; ++i) {
        uint8_t pick = static_cast<uint8_t>(data[2] >> (2 + i));
        if (pick & 1) {
            rules.push_back(
                {.filter_id = i, .text = "h", .content = dnsfilter::HostsContent{kAddresses[pick % kAddressCount]}});
        } else {
            rules.push_back({.filter_id = i, .text = "r", .content = dnsfilter::PatternContent{}});
        }
    }
    std::vector<const DnsFilter::Rule*> pointers;
    for (const auto& r : rules) {
        pointers.push_back(&r);
    }
    ldns_pkt* request = nullptr;
    if (ldns_wire2pkt(&request, data + 3, size - 3) != LDNS_STATUS_OK) {
        return 0;
    }
    ldns_pkt_ptr owner{request};
    if (ldns_pkt_qdcount(request) == 0 || ldns_rr_list_rr_count(ldns_pkt_question(request)) == 0) {
        return 0;  // the request path answers these before any builder runs
    }
    // The request itself stands in for the upstream response of an HTTPS question.
    for (const ldns_pkt* response : {static_cast<const ldns_pkt*>(nullptr), static_cast<const ldns_pkt*>(request)}) {
        BlockingResponse answer = create_blocking_response(request, response, settings, pointers, nullptr);
        auto* pkt = std::get_if<ldns_pkt_ptr>(&answer);
        if (pkt == nullptr || *pkt == nullptr) {
            continue;
        }
        uint8_t* wire = nullptr;
        size_t wire_size = 0;
        if (ldns_pkt2wire(&wire, pkt->get(), &wire_size) != LDNS_STATUS_OK) {
            __builtin_trap();
        }
        ldns_pkt* back = nullptr;
        if (ldns_wire2pkt(&back, wire, wire_size) != LDNS_STATUS_OK) {
            __builtin_trap();
        }
        ldns_pkt_free(back);
        free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    }
    return 0;
}
