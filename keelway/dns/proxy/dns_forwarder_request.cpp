// The path of one query from its bytes to the answer bytes: parsing, retransmission
// detection, the request's time limit, the special answers (browser DoH canary, IPv6 and
// DDR blocking), the filter, the cache, the upstreams, post-processing and truncation,
// and the report of every answered request.
#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keelway/dns/common/parallel.h"
#include "keelway/dns/common/utils.h"
#include "keelway/dns/proxy/dns_forwarder.h"
#include "keelway/dns/proxy/synthesized_responses.h"

namespace hc::dns {

namespace {

// Each query runs as two coroutines that share a PendingLimit: handle_message_internal works out
// the answer inside the detached run_limited, while handle_message_with_timeout waits for that
// result or for a sweep to end the wait. handle_message comes first, moving to the loop thread and
// parsing the bytes. The limits are changed without locks, so this code has to stay on the loop
// thread. The forwarder can go away during a wait, so a coroutine holds a weak copy of alive_ and
// tests it after a co_await before touching members again. An empty byte vector as the result
// means that nothing is answered.
constexpr size_t kMinMessageSize = 12;
constexpr uint32_t kSoaRetryShort = 60;

int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RequestProcessedEvent new_event() {
    RequestProcessedEvent event;
    event.start_time = wall_clock_ms();
    return event;
}

ldns_pkt_ptr create_rcode_response(const ldns_pkt* request, ldns_pkt_rcode rcode) {
    ldns_pkt_ptr response = create_response_by_request(request);
    ldns_pkt_set_rcode(response.get(), rcode);
    return response;
}

// A request's id and question section, in one buffer: each question's name in wire
// form after its size, then its type and class. A ready SERVFAIL per request cost a
// packet of a dozen allocations that most requests never use.
struct KeptQuestions {
    uint16_t id = 0;
    // Copied from the header rather than counted, and put back by hand in request(), because
    // pushing a record straight onto the section's list leaves the header count alone.
    uint16_t qdcount = 0;
    // Entries stand back to back with no separator. A question for example.com, type A, class IN
    // takes 18 bytes: the size 13, the 13 name bytes, then 0 1 for the type and 0 1 for the class.
    Uint8Vector wire;

    static KeptQuestions of(const ldns_pkt* request) {
        KeptQuestions kept{ldns_pkt_id(request), ldns_pkt_qdcount(request), {}};
        const ldns_rr_list* list = ldns_pkt_question(request);
        for (size_t i = 0; list != nullptr && i < ldns_rr_list_rr_count(list); ++i) {
            const ldns_rr* question = ldns_rr_list_rr(list, i);
            const ldns_rdf* owner = ldns_rr_owner(question);
            // The size has to fit in one byte. A missing or oversized owner is stored as size 0
            // with no name bytes, and request() then leaves that question without an owner.
            size_t size = owner != nullptr && ldns_rdf_size(owner) <= UINT8_MAX ? ldns_rdf_size(owner) : 0;
            kept.wire.push_back(uint8_t(size));
            if (size > 0) {
                kept.wire.insert(kept.wire.end(), ldns_rdf_data(owner), ldns_rdf_data(owner) + size);
            }
            for (uint16_t field : {uint16_t(ldns_rr_get_type(question)), uint16_t(ldns_rr_get_class(question))}) {
                kept.wire.push_back(uint8_t(field >> 8));
                kept.wire.push_back(uint8_t(field));
            }
        }
        return kept;
    }

