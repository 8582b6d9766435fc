// Outbound proxy servers for the DNS library's proxy tests, each started on a free
// loopback port with its own configuration (never the packaged services): tinyproxy
// (HTTP CONNECT, optionally with Basic authorisation), stunnel4 (TLS in front of
// another port), microsocks (SOCKS5, optionally with user name and password) and danted
// (SOCKS4 and SOCKS5 with UDP association, no authentication).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace hc::dns::test {

struct ProxyCredentials {
    std::string username;
    std::string password;
};

class ProxyServer {
public:
    virtual ~ProxyServer();
    uint16_t port() const { return port_; }
    // False when the server did not come up (its output says why).
    bool ready() const { return ready_; }
    std::string log() const;
    // Ends the server and its connections.
    void stop();

protected:
    void start(const std::vector<std::string>& argv);

    uint16_t port_ = 0;
    bool ready_ = false;
    std::unique_ptr<testsupport::TempDir> dir_;
    std::unique_ptr<testsupport::Child> child_;
};

class Tinyproxy : public ProxyServer {
public:
    explicit Tinyproxy(const std::optional<ProxyCredentials>& basic_auth = std::nullopt);
};

class Microsocks : public ProxyServer {
public:
    explicit Microsocks(const std::optional<ProxyCredentials>& credentials = std::nullopt);
};

class Danted : public ProxyServer {
public:
    // On a free port, or on `port` (a server started again where a stopped one was).
    explicit Danted(uint16_t port = 0);
};

// TLS on port() in front of 127.0.0.1:target with the given key and certificate chain.
class Stunnel : public ProxyServer {
public:
    Stunnel(uint16_t target, const std::filesystem::path& key, const std::filesystem::path& cert);
};

}  // namespace hc::dns::test
