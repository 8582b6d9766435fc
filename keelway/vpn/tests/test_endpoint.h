// The server side of the tunnel protocol for tests (never installed): HTTP/2 over TLS
// on the engine's server role, on its own event loop thread. CONNECT streams are
// relayed to loopback targets (or to allowed test addresses), "_check" is answered at
// once, "_udp2" carries UDP tunnel frames to loopback UDP peers and "_icmp" answers
// echo requests itself. Fault knobs change its answers per run or per magic target.
//
// Magic targets (host names, any port): "status-<code>.test" answers that status,
// "status-<code>-w<warning>.test" adds "x-warning", "status-<code>-v.test" adds
// "x-halcove-vpn-error"; "rst-<code>.test" answers 200 and resets with that code;
// "goaway-<code>.test" sends GOAWAY with that code and closes the connection;
// "close.test" drops the connection without a word. Options delay every answer head,
// answer the Nth CONNECT with 407 and leave health checks unanswered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/base.h>

#include "keelway/common/socket_address.h"

namespace hc::vpn::test {

// The stream window the endpoint grants to the clients' uploads: wide enough to keep a
// loopback relay busy (credit comes back only as the target takes the bytes).
inline constexpr uint32_t TEST_ENDPOINT_STREAM_WINDOW = 1u << 20;

enum class EndpointCert { VALID, WRONG_HOST, EXPIRED, NOT_YET_VALID };

enum class EndpointIcmpAnswer { ECHO_REPLY, TIME_EXCEEDED, UNREACHABLE, NONE };

struct TestEndpointOptions {
    // The only accepted credentials; the test draws them for the run.
    std::string username;
    std::string password;
    std::string host = "endpoint.test";  // the name in the certificate
    EndpointCert cert = EndpointCert::VALID;
    std::string alpn = "h2";  // the protocol the server selects
    // Test-namespace addresses a CONNECT may reach besides loopback.
    std::vector<SocketAddress> allowed_targets;
    // Host names of CONNECT authorities and their addresses (no DNS).
    std::map<std::string, SocketAddress> hosts;
    // 407 on the Nth CONNECT stream of a connection (1-based); 0 never.
    size_t auth_fail_stream = 0;
    bool answer_health_check = true;
    // false: the 200 to a health check leaves the stream open.
    bool end_health_check = true;
    // Every answer head (and with it the relay) goes out this long after it is due; 0 at once.
    std::chrono::milliseconds head_delay{0};
    EndpointIcmpAnswer icmp_answer = EndpointIcmpAnswer::ECHO_REPLY;
};

class TestEndpoint {
public:
    explicit TestEndpoint(TestEndpointOptions options);
    ~TestEndpoint();
    TestEndpoint(const TestEndpoint&) = delete;
    TestEndpoint& operator=(const TestEndpoint&) = delete;

    // Listens on 127.0.0.1:port (0: a free port); false when it cannot.
    bool start(uint16_t port = 0);
    // Closes the listener and every connection; start may follow on the same port.
    void stop();

    uint16_t port() const { return port_; }
    SocketAddress address() const;
    X509* ca_cert() const;
    const TestEndpointOptions& options() const { return options_; }
    // Streams opened on the server so far, over all connections.
    size_t streams() const;
    // The ids of the streams opened so far, in arrival order, over all connections.
    std::vector<uint32_t> stream_ids() const;
    // The streams closed so far with their codes (the RST_STREAM code, 0 for an orderly
    // end), in order, over all connections.
    std::vector<std::pair<uint32_t, uint32_t>> stream_closes() const;
    // Stops or resumes reading the clients' DATA: a stalled stream gets no credit back.
    void set_read_stalled(bool stalled);
    // GOAWAY with that code on every connection, then the connections close.
    void send_goaway(uint32_t code);

    struct Impl;

private:
    TestEndpointOptions options_;
    uint16_t port_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hc::vpn::test