    // A request of that id and those questions, to answer from.
    ldns_pkt_ptr request() const {
        ldns_pkt_ptr pkt{ldns_pkt_new()};
        ldns_pkt_set_id(pkt.get(), id);
        // Relies on the layout written by of(): four bytes follow each name, so the reads up to
        // pos + 3 stay inside the buffer. Any change to the layout has to be made in both places.
        for (size_t pos = 0; pos < wire.size();) {
            size_t size = wire[pos++];
            ldns_rr* question = ldns_rr_new();
            if (size > 0) {
                ldns_rr_set_owner(question, ldns_dname_new_frm_data(size, wire.data() + pos));
            }
            pos += size;
            ldns_rr_set_type(question, ldns_rr_type((wire[pos] << 8) | wire[pos + 1]));
            ldns_rr_set_class(question, ldns_rr_class((wire[pos + 2] << 8) | wire[pos + 3]));
            pos += 4;
            ldns_rr_set_question(question, true);
            ldns_rr_list_push_rr(ldns_pkt_question(pkt.get()), question);
        }
        ldns_pkt_set_qdcount(pkt.get(), qdcount);
        return pkt;
    }
};

// Takes over the record and hands it to the packet, which frees it from then on. A null record
// leaves the packet as it was.
void push_authority(ldns_pkt* packet, ldns_rr_ptr record) {
    if (record == nullptr) {
        return;
    }
    ldns_rr_list_push_rr(ldns_pkt_authority(packet), record.release());
    // The record went straight onto the list, so the header count is set here; otherwise the
    // packet would announce fewer authority records than it holds.
    ldns_pkt_set_nscount(packet, ldns_rr_list_rr_count(ldns_pkt_authority(packet)));
}

// Runs at the end of the request task: refreshes an expired cache entry in the background.
class RefreshGuard {
public:
    explicit RefreshGuard(std::function<void()> on_exit) : on_exit_(std::move(on_exit)) {}
    // A copy would run the action a second time when it is destroyed.
    RefreshGuard(const RefreshGuard&) = delete;
    RefreshGuard& operator=(const RefreshGuard&) = delete;
    ~RefreshGuard() {
        if (on_exit_) {
            on_exit_();
        }
    }
    // Replaces whatever was armed before; passing nullptr disarms the guard.
    void arm(std::function<void()> on_exit) { on_exit_ = std::move(on_exit); }

private:
    std::function<void()> on_exit_;
};

}  // namespace

struct DnsForwarder::PendingLimit {
    // limits_ links this object itself and does not own it. The coroutines' shared pointers keep
    // it alive, so it has to be unlinked before they let go.
    DeadlineLink<PendingLimit> deadline_link;
    bool done = false;  // the request ended, or its time ran out
    bool timed_out = false;
    // Filled by run_limited alone; it stays empty when end_limits ended the wait.
    std::optional<HandleMessageResult> result;
    // The suspended handle_message_with_timeout. Whoever resumes it empties this field first, so
    // it cannot be resumed twice.
    std::coroutine_handle<> waiter;
};

namespace {

class LimitAwaitable {
public:
    explicit LimitAwaitable(DnsForwarder::PendingLimit* limit) : limit_(limit) {}
    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<> h) noexcept;
    void await_resume() const noexcept {}

private:
    DnsForwarder::PendingLimit* limit_;
};

bool LimitAwaitable::await_ready() const noexcept {
    return limit_->done;
}

void LimitAwaitable::await_suspend(std::coroutine_handle<> h) noexcept {
    limit_->waiter = h;
}

}  // namespace

// Running out of time does not cancel the task. It goes on to its end, and a late upstream answer
// can still reach the cache, but its result is dropped here.
coro::detail::Detached DnsForwarder::run_limited(coro::Task<HandleMessageResult> task,
                                                 std::shared_ptr<PendingLimit> limit, DnsForwarder* self) {
    HandleMessageResult result = co_await task;
    // Has to come before any use of self: release_limits marks the linked limits done when the
    // forwarder is shut down or destroyed, and self may no longer exist by now.
    if (limit->done) {
        co_return;  // its time ran out before, or the forwarder went: the waiter went on without it
    }
    limit->done = true;
    limit->result.emplace(std::move(result));
    // Also reached when the task finished at once, before its limit was linked, so unlink has to
    // accept a limit that is in no list.
    self->limits_.unlink(*limit);
    // The waiter is empty if the task finished before anyone waited. Resuming comes last, since
    // the waiter reads done and result straight away and nothing of self may be needed afterwards.
    if (limit->waiter) {
        std::exchange(limit->waiter, {}).resume();
    }
}

