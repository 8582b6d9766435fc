#include "keelway/dns/common/utils.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace hc::dns {
namespace {

TEST(MaskUrlCredentials, Table) {
    struct Case {
        const char* url;
        const char* masked;
    } cases[] = {
        {"https://user:secret@dns.example:443/dns-query", "https://***@dns.example:443/dns-query"},
        {"tls://user:pa:ss:word@dns.example", "tls://***@dns.example"},
        {"https://:secret@dns.example/q", "https://***@dns.example/q"},
        {"socks5://user@proxy.example:1080", "socks5://***@proxy.example:1080"},
        {"https://dns.example/path@x:y", "https://dns.example/path@x:y"},
        {"https://dns.example/dns-query", "https://dns.example/dns-query"},
        {"sdns://AgcAAAAAAAAABzEuMC4wLjEAEmRucy5jbG91ZGZsYXJlLmNvbQovZG5zLXF1ZXJ5",
         "sdns://AgcAAAAAAAAABzEuMC4wLjEAEmRucy5jbG91ZGZsYXJlLmNvbQovZG5zLXF1ZXJ5"},
        {"8.8.8.8:53", "8.8.8.8:53"},
        {"user:pass@host", "user:pass@host"},
        {"", ""},
        {"ab", "ab"},
        {"tcp://a:b@", "tcp://***@"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mask_url_credentials(c.url), c.masked) << c.url;
    }
}

TEST(SystemError, LastErrorAndItsText) {
    errno = ENOENT;
    EXPECT_EQ(last_error(), ENOENT);
    EXPECT_EQ(error_string(ENOENT), std::strerror(ENOENT));
    EXPECT_EQ(error_string(ECONNREFUSED), "Connection refused");
}

}  // namespace
}  // namespace hc::dns
