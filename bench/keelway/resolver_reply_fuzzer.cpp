// The bootstrap resolver's walk over a reply's answers, fed arbitrary packets: every
// address it returns is valid and carries the given port.
#include <cstddef>
#include <cstdint>

#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"
#include "keelway/dns/net/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const hc::Logger log{"ResolverFuzzer", hc::LOG_LEVEL_ERROR};
    hc::dns::dnscrypt::LdnsDecodeResult packet = hc::dns::dnscrypt::create_ldns_pkt(data, size);
    if (packet.has_error()) {
        return 0;
    }
    for (const hc::SocketAddress& address : hc::dns::Resolver::addresses_from_reply(*packet.value(), 853, log)) {
        if (!address.valid() || address.port() != 853) {
            __builtin_trap();
        }
    }
    return 0;
}