// Keeps at most one sweep scheduled, for the earliest deadline. A newly linked request does not
// move it: with unchanged settings every request gets the same time limit, so a later one is not
// due sooner.
void DnsForwarder::arm_limit_sweep() {
    if (limit_sweep_scheduled_ || limits_.empty() || loop_ == nullptr) {
        return;
    }
    limit_sweep_scheduled_ = true;
    // Remembered so that sweep_limits can tell a sweep that is due from one run early.
    limit_sweep_at_ = limits_.earliest()->deadline_link.deadline;
    // Rounded up, so that a sweep that runs before this point can only be the loop's stop.
    auto delay = std::chrono::ceil<Micros>(std::max(limit_sweep_at_ - EventLoop::now(), EventLoop::Clock::duration{}));
    // The loop may run this after the forwarder is gone, so alive is tested before anything is
    // reached through this.
    loop_->schedule(delay, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) {
            return;
        }
        // Cleared before the sweep, because sweep_limits arms the next one at its end and
        // arm_limit_sweep does nothing while the flag is set.
        limit_sweep_scheduled_ = false;
        sweep_limits();
    });
}

void DnsForwarder::sweep_limits() {
    EventLoop::TimePoint now = EventLoop::now();
    // A stopping loop runs its scheduled tasks before their time: every request ends now.
    bool stopping = now < limit_sweep_at_;
    end_limits(stopping, now);
    arm_limit_sweep();
}

// The callers reset alive_ first, so the requests resumed here find the forwarder gone and return
// no bytes instead of building a SERVFAIL. The flag is cleared here because a sweep still
// scheduled returns early and would leave it set, which would block sweeps after another init.
void DnsForwarder::release_limits() {
    limit_sweep_scheduled_ = false;
    end_limits(/*all=*/true, EventLoop::TimePoint{});
}

// Works in two passes: it first unlinks and marks everything that is due, then resumes the
// waiters. A resumed request runs other code at once, which may change limits_, so the list is not
// being walked by then.
void DnsForwarder::end_limits(bool all, EventLoop::TimePoint now) {
    std::vector<std::coroutine_handle<>> waiters;
    while (PendingLimit* limit = limits_.earliest()) {
        // The earliest deadline comes first, so the first one still ahead ends the pass. A
        // deadline equal to now counts as run out: with now at 100 and deadlines 90, 100 and 130,
        // the first two end.
        if (!all && limit->deadline_link.deadline > now) {
            break;
        }
        limits_.unlink(*limit);
        limit->done = true;
        limit->timed_out = true;
        if (limit->waiter) {
            waiters.push_back(std::exchange(limit->waiter, {}));
        }
    }
    for (std::coroutine_handle<> waiter : waiters) {
        waiter.resume();
    }
}

// The message bytes and info are borrowed and are read after the hop to the loop thread, so the
// caller has to keep them valid until the returned task has finished.
coro::Task<Uint8Vector> DnsForwarder::handle_message(Uint8View message, const DnsMessageInfo* info) {
    std::weak_ptr<bool> alive = alive_;
    if (loop_ == nullptr || alive.expired()) {
        co_return Uint8Vector{};
    }
    // The listeners call on the loop thread: only other callers hop onto it.
    if (!loop_->in_loop_thread()) {
        co_await coro::resume_on(*loop_);
        if (alive.expired()) {
            co_return Uint8Vector{};
        }
    }
    // A DNS header is 12 bytes long. Below that the message gets no answer, and above it the id
    // can be read without a further check.
    if (message.size() < kMinMessageSize) {
        dbglog(log_, "Not responding to malformed message");
        co_return Uint8Vector{};
    }
    // Read from the raw bytes, high byte first (0x12 0x34 gives 0x1234), so that the format error
    // below can carry the client's id although parsing gave no packet.
    auto id = uint16_t((message[0] << 8) | message[1]);
    int64_t received_ms = wall_clock_ms();
    ldns_pkt* parsed = nullptr;
    ldns_status status = ldns_wire2pkt(&parsed, message.data(), message.size());
    if (status != LDNS_STATUS_OK) {
        RequestProcessedEvent event;
        event.start_time = received_ms;
        dbglog(log_, "Failed to parse payload: {} ({})", ldns_get_errorstr_by_id(status), ldns_status_name(status));
        Error<DnsError> error = make_error(
            DE_DECODE_ERROR, fmt::format("{} ({})", ldns_get_errorstr_by_id(status), ldns_status_name(status)));
        finalize_processed_event(event, nullptr, nullptr, nullptr, std::nullopt, error.get());
        ldns_pkt_ptr formerr{ldns_pkt_new()};
        ldns_pkt_set_id(formerr.get(), id);
        // QR set: a client takes a message without it for another query, not for the answer.
        ldns_pkt_set_qr(formerr.get(), true);
        ldns_pkt_set_rcode(formerr.get(), LDNS_RCODE_FORMERR);
        log_packet(formerr.get(), "Format error response", info);
        co_return encode_packet(formerr.get());
    }
    ldns_pkt_ptr request{parsed};
    bool tracked = false;
    bool retransmitted = false;
    SocketAddress peer;
    if (info != nullptr && settings_->detect_retransmissions && info->proto == utils::TP_UDP && !info->transparent) {
        peer = info->peername;
        tracked = true;
        // A count of 2 or more means that the same id from the same peer is still being handled.
        // The repeat is then run with fallback_only set.
        if (retransmissions_.register_request(id, peer) >= 2) {
            retransmitted = true;
            dbglog(log_, "Detected retransmitted request [{}] from {}", id, peer.str());
        }
    }
    std::optional<DnsMessageInfo> info_copy;
    if (info != nullptr) {
        // Copied because the detached task can outlive this call, and with it the caller's object.
        info_copy = *info;
    }
    Uint8Vector answer = co_await handle_message_with_timeout(std::move(request), info_copy, retransmitted);
    if (alive.expired()) {
        co_return Uint8Vector{};
    }
    if (tracked) {
        // Undoes the one registration made above, for first requests and repeats alike, so a later
        // query that reuses the id is not counted as a repeat. The alive check has to come first,
        // since this touches a member.
        retransmissions_.forget_request(id, peer);
    }
    co_return answer;
}

