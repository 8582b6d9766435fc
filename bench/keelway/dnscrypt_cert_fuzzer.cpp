// A DNSCrypt certificate read from arbitrary TXT rdata: the bytes are cut into
// character-string fields as the wire form lays them out (the last one may claim
// more characters than it holds), then read as one record.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "keelway/dns/dnscrypt/dnscrypt_server_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hc::dns::dnscrypt::ServerInfo info;
    info.server_public_key.assign(32, 0x42);
    info.provider_name = "2.dnscrypt-cert.example.";
    ldns_rr* rr = ldns_rr_new_frm_type(LDNS_RR_TYPE_TXT);
    size_t pos = 0;
    while (pos < size) {
        size_t len = std::min<size_t>(size - pos, size_t{data[pos]} + 1);
        ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, len, data + pos));
        pos += len;
    }
    (void)info.txt_to_cert_info(*rr);
    ldns_rr_list* answer = ldns_rr_list_new();
    ldns_rr_list_push_rr(answer, rr);
    (void)info.select_cert(answer);
    ldns_rr_list_deep_free(answer);
    return 0;
}
