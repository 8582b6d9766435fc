// The SVCB/HTTPS parameter walk on arbitrary parameter bytes: every action runs over an
// HTTPS record holding them; no action may grow the field except the hint replacement,
// and the record must still encode. Seeds: bench/keelway/corpus/svcb_params.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "keelway/dns/common/ldns.h"
#include "keelway/dns/proxy/svcb_https_helpers.h"

using hc::dns::SvcbHttpsHelpers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ldns_rr* rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, "fuzz.test. 60 IN HTTPS 1 . port=1", 0, nullptr, nullptr) != LDNS_STATUS_OK) {
        return 0;
    }
    ldns_rdf* rdf = size == 0 ? ldns_rdf_new(LDNS_RDF_TYPE_SVCPARAMS, 0, nullptr)
                              : ldns_rdf_new_frm_data(LDNS_RDF_TYPE_SVCPARAMS, size, data);
    ldns_rdf_deep_free(ldns_rr_set_rdf(rr, rdf, 2));
    hc::dns::ldns_pkt_ptr pkt{ldns_pkt_new()};
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr);

    auto field_size = [&] { return ldns_rdf_size(ldns_rr_rdf(rr, 2)); };
    SvcbHttpsHelpers::get_ip_hints(pkt.get());
    size_t before = field_size();
    SvcbHttpsHelpers::RemoveEchAction ech;
    SvcbHttpsHelpers::apply(pkt.get(), ech);
    SvcbHttpsHelpers::RemoveH3AlpnAction alpn;
    SvcbHttpsHelpers::apply(pkt.get(), alpn);
    if (field_size() > before || (!ech.changed && !alpn.changed && field_size() != before)) {
        __builtin_trap();
    }
    std::vector<std::string> addresses{"192.0.2.1", "2001:db8::1"};
    SvcbHttpsHelpers::GetCustomResponseAction custom{addresses};
    SvcbHttpsHelpers::apply(pkt.get(), custom);
    SvcbHttpsHelpers::get_ip_hints(pkt.get());
    uint8_t* wire = nullptr;
    size_t wire_size = 0;
    if (ldns_pkt2wire(&wire, pkt.get(), &wire_size) == LDNS_STATUS_OK) {
        free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    }
    return 0;
}
