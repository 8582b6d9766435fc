// A DNS-over-QUIC server for the tests, on ngtcp2's server side and BoringSSL: each
// bidirectional stream's query is forwarded over UDP to a DNS server on loopback and its
// reply goes back on the same stream. It records what the clients sent so that the tests
// can check the wire form, not only what the client expects.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace hc::dns::test {

struct DoqServerOptions {
    uint16_t backend_port = 0;  // the DNS server that answers the queries (UDP, 127.0.0.1)
    X509* cert = nullptr;       // server certificate, not owned
    STACK_OF(X509) * chain = nullptr;
    EVP_PKEY* key = nullptr;
    bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
    uint64_t max_streams_bidi = 100;
    bool stall = false;  // read queries, answer none
};

struct DoqQuerySeen {
    int64_t stream_id = 0;
    uint16_t length_prefix = 0;  // the 2-byte length in front of the message
    size_t message_length = 0;   // the bytes that followed it
    uint16_t message_id = 0;
    bool fin = false;  // the stream ended with the query
};

class DoqServer {
public:
    explicit DoqServer(DoqServerOptions options);
    ~DoqServer();
    DoqServer(const DoqServer&) = delete;
    DoqServer& operator=(const DoqServer&) = delete;

    uint16_t port() const { return port_; }
    std::vector<std::string> alpns() const;  // the protocol lists the clients offered, joined by ','
    std::vector<DoqQuerySeen> queries() const;
    size_t connections() const;

private:
    struct Impl;
    void run();

    DoqServerOptions options_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::string> alpns_;
    std::pair<std::mutex*, std::vector<std::string>*> alpn_sink_{&mutex_, &alpns_};
    std::vector<DoqQuerySeen> queries_;
    size_t connections_ = 0;
    std::thread thread_;
};

}  // namespace hc::dns::test
