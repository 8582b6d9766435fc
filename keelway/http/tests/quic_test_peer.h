// Helpers of the HTTP/3 engine tests: a UDP socket on loopback, a client session
// driven over it with its timer, ngtcp2's example programs as black-box peers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keelway/common/datagram_run.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/http/http3_session.h"
#include "test_support.h"
#include "tls_test_peers.h"

namespace hc::test {

// A non-blocking UDP socket bound to 127.0.0.1 (port 0: any free one).
class UdpSocket {
public:
    explicit UdpSocket(uint16_t port = 0);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    uint16_t port() const;
    const sockaddr* local() const { return reinterpret_cast<const sockaddr*>(&local_); }  // NOLINT
    socklen_t local_len() const { return local_len_; }
    void send_to(const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t length) const;
    // A run of datagrams (see DatagramRun) in one segmented send where the kernel takes it.
    void send_run_to(const sockaddr* to, socklen_t to_len, const DatagramRun& run) const;
    // One datagram, or an empty result when none is waiting. The kernel may hand over a
    // run of same-size datagrams from one sender at once; they come out here one by one.
    bool receive(std::vector<uint8_t>& data, sockaddr_storage& from, socklen_t& from_len) const;

private:
    int fd_ = -1;
    sockaddr_storage local_{};
    socklen_t local_len_ = 0;
    mutable std::vector<uint8_t> run_ = std::vector<uint8_t>(65536);  // received datagrams
    mutable size_t run_size_ = 0;
    mutable size_t run_offset_ = 0;
    mutable size_t run_segment_ = 0;
    mutable sockaddr_storage run_from_{};
    mutable socklen_t run_from_len_ = 0;
};

sockaddr_in loopback(uint16_t port);

// Waits until something holds the UDP port on 127.0.0.1.
bool wait_for_udp_port(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// ngtcp2's example server (GnuTLS) on 127.0.0.1 with a fresh certificate for
// "localhost" and a document root holding the files given.
class ExampleServer {
public:
    explicit ExampleServer(const std::map<std::string, size_t>& files = {}, std::vector<std::string> extra = {});
    uint16_t port() const { return port_; }
    const std::filesystem::path& htdocs() const { return htdocs_; }
    const TestCert& cert() const { return cert_; }
    testsupport::Child& child() { return *child_; }

private:
    testsupport::TempDir dir_{"h3-peer"};
    std::filesystem::path htdocs_;
    TestCert cert_;
    uint16_t port_;
    std::unique_ptr<testsupport::Child> child_;
};

// Verification callbacks for make_ssl: accept or refuse every certificate.
int accept_any_certificate(X509_STORE_CTX* ctx, void* arg);
int refuse_any_certificate(X509_STORE_CTX* ctx, void* arg);

// A client TLS object from the runtime's builder for QUIC with ALPN "h3".
http::SslHandle client_ssl(tls::TlsClientProfile profile, tls::VerifyCallback verify = accept_any_certificate,
                           const char* server_name = "localhost");

// Records what a client session reports.
struct ClientEvents {
    bool handshake = false;
    std::map<uint64_t, http::Response> responses;
    std::map<uint64_t, size_t> body_sizes;
    std::map<uint64_t, std::string> bodies;  // the first 64 KiB
    std::map<uint64_t, size_t> acked;        // body bytes the server acknowledged, per stream
    std::map<uint64_t, size_t> acked_at_close;
    std::map<uint64_t, http::Headers> trailers;
    std::vector<uint64_t> finished;
    std::vector<std::pair<uint32_t, uint32_t>> closed;
    std::vector<int> close_codes;
    std::vector<uint64_t> streams_available;
    size_t datagrams_out = 0;
    std::vector<std::vector<uint8_t>> output;  // every datagram, when kept
    size_t expiry_reports = 0;
};

// One client session over its own UDP socket towards a server on loopback.
class ClientDriver {
public:
    // With `offline` the datagrams are kept in events.output from the first on and never sent.
    ClientDriver(uint16_t server_port, http::SslHandle ssl, const http::Http3Settings& settings = {},
                 bool offline = false);
    ~ClientDriver();

    // Turns the loop (datagrams in, timer, flush) until `done` holds or the time is up.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    uint64_t get(const std::string& path, const std::string& method = "GET");

    http::Http3Client& client() { return *client_; }
    std::unique_ptr<http::Http3Client>& session() { return client_; }
    ClientEvents events;
    bool consume = true;                 // give stream windows back as bytes arrive
    bool keep_output = false;            // copy every datagram into events.output
    bool send_output = true;             // put datagrams on the wire
    Error<http::Http3Error> last_error;  // the first failure of input, expiry or flush
    uint64_t deadline_ns = 0;            // absolute monotonic deadline from on_expiry_update, 0 when none
    UdpSocket socket;
    // Reads every waiting datagram, runs a due timer and flushes.
    void process();
    void note(Error<http::Http3Error> error);
    // Every datagram and stream closure in the order the session reported them.
    std::vector<std::string> order;

private:
    sockaddr_in server_{};
    std::unique_ptr<http::Http3Client> client_;
};

}  // namespace hc::test