coro::Task<Uint8Vector> DnsForwarder::handle_message_with_timeout(ldns_pkt_ptr request,
                                                                  std::optional<DnsMessageInfo> info,
                                                                  bool fallback_only) {
    std::weak_ptr<bool> alive = alive_;
    RequestProcessedEvent event = new_event();
    uint16_t id = ldns_pkt_id(request.get());
    Millis limit_ms = request_time_limit(*settings_);
    bool servfail_on_failure = settings_->servfail_on_failure;
    const ClientEdns client = ClientEdns::of(request.get());
    // Kept now, while the request is ours; the answer and its event are made only when
    // the time runs out, for most requests never.
    KeptQuestions questions;
    if (servfail_on_failure) {
        questions = KeptQuestions::of(request.get());
    }
    // Shared by this coroutine and run_limited, which may end in either order; the last one frees
    // it.
    auto limit = std::make_shared<PendingLimit>();
    const EventLoop::TimePoint deadline =
        EventLoop::now() + std::chrono::duration_cast<EventLoop::Clock::duration>(limit_ms);
    // The request is given away here, so whatever the timeout answer needs from it was taken
    // above. info is passed as a copy and is still used below.
    run_limited(handle_message_internal(std::move(request), info, fallback_only), limit, this);
    // A request answered at once (a cache hit, a rule) needs no time limit at all.
    if (!limit->done) {
        limits_.link(*limit, deadline);
        arm_limit_sweep();
        co_await LimitAwaitable{limit.get()};
    }
    // The alive check also covers release_limits, which sets timed_out as well: a forwarder that
    // is shutting down must not go on to build an answer or call events_.
    if (alive.expired() || (!limit->timed_out && !limit->result.has_value())) {
        co_return Uint8Vector{};
    }
    // The time ran out, or the request ended as timed out itself.
    if (limit->timed_out || limit->result->timed_out) {
        dbglog(log_, "[{}] Request timed out", id);
        if (!servfail_on_failure) {
            co_return Uint8Vector{};
        }
        ldns_pkt_ptr servfail = create_rcode_response(questions.request().get(), LDNS_RCODE_SERVFAIL);
        log_packet(servfail.get(), "Server failure response", nullptr);
        Error<DnsError> error =
            make_error(DE_TIMED_OUT, "Message has not been handled within the allotted amount of time");
        finalize_processed_event(event, servfail.get(), servfail.get(), nullptr, std::nullopt, error.get());
        if (events_ != nullptr && events_->on_request_processed) {
            // Reports the whole limit as the elapsed time, whatever finalize_processed_event put
            // there.
            event.elapsed = int32_t(limit_ms.count());
            events_->on_request_processed(event);
        }
        co_return encode_reply(servfail.get(), client, info.has_value() ? &*info : nullptr);
    }
    HandleMessageResult* first = &*limit->result;
    const Uint8Vector& bytes = first->response;
    // The top bit of the third byte is QR, so a reply starting its flags with 0x81 is reported and
    // one with 0x01 is not. This leaves out empty results and the queries that transparent
    // filtering passes back.
    if (events_ != nullptr && events_->on_request_processed && bytes.size() >= 3 && (bytes[2] & 0x80) != 0) {
        events_->on_request_processed(first->event);
    }
    co_return std::move(first->response);
}

