// What the DNSCrypt client and upstream tests share: the provider name, stamps for a
// DNSCrypt server, A queries (dns_queries.h), the dnsdist set-up with two certificates and
// a test base holding one such dnsdist for the whole suite.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "keelway/common/types.h"
#include "keelway/dns/dnsstamp/dns_stamp.h"
#include "keelway/dns/tests/support/dns_queries.h"
#include "keelway/dns/tests/support/dns_servers.h"

namespace hc::dns::test {

inline constexpr const char* kDnscryptProvider = "2.dnscrypt-cert.example";

inline std::string dnscrypt_stamp(const std::string& address, const Uint8Vector& key,
                                  const std::string& provider = kDnscryptProvider) {
    ServerStamp stamp;
    stamp.proto = DNSCRYPT;
    stamp.props = 0;
    stamp.server_addr_str = address;
    stamp.server_pk = key;
    stamp.provider_name = provider;
    return stamp.str();
}

// dnsdist answering host.example with 192.0.2.10 and UDP queries for tc.example with the
// TC flag; serial 5 with XSalsa20-Poly1305 for two hours from `now`, serial 7 with
// XChaCha20-Poly1305 (preferred) for ten minutes.
inline DnsdistOptions two_certificate_dnsdist(int64_t now) {
    DnsdistOptions options;
    options.records = {{"host.example", "192.0.2.10"}};
    options.certs = {{5, 1, now - 60, now + 7200}, {7, 2, now - 60, now + 600}};
    options.tc_name = "tc.example.";
    return options;
}

// The wall clock in seconds: the test certificates and the clock the client reads are both
// placed relative to it.
inline int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A certificate file of a dnsdist and its key beside it.
struct CertFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
};
inline CertFiles first_cert_files(const Dnsdist& dnsdist) {
    CertFiles files{dnsdist.cert_files().at(0), {}};
    files.key = files.cert;
    files.key.replace_extension(".key");
    return files;
}

// `Base` with one dnsdist (two_certificate_dnsdist from the suite's start) for the suite.
template <class Base>
class WithDnsdist : public Base {
protected:
    static void SetUpTestSuite() { dnsdist_ = new Dnsdist(two_certificate_dnsdist(now_seconds())); }
    static void TearDownTestSuite() {
        delete dnsdist_;
        dnsdist_ = nullptr;
    }

    static inline Dnsdist* dnsdist_ = nullptr;
};

}  // namespace hc::dns::test
