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
    coro::Task<ExchangeResult> wait_for_reply(uint64_t stream_id, uint16_t query_id);
    void fail_all_waiters(const Error<DnsError>& error);

    // Connection management.
    coro::Task<void> drive_connection(Millis timeout, int retries);
    // Returns to IDLE and fails every waiter with the reason.
    void reset(const Error<DnsError>& reason);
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
    std::unordered_map<uint64_t, std::unique_ptr<ReplyWaiter>>& reply_waiters() { return reply_waiters_; }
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
    std::shared_ptr<CandidateList> candidates_;
    std::unordered_map<uint64_t, std::unique_ptr<ReplyWaiter>> reply_waiters_;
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
