// DNS over HTTPS (RFC 8484): every query is one GET request whose "dns" parameter holds
// the query in wire form (id zeroed, base64url), the reply is the response body. All
// queries of one upstream share one connection (HTTP/2, HTTP/1.1 or HTTP/3), one stream
// each; the connection is made on demand, racing HTTP/3 and TLS per address.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/dns/net/bootstrapper.h"
#include "keelway/dns/net/certificate_verifier.h"
#include "keelway/dns/net/tls_session_cache.h"
#include "keelway/dns/upstream/doh_connection.h"
#include "keelway/dns/upstream/upstream.h"
#include "keelway/http/headers.h"

namespace hc::dns {

class DohUpstream : public Upstream {
public:
    enum State { IDLE, CONNECTING, CONNECTED };
    // A body larger than the largest DNS message ends the stream.
    static constexpr size_t kMaxBodySize = 65535;

    struct ReplyWaiter {
        explicit ReplyWaiter(uint16_t id) : query_id(id) {}
        ReplyWaiter(const ReplyWaiter&) = delete;
        ReplyWaiter& operator=(const ReplyWaiter&) = delete;
        ~ReplyWaiter();

        int32_t state = 0;  // 0 waiting, 1 a 200 head arrived, 2 finished
        std::coroutine_handle<> handle;
        uint16_t query_id;
        std::optional<http::Response> response;
        Uint8Vector body;
        ldns_pkt_ptr reply;
        Error<DnsError> error;
    };

    struct ConnectWaiter {
        ConnectWaiter() = default;
        ConnectWaiter(const ConnectWaiter&) = delete;
        ConnectWaiter& operator=(const ConnectWaiter&) = delete;
        ~ConnectWaiter();
        void complete(Error<DnsError> result);

        std::coroutine_handle<> handle;
        Error<DnsError> error;
        bool done = false;
    };

    // Stream ids restart with every connection, and a draining connection's streams
    // live on beside its successor's.
    struct WaiterKey {
        int32_t connection;
        uint64_t stream;
        bool operator==(const WaiterKey&) const = default;
    };
    struct WaiterKeyHash {
        size_t operator()(const WaiterKey& key) const {
            return std::hash<uint64_t>{}(key.stream) ^ (std::hash<int32_t>{}(key.connection) << 1);
        }
    };
    using ReplyWaiters = std::unordered_map<WaiterKey, std::unique_ptr<ReplyWaiter>, WaiterKeyHash>;

    struct Candidate {
        std::unique_ptr<HttpConnection> connection;
        AddressVariant address;
    };
    using CandidateList = std::vector<Candidate>;

    DohUpstream(UpstreamOptions options, const UpstreamFactoryConfig& config,
                std::vector<CertFingerprint> fingerprints);
    ~DohUpstream() override;

    // "https://" or "h3://" with optional credentials and path; port 443 by default.
    Error<InitError> init() override;
    coro::Task<ExchangeResult> exchange(const ldns_pkt* request, const DnsMessageInfo* info) override;

    // One request on the current connection; the stream id.
    Result<uint64_t, DnsError> send_request(const ldns_pkt* request);
    // One exchange on the current connection within `timeout`.
    coro::Task<ExchangeResult> exchange(Millis timeout, const ldns_pkt* request);
    coro::Task<ExchangeResult> wait_for_reply(HttpConnection* connection, uint64_t stream_id, uint16_t query_id);
    void fail_all_waiters(const Error<DnsError>& error);
    // Fails the waiters of one connection.
    void fail_waiters_of(int32_t connection, const Error<DnsError>& error);

    // Connection management.
    coro::Task<void> drive_connection(Millis timeout, int retries);
    // Returns to IDLE and fails the current connection's waiters and the connect waiters
    // with the reason; draining connections go on.
    void reset(const Error<DnsError>& reason);
    // The server's orderly GOAWAY on the current connection: it stops taking queries and
    // finishes the ones it took, new ones go to a fresh connection. Never destroys it.
    void drain(HttpConnection* connection);
    // A draining connection whose reading ended, or whose session is over: its last
    // waiters fail with the reason and it goes.
    void finish_draining(HttpConnection* connection, const Error<DnsError>& reason);
    // Resets a stream on whichever connection it belongs to, if that one is still there.
    void cancel_stream(HttpConnection* connection, std::weak_ptr<bool> guard, uint64_t stream_id);
    // (Re)arms the stale-connection task: it fires after twice the timeout from now.
    void refresh_read_timer();
    void disarm_read_timer();
    // The connection kinds to try for one address, in order.
    std::vector<std::unique_ptr<HttpConnection>> make_candidates_for_address();
    // The addresses that get candidates: the first IPv4 and the first IPv6 one.
    static std::vector<AddressVariant> pick_addresses(const std::vector<AddressVariant>& all);

    int32_t id() const { return id_; }
    State state() const { return state_; }
    HttpConnection* connection() const { return connection_.get(); }
    const http::Request& request_template() const { return request_template_; }
    const std::string& path() const { return path_; }
    std::optional<uint32_t> forced_version() const { return forced_version_; }
    Bootstrapper* bootstrapper() const { return bootstrapper_.get(); }
    TlsSessionCache& session_cache() { return session_cache_; }
    const std::vector<CertFingerprint>& fingerprints() const { return fingerprints_; }
    const std::shared_ptr<bool>& alive() const { return alive_; }
    const std::optional<EventLoop::TaskId>& read_timer() const { return read_timer_; }
    ReplyWaiters& reply_waiters() { return reply_waiters_; }
    size_t draining_count() const { return draining_.size(); }
    static Logger& log_ref() { return log_; }

    // A copy of the request with "***" for its credentials.
    static http::Request masked(const http::Request& request);

private:
    coro::Task<void> connector(Millis timeout);
    coro::Task<Result<HttpConnection*, DnsError>> establish_connection(HttpConnection* connection,
                                                                       AddressVariant address);
    coro::Task<Result<HttpConnection*, DnsError>> establish_any_of_connections(std::weak_ptr<CandidateList> list);
    coro::Task<void> run_connection();
    void schedule_read_timer(Millis delay);

    inline static Logger log_{"DOH upstream"};
    int32_t id_;
    State state_ = IDLE;
    std::unique_ptr<HttpConnection> connection_;
    std::vector<std::unique_ptr<HttpConnection>> draining_;
    std::shared_ptr<CandidateList> candidates_;
    ReplyWaiters reply_waiters_;
    uint64_t next_request_id_ = 0;
    std::unordered_map<uint64_t, std::unique_ptr<ConnectWaiter>> connect_waiters_;
    uint64_t in_flight_ = 0;
    std::optional<EventLoop::TaskId> read_timer_;
    EventLoop::TimePoint read_deadline_;
    std::unique_ptr<Bootstrapper> bootstrapper_;
    http::Request request_template_;
    std::string path_;
    std::optional<uint32_t> forced_version_;
    TlsSessionCache session_cache_;
    std::vector<CertFingerprint> fingerprints_;
    std::shared_ptr<bool> alive_;
};

// A task that completes after `timeout` with DnsError 18.
coro::Task<Error<DnsError>> wait_timeout(EventLoop& loop, Millis timeout);

}  // namespace hc::dns
