/*
 * Sends DNS queries as HTTP requests over a shared connection and hands each reply back to the
 * coroutine that waits for it. The public exchange loops over state_: it starts a connection,
 * parks on a ConnectWaiter, or sends the query and races its reply against a timer. The static
 * callbacks of HttpConnection look up a ReplyWaiter by connection id and stream id, fill it and
 * resume its coroutine inline. Since a coroutine may wake after the upstream is gone, it keeps a
 * weak_ptr to alive_ and tests it before touching members again.
 */
#include "keelway/dns/upstream/doh_upstream.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "keelway/common/common_utils.h"
#include "keelway/common/text_utils.h"
#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"
#include "keelway/dns/common/parallel.h"
#include "keelway/dns/common/utils.h"
#include "keelway/dns/net/outbound_proxy_settings.h"
#include "keelway/dns/net/socket_factory.h"

namespace hc::dns {

namespace {

constexpr uint16_t kDefaultDohPort = 443;
constexpr size_t kMaxHexDump = 256;
// Sends of one query that the server refused unprocessed (REFUSED_STREAM, streams
// above a GOAWAY's last stream id), beyond the first.
constexpr int kMaxResends = 3;

// Shared by the upstreams of the whole process; atomic, so that upstreams built on different
// threads still draw different ids for the log.
std::atomic<int32_t> g_next_upstream_id{0};

// Suspends the coroutine and records its handle where a completer finds it.
struct SuspendInto {
    std::coroutine_handle<>& slot;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { slot = h; }
    void await_resume() const noexcept {}
};

// The id of the scheduled task is not kept, so a started sleep runs to its end even when the race
// it belongs to is already decided. The coroutine frame has to stay alive until then.
struct Sleep {
    EventLoop& loop;
    Micros delay;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        loop.schedule(delay, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};

// Turns the timer's error into an ExchangeResult, so that it can stand in the same race vector as
// wait_for_reply.
coro::Task<Upstream::ExchangeResult> timeout_result(EventLoop& loop, Millis timeout) {
    co_return co_await wait_timeout(loop, timeout);
}

// Tests done first: if complete() ran before this task started, suspending now would wait for a
// wake-up that has already passed. A null error means the connection is up.
coro::Task<Error<DnsError>> wait_connected(DohUpstream::ConnectWaiter* waiter) {
    if (!waiter->done) {
        co_await SuspendInto{waiter->handle};
    }
    co_return waiter->error;
}

// Empties the slot before resuming. The woken coroutine may suspend again and store a new handle
// in the same slot, as wait_for_reply does between head and body, and clearing afterwards would
// lose it. It may also destroy the waiter that owns the slot, so nothing is touched after the
// call.
void resume(std::coroutine_handle<>& handle) {
    if (std::coroutine_handle<> h = std::exchange(handle, {})) {
        h.resume();
    }
}

Millis elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

// A budget already overspent becomes zero: 5000 ms allowed less 5200 ms elapsed gives 0 instead of
// -200.
Millis clamp_budget(Millis budget) {
    return std::max(budget, Millis{0});
}

// Returns null when the query has gone, for example after its timeout took the waiter out of the
// table. Reads the table through the connection's upstream, which therefore has to be alive.
DohUpstream::ReplyWaiter* find_waiter(HttpConnection* conn, uint64_t stream_id) {
    auto& table = conn->upstream()->reply_waiters();
    auto it = table.find({conn->id(), stream_id});
    return it != table.end() ? it->second.get() : nullptr;
}

void stream_not_found(std::string_view where, HttpConnection* conn, uint64_t stream_id, HttpConnection* reset_on) {
    dbglog(DohUpstream::log_ref(), "{}: [{}] [{}-{}] Stream not found: {}", where, conn->upstream()->id(), conn->id(),
           conn->name(), stream_id);
    if (reset_on != nullptr) {
        (void)reset_on->reset_stream(stream_id);
    }
}

}  // namespace

// A macro and not a function, so that __func__ names the callback that logs. __VA_OPT__ adds the
// comma only when there are further arguments.
#define STREAM_LOG(level_macro, conn_, waiter_, format_, ...)                                                  \
    level_macro(DohUpstream::log_ref(), "{}: [{}] [{}-{}] [{}] " format_, __func__, (conn_)->upstream()->id(), \
                (conn_)->id(), (conn_)->name(), (waiter_)->query_id __VA_OPT__(, ) __VA_ARGS__)

coro::Task<Error<DnsError>> wait_timeout(EventLoop& loop, Millis timeout) {
    co_await Sleep{loop, std::chrono::duration_cast<Micros>(clamp_budget(timeout))};
    co_return make_error(DE_TIMED_OUT);
}

// Wakes a coroutine that is still suspended on this waiter, so that it does not hang. Response and
// reply are dropped to leave the error as the one outcome to be seen. The coroutine runs inside
// this destructor body, while the fields still exist.
DohUpstream::ReplyWaiter::~ReplyWaiter() {
    if (state != 2 && handle) {
        response.reset();
        reply.reset();
        if (error == nullptr) {
            error = make_error(DE_SHUTTING_DOWN);
        }
        state = 2;
        resume(handle);
    }
}

DohUpstream::ConnectWaiter::~ConnectWaiter() {
    if (!done && handle) {
        if (error == nullptr) {
            error = make_error(DE_SHUTTING_DOWN);
        }
        done = true;
        resume(handle);
    }
}

// The result and the flag are stored before the wake-up because wait_connected reads the error as
// soon as it continues.
void DohUpstream::ConnectWaiter::complete(Error<DnsError> result) {
    error = std::move(result);
    done = true;
    resume(handle);
}

DohUpstream::DohUpstream(UpstreamOptions options, const UpstreamFactoryConfig& config,
                         std::vector<CertFingerprint> fingerprints)
    : Upstream(std::move(options), config),
      id_(g_next_upstream_id.fetch_add(1)),
      request_template_(http::HTTP_2_0, "GET"),
      session_cache_(options_.address),
      fingerprints_(std::move(fingerprints)),
      alive_(std::make_shared<bool>(true)) {
    request_template_.set_scheme("https");
}

// alive_ goes first. Failing the waiters resumes their coroutines inline, and these must find the
// weak_ptr expired and return DE_SHUTTING_DOWN; if it were reset later, they would go on to use
// members that are being torn down.
DohUpstream::~DohUpstream() {
    alive_.reset();
    Error<DnsError> error = make_error(DE_SHUTTING_DOWN);
    candidates_.reset();
    state_ = IDLE;
    connection_.reset();
    draining_.clear();
    fail_all_waiters(error);
    disarm_read_timer();
}

// Works on a copy, so the template keeps the real credentials; a request without the header gets
// none added.
http::Request DohUpstream::masked(const http::Request& request) {
    http::Request copy = request;
    if (copy.headers().contains("Authorization")) {
        copy.headers().remove("Authorization");
        copy.headers().put("Authorization", "***");
    }
    return copy;
}

Error<Upstream::InitError> DohUpstream::init() {
    if (Error<InitError> error = init_url_port(true, true, kDefaultDohPort, true)) {
        return error;
    }
    const std::string& address = options_.address;
    if (address.size() >= 5 && case_equals(std::string_view{address}.substr(0, 5), "h3://")) {
        forced_version_ = http::HTTP_3_0;
    } else if (!config_.http3_allowed) {
        forced_version_ = http::HTTP_2_0;
    }
    std::vector<SocketAddress> known = server_addresses(port_);
    const std::string host{url_hostname()};
    const bool host_is_ip = SocketAddress{host, port_}.valid();
    const OutboundProxySettings* proxy =
        config_.socket_factory != nullptr ? config_.socket_factory->outbound_proxy_settings() : nullptr;
    // Bootstrap servers, when the owner gives some, resolve the host name even when the
    // outbound proxy could take it: the owner chose where the name is looked up.
    const bool proxy_resolves = proxy != nullptr && proxy_accepts_domain_names(proxy->protocol) && known.empty() &&
                                !host_is_ip && forced_version_ != http::HTTP_3_0 && !options_.has_bootstrap_servers();
    // When the proxy looks the name up, no bootstrapper is created here, so users of
    // bootstrapper() have to allow for null.
    if (!proxy_resolves) {
        // A host name with neither bootstrap servers nor known addresses could not be resolved at
        // all, so init fails here. A literal IP address in the URL needs no lookup and passes.
        if (!options_.has_bootstrap_servers() && known.empty() && !host_is_ip) {
            return make_error(IE_EMPTY_BOOTSTRAP);
        }
        bootstrapper_.reset();
        bootstrapper_ =
            std::make_unique<Bootstrapper>(upstream_bootstrapper_params(*this, url_.host, port_, std::move(known)));
        if (Error<Bootstrapper::BootstrapperError> error = bootstrapper_->init()) {
            return make_error(IE_EMPTY_BOOTSTRAP, {}, std::move(error));
        }
    }
    request_template_.set_authority(url_.host);
    request_template_.headers().put("accept", "application/dns-message");
    // Both parts are needed: a user name without a password sends no Authorization header.
    if (!url_.username.empty() && !url_.password.empty()) {
        const std::string credentials = fmt::format("{}:{}", url_.username, url_.password);
        const std::string encoded = utils::encode_base64(
            Uint8View{reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size()}, false);
        request_template_.headers().put("Authorization", fmt::format("Basic {}", encoded));
    }
    path_ = url_.path;
    dbglog(log_, "{}: [{}] Prepared request template: {}", "init", id_, http::to_string(masked(request_template_)));
    return {};
}

Result<uint64_t, DnsError> DohUpstream::send_request(const ldns_pkt* request) {
    // 64 is just the starting capacity; ldns enlarges the buffer as the packet is written.
    dnscrypt::ldns_buffer_ptr buffer{ldns_buffer_new(64)};
    if (ldns_status status = ldns_pkt2buffer_wire(buffer.get(), request); status != LDNS_STATUS_OK) {
        return make_error(DE_ENCODE_ERROR,
                          fmt::format("{} ({})", ldns_get_errorstr_by_id(status), ldns_status_name(status)));
    }
    // The buffer's position after writing is the length of the message, and the bytes are copied
    // out, so changing them leaves the caller's packet as it was.
    Uint8Vector wire{ldns_buffer_begin(buffer.get()),
                     ldns_buffer_begin(buffer.get()) + ldns_buffer_position(buffer.get())};
    // The first two bytes of a DNS message are its id. With the id zeroed, equal questions give
    // equal URLs, which HTTP caches can match. wait_for_reply puts the real id back: a query with
    // id 0x1A2B goes out as 00 00 and its reply is returned with 0x1A2B.
    if (wire.size() >= 2) {
        wire[0] = 0;
        wire[1] = 0;
    }
    http::Request copy = request_template_;
    copy.set_path(fmt::format("{}?dns={}", path_, utils::encode_base64(Uint8View{wire}, true)));
    tracelog(log_, "{}: [{}] [{}-{}] [{}] Sending request: {}", "send_request", id_, connection_->id(),
             connection_->name(), ldns_pkt_id(request), http::to_string(masked(copy)));
    Result<uint64_t, DnsError> stream = connection_->submit_request(copy);
    if (stream.has_error()) {
        return make_error(DE_INTERNAL_ERROR, {}, stream.error());
    }
    // While other queries are still in connect_waiters_, the request is queued without a flush, so
    // that a burst can go out together. A query leaves that map before it sends: if three are
    // waiting there, the first two find 2 and 1 entries left and skip the flush, and the third
    // finds none and flushes.
    if (!connect_waiters_.empty()) {
        return stream.value();
    }
    // On failure the stream is given up here, because the caller returns before it registers a
    // waiter for it.
    if (Error<DnsError> error = connection_->flush()) {
        (void)connection_->reset_stream(stream.value());
        return make_error(DE_INTERNAL_ERROR, {}, std::move(error));
    }
    return stream.value();
}

void HttpConnection::on_response(void* arg, uint64_t stream_id, http::Response response) {
    auto* conn = static_cast<HttpConnection*>(arg);
    DohUpstream::ReplyWaiter* waiter = find_waiter(conn, stream_id);
    if (waiter == nullptr) {
        stream_not_found(__func__, conn, stream_id, conn);
        return;
    }
    // A finished stream stays finished: a late head cannot reopen it.
    if (waiter->state == 2) {
        return;
    }
    if (DohUpstream::log_ref().is_enabled(LOG_LEVEL_TRACE)) {
        STREAM_LOG(tracelog, conn, waiter, "Received response: {}", http::to_string(response));
    } else if (response.status_code() != 200) {
        STREAM_LOG(dbglog, conn, waiter, "Received non-200 response: {} {}",
                   http::version_to_string(response.version()), response.status_code());
    }
    // A status other than 200 finishes the waiter at once, so the later body and fin are ignored
    // and wait_for_reply reports the status. The resume has to stay last: the woken coroutine may
    // remove and destroy the waiter during the call.
    waiter->state = response.status_code() == 200 ? 1 : 2;
    waiter->response = std::move(response);
    resume(waiter->handle);
}

void HttpConnection::on_body(void* arg, uint64_t stream_id, Uint8View data) {
    auto* conn = static_cast<HttpConnection*>(arg);
    DohUpstream::ReplyWaiter* waiter = find_waiter(conn, stream_id);
    if (waiter == nullptr) {
        stream_not_found(__func__, conn, stream_id, conn);
        return;
    }
    STREAM_LOG(tracelog, conn, waiter, "Received response body: {} bytes", data.size());
    if (waiter->state == 2) {
        return;
    }
    // Without a cap a broken or hostile server would grow the buffer without bound.
    if (waiter->body.size() + data.size() > DohUpstream::kMaxBodySize) {
        // A body of exactly 65535 bytes still passes. With 65000 bytes held, a chunk of 600 would
        // make 65600, so the waiter finishes with an error and nothing of that chunk is stored.
        waiter->state = 2;
        waiter->error =
            make_error(DE_DECODE_ERROR, fmt::format("Response body exceeds {} bytes", DohUpstream::kMaxBodySize));
        resume(waiter->handle);
        return;
    }
    // Nobody is woken here: a message may arrive in several chunks, and it is decoded only at the
    // fin.
    waiter->body.insert(waiter->body.end(), data.begin(), data.end());
}

// Decodes the collected body as one DNS message and passes it to the waiter. An empty body does
// not decode either and ends as DE_DECODE_ERROR.
void HttpConnection::on_stream_read_finished(void* arg, uint64_t stream_id) {
    auto* conn = static_cast<HttpConnection*>(arg);
    DohUpstream::ReplyWaiter* waiter = find_waiter(conn, stream_id);
    if (waiter == nullptr) {
        stream_not_found(__func__, conn, stream_id, conn);
        return;
    }
    STREAM_LOG(tracelog, conn, waiter, "Received fin");
    ldns_pkt* packet = nullptr;
    ldns_status status = ldns_wire2pkt(&packet, waiter->body.data(), waiter->body.size());
    if (status != LDNS_STATUS_OK) {
        // Bounds the log line: for a body of 300 bytes the first 256 are shown as 512 hex digits,
        // followed by the truncation mark.
        const size_t shown = std::min(waiter->body.size(), kMaxHexDump);
        STREAM_LOG(dbglog, conn, waiter, "Failed to decode response: {}{}",
                   utils::encode_to_hex(Uint8View{waiter->body.data(), shown}),
                   waiter->body.size() > kMaxHexDump ? "...<truncated>..." : "");
        // The stream may have finished earlier, for instance with a non-200 head and an HTML body;
        // the first outcome stands.
        if (waiter->state == 2) {
            return;
        }
        waiter->state = 2;
        waiter->error = make_error(DE_DECODE_ERROR, ldns_get_errorstr_by_id(status));
        resume(waiter->handle);
        return;
    }
    ldns_pkt_ptr reply{packet};
    const int32_t old_state = std::exchange(waiter->state, 2);
    if (old_state != 1) {
        return;
    }
    waiter->reply = std::move(reply);
    resume(waiter->handle);
}

void HttpConnection::on_stream_closed(void* arg, uint64_t stream_id, Error<DnsError> error) {
    auto* conn = static_cast<HttpConnection*>(arg);
    // A connection being destroyed reports its open streams: its waiters are failed apart.
    if (!conn->upstream_alive() || conn->guard().expired()) {
        return;
    }
    DohUpstream::ReplyWaiter* waiter = find_waiter(conn, stream_id);
    if (waiter == nullptr) {
        stream_not_found(__func__, conn, stream_id, conn);
        return;
    }
    // The usual close comes after the fin, when the state is already 2 and the delivered answer
    // must not be replaced. A close before that ends the wait with the connection's error.
    const int32_t old_state = std::exchange(waiter->state, 2);
    if (old_state == 2) {
        return;
    }
    waiter->error = std::move(error);
    resume(waiter->handle);
}

// Turns the waiter's events into one result. It loops because a good reply wakes it twice: the 200
// head is consumed and the loop continues, then the decoded reply ends it. The fields are looked
// at before suspending, since a callback may have filled them already.
coro::Task<Upstream::ExchangeResult> DohUpstream::wait_for_reply(HttpConnection* connection, uint64_t stream_id,
                                                                 uint16_t query_id) {
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<bool> guard = connection->guard();
    const WaiterKey key{connection->id(), stream_id};
    EventLoop& loop = config_.loop;
    auto [it, inserted] = reply_waiters_.try_emplace(key, nullptr);
    // exchange has normally registered the waiter before this task runs, and then that one is
    // used; a direct caller gets a new one.
    if (inserted) {
        it->second = std::make_unique<ReplyWaiter>(query_id);
    }
    ReplyWaiter* waiter = it->second.get();
    std::optional<ExchangeResult> outcome;
    bool cancel = false;
    // Removes this waiter only.
    auto remove_waiter = [this, key, waiter] {
        auto found = reply_waiters_.find(key);
        if (found != reply_waiters_.end() && found->second.get() == waiter) {
            auto node = reply_waiters_.extract(found);
        }
    };
    while (!outcome.has_value()) {
        if (!waiter->response.has_value() && waiter->reply == nullptr && waiter->error == nullptr) {
            co_await SuspendInto{waiter->handle};
            if (alive.expired()) {
                co_return make_error(DE_SHUTTING_DOWN);
            }
        }
        if (waiter->error != nullptr) {
            // Copied out first, because remove_waiter destroys the waiter that holds it.
            Error<DnsError> error = waiter->error;
            remove_waiter();
            cancel = true;
            // A stream the server refused unprocessed: the query may go again.
            outcome = error->code() == DE_RETRY_CONNECTION
                          ? error
                          : make_error(DE_UPSTREAM_EXCHANGE_ERROR, {}, std::move(error));
        } else if (waiter->response.has_value()) {
            const uint32_t status = waiter->response->status_code();
            waiter->response.reset();
            if (status == 200) {
                continue;
            }
            remove_waiter();
            cancel = true;
            outcome = make_error(DE_UPSTREAM_EXCHANGE_ERROR, fmt::format("Bad response status: {}", status));
        } else if (waiter->reply != nullptr) {
            // This branch leaves the waiter in the table; exchange takes it out after the race.
            ldns_pkt_set_id(waiter->reply.get(), waiter->query_id);
            outcome = std::move(waiter->reply);
        }
    }
    // Out of the session's callbacks before its stream is touched.
    co_await coro::resume_on(loop);
    if (alive.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (cancel) {
        cancel_stream(connection, guard, stream_id);
    }
    co_return std::move(*outcome);
}

void DohUpstream::cancel_stream(HttpConnection* connection, std::weak_ptr<bool> guard, uint64_t stream_id) {
    // The connection is a raw pointer held across suspensions, so it may be dangling by now; the
    // guard must be tested before the pointer is used.
    if (guard.expired()) {
        return;
    }
    (void)connection->reset_stream(stream_id);
    if (connection == connection_.get()) {
        return;  // its next flush sends the reset
    }
    // A draining connection: nothing else flushes it, and this may have been its last stream.
    if (Error<DnsError> error = connection->flush()) {
        finish_draining(connection, error);
    }
}

coro::Task<Upstream::ExchangeResult> DohUpstream::exchange(Millis timeout, const ldns_pkt* request) {
    std::weak_ptr<bool> alive = alive_;
    Result<uint64_t, DnsError> stream = send_request(request);
    if (stream.has_error()) {
        co_return stream.error();
    }
    const uint64_t stream_id = stream.value();
    const uint16_t query_id = ldns_pkt_id(request);
    // Remembered because connection_ may point to a successor by the time the race ends, while
    // this stream still belongs to the old connection.
    HttpConnection* sent_on = connection_.get();
    std::weak_ptr<bool> sent_guard = sent_on->guard();
    const WaiterKey key{sent_on->id(), stream_id};
    dbglog(log_, "{}: [{}] [{}-{}] [{}] Assigned stream id: {}", "exchange", id_, sent_on->id(), sent_on->name(),
           query_id, stream_id);
    auto [it, inserted] = reply_waiters_.try_emplace(key, nullptr);
    if (inserted) {
        it->second = std::make_unique<ReplyWaiter>(query_id);
    }
    ReplyWaiter* waiter = it->second.get();
    std::vector<coro::Task<ExchangeResult>> race;
    race.push_back(wait_for_reply(sent_on, stream_id, query_id));
    race.push_back(timeout_result(config_.loop, timeout));
    std::optional<ExchangeResult> result = co_await parallel::any_of_cond(std::move(race));
    if (alive.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    // When the timer wins, wait_for_reply has not cancelled anything, so the stream is reset here.
    // For the errors it reports from its waiter it does that itself.
    if (result->has_error() && result->error()->code() == DE_TIMED_OUT) {
        cancel_stream(sent_on, sent_guard, stream_id);
    }
    auto found = reply_waiters_.find(key);
    if (found != reply_waiters_.end() && found->second.get() == waiter) {
        // Taken out first: its destruction resumes a waiting wait_for_reply, which looks at the table.
        auto node = reply_waiters_.extract(found);
    }
    co_return std::move(*result);
}

// Each pass of the loop acts on the current state_, until there is a result. The request is
// encoded anew for a resend, so the caller has to keep it alive until the task completes.
coro::Task<Upstream::ExchangeResult> DohUpstream::exchange(const ldns_pkt* request, const DnsMessageInfo* info) {
    (void)info;
    std::weak_ptr<bool> alive = alive_;
    EventLoop& loop = config_.loop;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t request_id = next_request_id_++;
    if (in_flight_++ == 0) {
        refresh_read_timer();
    }
    Millis budget = config_.timeout;
    int resends = 0;
    std::optional<ExchangeResult> result;
    while (!result.has_value()) {
        switch (state_) {
            case IDLE:
                // Set before the connector starts, so that queries arriving meanwhile join this
                // attempt instead of starting their own.
                state_ = CONNECTING;
                coro::detach(connector(clamp_budget(config_.timeout - elapsed_since(start))));
                break;
            case CONNECTING: {
                auto [it, inserted] = connect_waiters_.try_emplace(request_id, nullptr);
                if (inserted) {
                    it->second = std::make_unique<ConnectWaiter>();
                }
                const Millis waited = elapsed_since(start);
                std::vector<coro::Task<Error<DnsError>>> race;
                race.push_back(wait_connected(it->second.get()));
                race.push_back(wait_timeout(loop, clamp_budget(budget - waited)));
                std::optional<Error<DnsError>> connected = co_await parallel::any_of_cond(std::move(race));
                if (alive.expired()) {
                    co_return make_error(DE_SHUTTING_DOWN);
                }
                // A waiter still waiting (the timer won) resumes its task as it goes.
                connect_waiters_.extract(request_id);
                // Non-null is either the connector's failure or the timer's DE_TIMED_OUT, and ends
                // the loop. On null the loop reads state_ afresh, since the new connection may
                // already have been lost again.
                if (*connected != nullptr) {
                    result = std::move(*connected);
                    break;
                }
                budget = budget - waited;
                break;
            }
            case CONNECTED:
                // Time spent connecting counts against the reply: with a timeout of 5000 ms and a
                // first connection that took 1200 ms, 3800 ms remain.
                result = co_await exchange(clamp_budget(budget - elapsed_since(start)), request);
                if (alive.expired()) {
                    co_return make_error(DE_SHUTTING_DOWN);
                }
                if (result->has_error() && result->error()->code() == DE_RETRY_CONNECTION) {
                    // Refused unprocessed (a drain's GOAWAY left it out): again, on the
                    // connection that now takes queries, within the same budget.
                    Error<DnsError> refused = result->error();
                    result.reset();
                    // The counter is compared before it is raised: the first three refusals find
                    // 0, 1 and 2 and send again, the fourth finds 3 and gives up, so a query is
                    // sent at most four times.
                    if (resends++ == kMaxResends || elapsed_since(start) >= config_.timeout) {
                        result = make_error(DE_UPSTREAM_EXCHANGE_ERROR, {}, std::move(refused));
                    } else {
                        dbglog(log_, "{}: [{}] [{}] Resending refused query", "exchange", id_, ldns_pkt_id(request));
                    }
                }
                break;
        }
    }
    // The last query to finish stops the stale-connection timer. After a timeout it is left armed,
    // because a silent server may mean a dead connection, which that timer is there to catch.
    if (--in_flight_ == 0 && !(result->has_error() && result->error()->code() == DE_TIMED_OUT)) {
        disarm_read_timer();
    }
    co_await coro::resume_on(loop);
    if (alive.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    co_return std::move(*result);
}

// Collects first and wakes afterwards: a resumed coroutine may change reply_waiters_, which would
// upset the iteration. The local vector keeps the waiters alive meanwhile. State 2 is set before
// the wake-up, so their destructors do not report a second error.
void DohUpstream::fail_waiters_of(int32_t connection, const Error<DnsError>& error) {
    std::vector<std::unique_ptr<ReplyWaiter>> failed;
    for (auto it = reply_waiters_.begin(); it != reply_waiters_.end();) {
        if (it->first.connection == connection) {
            failed.push_back(std::move(it->second));
            it = reply_waiters_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& waiter : failed) {
        const int32_t old_state = std::exchange(waiter->state, 2);
        if (old_state != 2) {
            waiter->error = error;
            resume(waiter->handle);
        }
    }
}

// Both tables are moved to locals before anyone is woken, so resumed coroutines find the members
// empty and cannot disturb the loops. The clear() calls are needed because a moved-from map is
// valid but not guaranteed to be empty.
void DohUpstream::fail_all_waiters(const Error<DnsError>& error) {
    auto connect_waiters = std::move(connect_waiters_);
    connect_waiters_.clear();
    auto reply_waiters = std::move(reply_waiters_);
    reply_waiters_.clear();
    for (auto& [request_id, waiter] : connect_waiters) {
        waiter->complete(error);
    }
    for (auto& [stream_id, waiter] : reply_waiters) {
        const int32_t old_state = std::exchange(waiter->state, 2);
        if (old_state != 2) {
            waiter->error = error;
            resume(waiter->handle);
        }
    }
}

}  // namespace hc::dns
