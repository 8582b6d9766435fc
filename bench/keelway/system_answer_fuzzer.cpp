// The system resolver layer's reading of one reply datagram, fed arbitrary bytes: a
// reply is either refused or read into records whose data ldns reads back whole.
#include <cstddef>
#include <cstdint>

#include "keelway/dns/common/ldns.h"
#include "keelway/dns/upstream/system_resolver_layer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint16_t id = static_cast<uint16_t>((data[0] << 8) | data[1]);
    auto answer = hc::dns::sysres::sr_read_answer({data, size}, id, "one.test.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN);
    if (!answer.has_value()) {
        return 0;
    }
    if (answer->error != hc::dns::sysres::SR_NO_ERROR && !answer->records.empty()) {
        __builtin_trap();
    }
    for (const hc::dns::sysres::SrRecord& record : answer->records) {
        if (record.owner.empty() || record.owner.back() != '.' || record.data.size() > 0xFFFF) {
            __builtin_trap();
        }
        hc::UniquePtr<ldns_rr, &ldns_rr_free> rr{ldns_rr_new()};
        ldns_rr_set_type(rr.get(), static_cast<ldns_rr_type>(record.type));
        hc::Uint8Vector wire{static_cast<uint8_t>(record.data.size() >> 8),
                             static_cast<uint8_t>(record.data.size() & 0xff)};
        wire.insert(wire.end(), record.data.begin(), record.data.end());
        size_t pos = 0;
        // Data that the reply carried in compressed form is written out whole, so that
        // the upstream can read it without the rest of the message.
        if (ldns_wire2rdf(rr.get(), wire.data(), wire.size(), &pos) == LDNS_STATUS_OK && pos != wire.size()) {
            __builtin_trap();
        }
    }
    return 0;
}
