// Fresh DNSCrypt keys for the tests and benchmarks that seal and open messages: a
// client's server record whose shared key is agreed with a resolver key pair made beside it.
#pragma once

#include <sodium.h>

#include "keelway/dns/dnscrypt/dnscrypt_server_info.h"

namespace hc::dns::test {

struct DnsCryptKeys {
    dnscrypt::ServerInfo info;  // the client's key pair, construction and shared key
    dnscrypt::KeyArray resolver_pk{};
    dnscrypt::KeyArray resolver_sk{};
};

inline DnsCryptKeys make_dnscrypt_keys(dnscrypt::CryptoConstruction construction) {
    DnsCryptKeys k;
    crypto_box_keypair(k.info.public_key.data(), k.info.secret_key.data());
    crypto_box_keypair(k.resolver_pk.data(), k.resolver_sk.data());
    k.info.server_cert.construction = construction;
    k.info.server_cert.shared_key = dnscrypt::cipher_shared_key(construction, k.info.secret_key, k.resolver_pk).value();
    return k;
}

}  // namespace hc::dns::test