// Turns the id stored with a cached answer back into a live upstream. The fallbacks are not
// searched, and an id that no main upstream has gives null, so the event then carries no upstream
// id.
Upstream* DnsForwarder::find_main_upstream(std::optional<int32_t> id) const {
    if (!id.has_value()) {
        return nullptr;
    }
    for (const UpstreamPtr& upstream : upstreams_) {
        if (upstream->options().id == *id) {
            return upstream.get();
        }
    }
    return nullptr;
}

coro::Task<DnsForwarder::HandleMessageResult> DnsForwarder::handle_message_internal(
    ldns_pkt_ptr request, std::optional<DnsMessageInfo> info_holder, bool fallback_only) {
    std::weak_ptr<bool> alive = alive_;
    RequestProcessedEvent event = new_event();
    const DnsMessageInfo* info = info_holder.has_value() ? &*info_holder : nullptr;
    uint16_t id = ldns_pkt_id(request.get());
    log_packet(request.get(), "Handling message", info);
    // Taken before the DNSSEC step below alters the request's EDNS fields, so that replies are
    // encoded for what the client itself sent.
    const ClientEdns client = ClientEdns::of(request.get());

    // Only the first question is looked at; ldns returns null when the section is empty.
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(request.get()), 0);
    if (question == nullptr) {
        ldns_pkt_ptr answer = create_rcode_response(request.get(), LDNS_RCODE_SERVFAIL);
        log_packet(answer.get(), "Server failure response", nullptr);
        Error<DnsError> error = make_error(DE_DECODE_ERROR, "No question section");
        finalize_processed_event(event, nullptr, answer.get(), nullptr, std::nullopt, error.get());
        co_return HandleMessageResult{encode_reply(answer.get(), client, info), std::move(event)};
    }
    std::string normalized = dname_text(ldns_rr_owner(question));
    // A view into normalized, which must not change while name or ctx is in use. "example.com."
    // becomes "example.com", and the root name becomes empty.
    std::string_view name = normalized;
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    auto type = uint32_t(ldns_rr_get_type(question));
    const DnsProxySettings& settings = *settings_;

    // Answered ahead of the filter, so no rule can change it. NXDOMAIN for this name tells the
    // browser not to switch to its own DoH by default.
    if ((type == LDNS_RR_TYPE_A || type == LDNS_RR_TYPE_AAAA) && normalized == kDohCanaryDomain) {
        ldns_pkt_ptr answer = create_rcode_response(request.get(), LDNS_RCODE_NXDOMAIN);
        push_authority(answer.get(), create_soa_record(request.get(), settings, kSoaRetryDefault));
        log_packet(answer.get(), "Mozilla DOH blocking response", nullptr);
        event.response_kind = 1;
        finalize_processed_event(event, request.get(), answer.get(), nullptr, std::nullopt, nullptr);
        co_return HandleMessageResult{encode_reply(answer.get(), client, info), std::move(event)};
    }

    tracelog(log_, "[{}] Query domain: {}", id, name);
    ldns_pkt_ptr response;
    std::vector<DnsFilter::Rule> rules;
    ApplyFilterContext ctx{.domain = name,
                           .type = type,
                           .request = &request,
                           .response = &response,
                           .event = &event,
                           .rules = &rules,
                           .fallback_only = fallback_only};

    bool transparent = info != nullptr && info->transparent;
    bool is_response = ldns_pkt_qr(request.get());
    if (is_response && !transparent) {
        // Only transparent filtering hands in responses; anything else with QR set is no
        // query, and forwarding it would pass it by the rules.
        dbglog(log_, "[{}] Not a query: the QR bit is set", id);
        ldns_pkt_ptr answer = create_rcode_response(request.get(), LDNS_RCODE_FORMERR);
        log_packet(answer.get(), "Format error response", nullptr);
        finalize_processed_event(event, request.get(), answer.get(), nullptr, std::nullopt, nullptr);
        co_return HandleMessageResult{encode_reply(answer.get(), client, info), std::move(event)};
    }
    if (!is_response) {
        ldns_pkt_ptr filter_answer;
        if (may_filter(ctx)) {
            filter_answer = co_await apply_filter(ctx);
            if (alive.expired()) {
                co_return HandleMessageResult{{}, new_event()};
            }
        }
        // A filter answer with an error code wins over the two blocks below, while one with
        // NOERROR does not. With block_ipv6 on, a rule that answers AAAA with NXDOMAIN is sent as
        // it is, but one that answers with an address is replaced by the empty blocking answer.
        bool filter_rcode = filter_answer != nullptr && ldns_pkt_get_rcode(filter_answer.get()) != LDNS_RCODE_NOERROR;
        if (type == LDNS_RR_TYPE_AAAA && settings.block_ipv6 && !filter_rcode) {
            dbglog(log_, "[{}] AAAA DNS query blocked because IPv6 blocking is enabled", id);
            // No NXDOMAIN is set here: that would deny the whole name, and the client might give
            // up on its IPv4 address too.
            ldns_pkt_ptr answer = create_response_by_request(request.get());
            push_authority(answer.get(), create_soa_record(request.get(), settings, kSoaRetryShort));
            log_packet(answer.get(), "IPv6 blocking response", nullptr);
            event.response_kind = 3;
            finalize_processed_event(event, request.get(), answer.get(), nullptr, std::nullopt, nullptr);
            co_return HandleMessageResult{encode_reply(answer.get(), client, info), std::move(event)};
        }
        if (type == LDNS_RR_TYPE_SVCB && normalized == kDdrDomain && !filter_rcode) {
            dbglog(log_, "[{}] SVCB query for {} blocked (DDR blocking)", id, normalized);
            ldns_pkt_ptr answer = create_nodata_response(request.get(), settings, kSoaRetryShort);
            log_packet(answer.get(), "DDR blocking response", nullptr);
            event.response_kind = 2;
            finalize_processed_event(event, request.get(), answer.get(), nullptr, std::nullopt, nullptr);
            co_return HandleMessageResult{encode_reply(answer.get(), client, info), std::move(event)};
        }
        if (filter_answer != nullptr) {
            finalize_processed_event(event, request.get(), filter_answer.get(), nullptr, std::nullopt, nullptr);
            co_return HandleMessageResult{encode_reply(filter_answer.get(), client, info), std::move(event)};
        }
    }

    bool scrub_dnssec = false;
    // Asks for DNSSEC data on behalf of a client that did not, and remembers to pass that on to
    // finalize_dnssec_log_logic. It is done before the cache lookup so that looking up and storing
    // see the same request.
    if (settings.dnssec_ok && !is_response) {
        bool has_do = ldns_pkt_edns(request.get()) && ldns_pkt_edns_do(request.get());
        if (!has_do) {
            ldns_pkt_set_edns_do(request.get(), true);
            ldns_pkt_set_edns_udp_size(request.get(), 4096);
            scrub_dnssec = true;
        }
    }

    CachedResponse cached;
    if (!transparent) {
        cached = response_cache_.get(request.get());
    }
    // Declared after request and normalized, so it is destroyed before them and the references
    // captured below are still good. It fires on any exit while armed, after the return value has
    // been built, so the request can be moved away.
    RefreshGuard refresh{nullptr};
    if (cached.response != nullptr && cached.expired) {
        refresh.arm([this, &request, &normalized, alive] {
            if (alive.expired() || request == nullptr) {
                return;
            }
            std::string refresh_name = normalized;
            if (!refresh_name.empty() && refresh_name.back() == '.') {
                refresh_name.pop_back();
            }
            coro::detach(optimistic_cache_background_resolve(std::move(request), std::move(refresh_name)));
        });
    }

    Upstream* upstream = nullptr;
    std::optional<Error<DnsError>> exchange_error;
    // Upstreams are asked on a miss, or on an expired entry without optimistic caching. Otherwise
    // the cached answer is used; if it has expired, the client gets it at once and the armed guard
    // refreshes the entry afterwards.
    if (cached.response == nullptr || (cached.expired && !settings.optimistic_cache)) {
        cached.expired = false;  // nothing to refresh: the upstreams are asked now
        refresh.arm(nullptr);
        if (!transparent) {
            UpstreamExchangeResult result = co_await do_upstreams_exchange(name, request.get(), fallback_only, info);
            if (alive.expired()) {
                co_return HandleMessageResult{{}, new_event()};
            }
            upstream = result.upstream;
            if (result.result.has_value()) {
                response = std::move(result.result.value());
            } else {
                exchange_error = result.result.error();
            }
        } else if (!is_response) {
            dbglog(log_, "[{}] Returning processed request (transparent filtering)", id);
            // Hands the query itself back to the caller, as the filter left it. Its QR bit is
            // clear, so handle_message_with_timeout reports no event for it.
            co_return HandleMessageResult{encode_packet(request.get()), new_event()};
        } else {
            // Cloned because the request is still needed below, next to the response.
            response.reset(ldns_pkt_clone(request.get()));
        }
    } else {
        response = std::move(cached.response);
        event.cache_hit = true;
        upstream = find_main_upstream(cached.upstream_id);
    }

    std::optional<int32_t> upstream_id;
    if (upstream != nullptr) {
        upstream_id = upstream->options().id;
    }
    if (exchange_error.has_value()) {
        const Error<DnsError>& error = *exchange_error;
        if (error->code() == DE_TIMED_OUT) {
            // Leaves the timeout to handle_message_with_timeout, so an exchange that timed out and
            // a request that ran out of time end in the same answer and event.
            co_return HandleMessageResult{{}, new_event(), true};
        }
        if (settings.servfail_on_failure) {
            ldns_pkt_ptr answer = create_rcode_response(request.get(), LDNS_RCODE_SERVFAIL);
            log_packet(answer.get(), "Server failure response", nullptr);
            Error<DnsError> wrapped = make_error(DE_UPSTREAM_EXCHANGE_ERROR, std::string{}, error);
            finalize_processed_event(event, request.get(), answer.get(), nullptr, upstream_id, wrapped.get());
            co_return HandleMessageResult{encode_reply(answer.get(), client, info), std::move(event)};
        }
        dbglog(log_, "[{}] Not responding, upstreams exchange error: {}", id, error->str());
        co_return HandleMessageResult{{}, new_event()};
    }

    if (log_.is_enabled(LOG_LEVEL_DEBUG)) {
        log_packet(response.get(),
                   fmt::format("{} ({}) response", event.cache_hit ? "Cached" : "Upstream",
                               upstream != nullptr ? mask_url_credentials(upstream->options().address)
                                                   : std::string{"<transparent>"}),
                   nullptr);
    }
    // Stored before the DNSSEC step and handle_response, which cached answers pass through again
    // on each hit. Cached answers are not stored anew, and a capacity of 0 turns storing off.
    if (!event.cache_hit && !transparent && response_cache_.lru().capacity() > 0) {
        // The lookup's key is reused when it left one, which saves building it a second time.
        std::string key = cached.key.empty() ? ResponseCache::make_key(request.get()) : std::move(cached.key);
        response_cache_.put(std::move(key), response.get(), upstream_id);
    }
    event.bytes_sent = int32_t(ldns_pkt_size(request.get()));
    event.bytes_received = int32_t(ldns_pkt_size(response.get()));
    event.dnssec = finalize_dnssec_log_logic(response.get(), scrub_dnssec);

    // Answers with any other code skip handle_response and go out below. A null replacement means
    // that the response itself is sent.
    if (ldns_pkt_get_rcode(response.get()) == LDNS_RCODE_NOERROR) {
        ldns_pkt_ptr replacement = co_await handle_response(ctx, upstream, name, info, type);
        if (alive.expired()) {
            co_return HandleMessageResult{{}, new_event()};
        }
        if (replacement != nullptr) {
            co_return HandleMessageResult{encode_reply(replacement.get(), client, info), std::move(event)};
        }
    }

    finalize_processed_event(event, request.get(), response.get(), nullptr, upstream_id, nullptr);
    co_return HandleMessageResult{encode_reply(response.get(), client, info), std::move(event)};
}

}  // namespace hc::dns
