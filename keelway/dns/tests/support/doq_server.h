// A DNS-over-QUIC server for the tests, on ngtcp2's server side and BoringSSL: each
// bidirectional stream's query is forwarded over UDP to a DNS server on loopback and its
// reply goes back on the same stream. It records what the clients sent so that the tests
// can check the wire form, not only what the client expects.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace hc::dns::test {

struct DoqServerOptions {
    enum Listen { IPV4, IPV6, BOTH };  // 127.0.0.1, ::1, or both at one port

    uint16_t backend_port = 0;  // the DNS server that answers the queries (UDP, 127.0.0.1)
    X509* cert = nullptr;       // server certificate, not owned
    STACK_OF(X509) * chain = nullptr;
    EVP_PKEY* key = nullptr;
    Listen listen = IPV4;
    uint64_t max_streams_bidi = 100;
    bool stall = false;  // read queries, answer none
    // The first this many Initial datagrams from each address get a Version Negotiation
    // packet instead of a connection; it lists version 1 only when `negotiation_lists_v1`.
    size_t version_negotiations = 0;
    bool negotiation_lists_v1 = false;
    // A connection that has answered this many queries is closed by the next one (0: never).
    size_t close_after = 0;
    // Bytes sent after each framed reply, beyond what its length prefix announces.
    size_t trailing_bytes = 0;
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
    // The Initial datagrams received, by source address ("127.0.0.1", "::1"), oldest first.
    std::map<std::string, std::vector<std::vector<uint8_t>>> initials() const;
    size_t version_negotiations_sent() const;
    // Bytes of framed replies handed to streams.
    uint64_t reply_bytes() const;

private:
    struct Impl;
    void run();

    DoqServerOptions options_;
    std::vector<int> fds_;
    int backend_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::string> alpns_;
    std::pair<std::mutex*, std::vector<std::string>*> alpn_sink_{&mutex_, &alpns_};
    std::vector<DoqQuerySeen> queries_;
    size_t connections_ = 0;
    std::map<std::string, std::vector<std::vector<uint8_t>>> initials_;
    size_t version_negotiations_sent_ = 0;
    uint64_t reply_bytes_ = 0;
    std::thread thread_;
};

}  // namespace hc::dns::test
