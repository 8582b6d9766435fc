// The server side of the tunnel protocol for tests (never installed): HTTP/2 over TLS
// on the engine's server role, on its own event loop thread, and with options.http3
// HTTP/3 over QUIC on a UDP port of the same loop (the same answers). CONNECT streams are
// relayed to loopback targets (or to allowed test addresses), "_check" is answered at
// once, "_udp2" carries UDP tunnel frames to loopback UDP peers and "_icmp" answers
// echo requests itself. Fault knobs change its answers per run or per magic target.
//
// Magic targets (host names, any port): "status-<code>.test" answers that status,
// "status-<code>-w<warning>.test" adds "x-warning", "status-<code>-v.test" adds
// "x-halcove-vpn-error"; "rst-<code>.test" answers 200 and resets with that code;
// "goaway-<code>.test" sends GOAWAY with that code and closes the connection;
// "close.test" drops the connection without a word. Options delay every answer head,
// answer the Nth CONNECT with 407 and leave health checks unanswered. Over HTTP/3
// "goaway-<code>.test" closes the QUIC connection with that application error code.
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
    // Hosts of CONNECT authorities (names, or addresses that stand for another one) and
    // the addresses they reach (no DNS).
    std::map<std::string, SocketAddress> hosts;
    // 407 on the Nth CONNECT stream of a connection (1-based); 0 never.
    size_t auth_fail_stream = 0;
    bool answer_health_check = true;
    // false: the 200 to a health check leaves the stream open.
    bool end_health_check = true;
    // Every answer head (and with it the relay) goes out this long after it is due; 0 at once.
    std::chrono::milliseconds head_delay{0};
    EndpointIcmpAnswer icmp_answer = EndpointIcmpAnswer::ECHO_REPLY;
    // The HTTP/3 side: start also listens on a UDP port for QUIC with ALPN h3.
    bool http3 = false;
    bool http3_retry = false;  // answer first Initials with a Retry and check the tokens
    // The initial bidirectional stream limit granted to each client (each closed
    // stream grants one more).
    uint64_t http3_max_streams_bidi = 100;
    // The QUIC idle timeout the HTTP/3 side offers (the shorter of the two ends holds).
    std::chrono::milliseconds http3_idle_timeout{180'000};
    // The HTTP/2 side's TLS on a thread per connection (its sends on another), the rest on
    // the loop: a busy endpoint takes three cores (benchmarks), answers and faults staying
    // the same.
    bool tls_thread = false;
};

// What the HTTP/3 side received, for comparison with what a client must send.
struct Http3RecordedRequest {
    uint64_t stream_id = 0;
    std::string method;
    std::string scheme;
    std::string authority;
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;  // in order
};
struct Http3RecordedTransportParameters {
    uint64_t initial_max_stream_data_bidi_local = 0;
    uint64_t initial_max_stream_data_bidi_remote = 0;
    uint64_t initial_max_stream_data_uni = 0;
    uint64_t initial_max_data = 0;
    uint64_t initial_max_streams_bidi = 0;
    uint64_t initial_max_streams_uni = 0;
    uint64_t max_idle_timeout_ms = 0;
    uint64_t max_udp_payload_size = 0;
};
struct Http3Record {
    size_t connections = 0;
    std::vector<Http3RecordedRequest> requests;  // in arrival order, over all connections
    // The transport parameters of each connection's client, in order of the connections.
    std::vector<Http3RecordedTransportParameters> transport_parameters;
    // "fin:<stream>" for a client's end of stream, "closed:<stream>:<code>" for a close.
    std::vector<std::string> stream_events;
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

    // The HTTP/3 side (with options.http3): its UDP port on 127.0.0.1, what it received,
    // and closing every QUIC connection with that application error code.
    uint16_t http3_port() const { return http3_port_; }
    SocketAddress http3_address() const;
    Http3Record http3_record() const;
    void close_http3(uint64_t code);

    struct Impl;

private:
    TestEndpointOptions options_;
    uint16_t port_ = 0;
    uint16_t http3_port_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hc::vpn::test
