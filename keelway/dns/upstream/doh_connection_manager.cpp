// The connection side of the DNS-over-HTTPS upstream: making the one current connection
// on demand (addresses from the bootstrapper, HTTP/3 and TLS candidates raced against the
// time limit, retries after socket errors), running it, and the one reset procedure that
// returns the upstream to IDLE.
#include <algorithm>
#include <memory>
#include <utility>

#include "keelway/dns/common/parallel.h"
#include "keelway/dns/common/utils.h"
#include "keelway/dns/upstream/doh_upstream.h"

namespace hc::dns {

namespace {

using EstablishResult = Result<HttpConnection*, DnsError>;

// Measured on the steady clock, so a change of the wall clock can't stretch or shrink a budget.
// The cast truncates: 1999.7 ms counts as 1999.
Millis elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

// Remaining budgets never go below zero: a negative delay would reach the timer as a huge one.
Millis clamp_budget(Millis budget) {
    return std::max(budget, Millis{0});
}

std::string_view state_name(DohUpstream::State state) {
    switch (state) {
        case DohUpstream::IDLE:
            return "IDLE";
        case DohUpstream::CONNECTING:
            return "CONNECTING";
        case DohUpstream::CONNECTED:
            return "CONNECTED";
    }
    // Reached only by a value outside the three enumerators; the switch has no default, and the
    // function still has to return some text.
    return "UNKNOWN";
}

// Gives the timer the same result type as a connection attempt, so that drive_connection can put
// both into one race and tell them apart by the error code.
coro::Task<EstablishResult> timeout_as_establish(EventLoop& loop, Millis timeout) {
    co_return co_await wait_timeout(loop, timeout);
}

// Passes an attempt's result through unchanged and keeps a copy of its error, because the race
// over the attempts yields only a successful result. The error list is shared, not referenced, so
// an attempt that finishes late still has a live list to write to.
coro::Task<EstablishResult> collect_error(coro::Task<EstablishResult> task,
                                          std::shared_ptr<std::vector<Error<DnsError>>> errors) {
    EstablishResult result = co_await task;
    if (result.has_error()) {
        errors->push_back(result.error());
    }
    co_return result;
}

}  // namespace

// Takes the first IPv4 and the first IPv6 address in list order and drops further ones of the same
// family: {v4 a, v4 b, v6 c, v6 d} gives {a, c}. An entry that is not a SocketAddress, such as a
// NamePort, has no family to compare and is kept, provided it comes before both families are
// found.
std::vector<AddressVariant> DohUpstream::pick_addresses(const std::vector<AddressVariant>& all) {
    std::vector<AddressVariant> taken;
    bool have_v4 = false;
    bool have_v6 = false;
    for (const AddressVariant& address : all) {
        if (have_v4 && have_v6) {
            break;
        }
        const auto* socket_address = std::get_if<SocketAddress>(&address);
        if (socket_address == nullptr) {
            taken.push_back(address);
            continue;
        }
        const bool v4 = socket_address->is_ipv4();
        const bool v6 = socket_address->is_ipv6();
        if ((v4 && have_v4) || (v6 && have_v6)) {
            continue;
        }
        have_v4 = have_v4 || v4;
        have_v6 = have_v6 || v6;
        taken.push_back(address);
    }
    return taken;
}

// HTTP_2_0 leaves out the QUIC candidate and HTTP_3_0 leaves out the TLS one; with neither forced,
// each address gets both, HTTP/3 first.
std::vector<std::unique_ptr<HttpConnection>> DohUpstream::make_candidates_for_address() {
    std::vector<std::unique_ptr<HttpConnection>> out;
    if (forced_version_ != http::HTTP_2_0) {
        out.push_back(std::make_unique<Http3Connection>(this));
    }
    if (forced_version_ != http::HTTP_3_0) {
        out.push_back(std::make_unique<Http1Or2Connection>(this));
    }
    return out;
}

coro::Task<void> DohUpstream::connector(Millis timeout) {
    // Taken before the first suspension: the upstream can be destroyed while this coroutine waits
    // for its turn on the loop, and then no member may be read.
    std::weak_ptr<bool> alive = alive_;
    co_await coro::resume_on(config_.loop);
    if (alive.expired()) {
        co_return;
    }
    // Five retries after the first attempt, so at most six rounds, all sharing the one timeout.
    co_await drive_connection(timeout, 5);
}

coro::Task<Result<HttpConnection*, DnsError>> DohUpstream::establish_connection(HttpConnection* connection,
                                                                                AddressVariant address) {
    // Held across the wait below because a reset, or the end of the race, may destroy the
    // candidate in the meantime. Once it has expired, neither the connection nor the upstream's
    // members are used here.
    std::weak_ptr<bool> guard = connection->guard();
    tracelog(log_, "{}: [{}] [{}-{}] Connecting to {}...", __func__, id_, connection->id(), connection->name(),
             address_variant_text(address));
    Error<DnsError> error = co_await connection->establish(std::string{url_hostname()}, address);
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (error != nullptr) {
        // Only a socket error counts against the address itself; a failed handshake leaves it with
        // the bootstrapper. Removing it matters for the retry, which asks the bootstrapper again.
        // A NamePort did not come from there, so there is nothing to remove.
        if (error->code() == DE_SOCKET_ERROR && bootstrapper_ != nullptr &&
            std::holds_alternative<SocketAddress>(address)) {
            bootstrapper_->remove_resolved(std::get<SocketAddress>(address));
        }
        co_return error;
    }
    tracelog(log_, "{}: [{}] [{}-{}] Connected", __func__, id_, connection->id(), connection->name());
    co_return connection;
}

coro::Task<Result<HttpConnection*, DnsError>> DohUpstream::establish_any_of_connections(
    std::weak_ptr<CandidateList> list) {
    auto errors = std::make_shared<std::vector<Error<DnsError>>>();
    std::vector<coro::Task<EstablishResult>> attempts;
    // The strong reference lasts only for this block. Kept across the wait, it would hold the
    // candidates alive after a reset had dropped them, and the expiry checks that depend on their
    // destruction would not trigger.
    if (std::shared_ptr<CandidateList> candidates = list.lock()) {
        for (Candidate& candidate : *candidates) {
            attempts.push_back(
                collect_error(establish_connection(candidate.connection.get(), candidate.address), errors));
        }
    }
    const int32_t upstream_id = id_;
    std::optional<EstablishResult> winner = co_await parallel::any_of_cond(
        std::move(attempts),
        std::function<bool(const EstablishResult&)>{[](const EstablishResult& result) { return result.has_value(); }});
    if (winner.has_value()) {
        HttpConnection* connection = winner->value();
        dbglog(log_, "{}: [{}] [{}-{}] Selected protocol", __func__, upstream_id, connection->id(), connection->name());
        co_return connection;
    }
    // Every attempt failed (the upstream may be gone: nothing of it is touched here).
    bool socket_error = false;
    std::string message = "None of the protocols have connected successfully. Errors: ";
    for (const Error<DnsError>& error : *errors) {
        // One socket error among the failures is enough to ask for a retry: a handshake error over
        // QUIC plus a socket error over TCP gives DE_RETRY_CONNECTION, while two handshake errors
        // give DE_HANDSHAKE_ERROR, which drive_connection does not retry.
        socket_error = socket_error || error->code() == DE_SOCKET_ERROR;
        message += "\n" + error->str();
    }
    co_return make_error(socket_error ? DE_RETRY_CONNECTION : DE_HANDSHAKE_ERROR, std::move(message));
}

coro::Task<void> DohUpstream::drive_connection(Millis timeout, int retries) {
    const auto start = std::chrono::steady_clock::now();
    EventLoop& loop = config_.loop;
    // The caller must have set CONNECTING already, and no current connection may exist; anything
    // else fails the waiters through reset instead of starting a second connection.
    if (state_ != CONNECTING) {
        reset(make_error(DE_INTERNAL_ERROR, fmt::format("Unexpected state: {}", state_name(state_))));
        co_return;
    }
    if (connection_ != nullptr) {
        reset(make_error(DE_INTERNAL_ERROR, "Unreachable"));
        co_return;
    }
    std::weak_ptr<bool> alive = alive_;
    std::vector<AddressVariant> addresses;
    if (bootstrapper_ == nullptr) {
        // With no bootstrapper the host name itself is the only address, and resolving it is left
        // to the connection.
        addresses.emplace_back(NamePort{std::string{url_hostname()}, port_});
    } else {
        tracelog(log_, "{}: [{}] Bootstrapping...", __func__, id_);
        Bootstrapper::ResolveResult resolved = co_await bootstrapper_->get();
        if (alive.expired()) {
            co_return;
        }
        if (resolved.error != nullptr) {
            reset(Bootstrapper::make_bootstrap_error(resolved.error));
            co_return;
        }
        if (resolved.addresses.empty()) {
            reset(make_error(DE_BOOTSTRAP_ERROR, "Empty address list"));
            co_return;
        }
        tracelog(log_, "{}: [{}] Bootstrapping done", __func__, id_);
        for (const SocketAddress& address : resolved.addresses) {
            addresses.emplace_back(address);
        }
    }

    candidates_ = std::make_shared<CandidateList>();
    // The weak reference doubles as a token for this round: a reset drops the list, so its expiry
    // tells the code after the race that the round was cancelled.
    std::weak_ptr<CandidateList> list = candidates_;
    // One IPv4 and one IPv6 address with no forced version make four candidates, all raced at the
    // same time.
    for (const AddressVariant& address : pick_addresses(addresses)) {
        for (std::unique_ptr<HttpConnection>& connection : make_candidates_for_address()) {
            candidates_->push_back(Candidate{std::move(connection), address});
        }
    }

    std::vector<coro::Task<EstablishResult>> race;
    race.push_back(establish_any_of_connections(list));
    race.push_back(timeout_as_establish(loop, timeout));
    // No condition here, so whichever finishes first decides: the group of attempts, with a winner
    // or a joint error, or the timer.
    std::optional<EstablishResult> outcome = co_await parallel::any_of_cond(std::move(race));
    co_await coro::resume_on(loop);
    if (alive.expired() || list.expired()) {
        co_return;
    }

    if (outcome->has_value()) {
        HttpConnection* winner = outcome->value();
        auto found = std::find_if(candidates_->begin(), candidates_->end(),
                                  [winner](const Candidate& c) { return c.connection.get() == winner; });
        if (found == candidates_->end()) {
            reset(make_error(DE_INTERNAL_ERROR, "Unreachable"));
            co_return;
        }
        state_ = CONNECTED;
        // The winner has to leave the list before candidates_ is reset below, which destroys the
        // losing connections.
        connection_ = std::move(found->connection);
        // The template is rebuilt because the version goes in through the constructor; the other
        // parts are carried over, so later requests match the protocol that won.
        request_template_ = [&] {
            http::Request copy{connection_->version(), std::string{request_template_.method()}};
            copy.set_path(std::string{request_template_.path()});
            copy.set_scheme(std::string{request_template_.scheme()});
            copy.set_authority(std::string{request_template_.authority()});
            copy.set_headers(request_template_.headers());
            return copy;
        }();
        candidates_.reset();
        // Moved out before any waiter is completed, so that the loop does not walk a container
        // that a resumed waiter might change.
        auto waiters = std::move(connect_waiters_);
        connect_waiters_.clear();
        for (auto& [request_id, waiter] : waiters) {
            waiter->complete(nullptr);
        }
        co_await run_connection();
        co_return;
    }

    Error<DnsError> error = outcome->error();
    // The state stays CONNECTING and the connect waiters stay queued, so the next round meets the
    // checks at the top of this function and can still serve them.
    if (error->code() == DE_RETRY_CONNECTION && retries > 0) {
        dbglog(log_, "{}: [{}] Retrying connection", __func__, id_);
        connection_.reset();
        candidates_.reset();
        disarm_read_timer();
        // The next round gets only what is left: with 5000 ms given and 1200 ms spent, it starts
        // with 3800 ms.
        co_await drive_connection(clamp_budget(timeout - elapsed_since(start)), retries - 1);
        co_return;
    }
    // None of the addresses answered in time, so each is removed and the next resolution can offer
    // others. This must come before reset, which drops the list being walked.
    if (error->code() == DE_TIMED_OUT && bootstrapper_ != nullptr) {
        for (const Candidate& candidate : *candidates_) {
            if (const auto* address = std::get_if<SocketAddress>(&candidate.address)) {
                bootstrapper_->remove_resolved(*address);
            }
        }
    }
    reset(error);
}

coro::Task<void> DohUpstream::run_connection() {
    std::weak_ptr<bool> alive = alive_;
    EventLoop& loop = config_.loop;
    HttpConnection* current = connection_.get();
    std::weak_ptr<bool> guard = current->guard();
    Error<DnsError> error = co_await current->drive_io();
    co_await coro::resume_on(loop);
    // A connection that a reset has already dropped leaves its successor alone.
    if (alive.expired() || guard.expired()) {
        co_return;
    }
    // The connection is still alive but no longer current, so drain has moved it aside while its
    // read loop ran. Only its own waiters are failed; a reset here would hit the newer connection.
    if (current != connection_.get()) {
        finish_draining(current, error);
        co_return;
    }
    reset(error);
}

// Connections in draining_ are left alone; each ends through its own run_connection.
void DohUpstream::reset(const Error<DnsError>& reason) {
    candidates_.reset();
    state_ = IDLE;
    // Moved to a local first, so that connection_ is already null and the state IDLE while the
    // connection is destroyed and its waiters are failed. The id is copied beforehand because the
    // waiters are looked up after the object is gone.
    std::unique_ptr<HttpConnection> dropped = std::move(connection_);
    if (dropped != nullptr) {
        const int32_t id = dropped->id();
        dropped.reset();
        fail_waiters_of(id, reason);
    }
    auto connect_waiters = std::move(connect_waiters_);
    connect_waiters_.clear();
    for (auto& [request_id, waiter] : connect_waiters) {
        waiter->complete(reason);
    }
    disarm_read_timer();
}

// Does nothing unless the connection is the current one, so a repeated call is harmless. The
// object itself is not moved, only its ownership, so the pointer held by the waiting
// run_connection stays valid and its open streams can finish.
void DohUpstream::drain(HttpConnection* connection) {
    if (connection == nullptr || connection != connection_.get()) {
        return;
    }
    dbglog(log_, "{}: [{}] [{}-{}] Draining: new queries go to a fresh connection", __func__, id_, connection->id(),
           connection->name());
    draining_.push_back(std::move(connection_));
    state_ = IDLE;
}

void DohUpstream::finish_draining(HttpConnection* connection, const Error<DnsError>& reason) {
    auto it = std::find_if(draining_.begin(), draining_.end(),
                           [connection](const std::unique_ptr<HttpConnection>& c) { return c.get() == connection; });
    if (it == draining_.end()) {
        return;
    }
    dbglog(log_, "{}: [{}] [{}-{}] Drained", __func__, id_, connection->id(), connection->name());
    std::unique_ptr<HttpConnection> done = std::move(*it);
    // Erased before the connection is destroyed and its waiters run, so the list holds no empty
    // entry if it is used again from there.
    draining_.erase(it);
    const int32_t id = done->id();
    done.reset();
    fail_waiters_of(id, reason);
}

void DohUpstream::refresh_read_timer() {
    // Pushing the deadline back is all a read does: the pending task re-arms itself for
    // the rest when it runs early, so that reads never cancel and reschedule a timer.
    read_deadline_ = EventLoop::now() + std::chrono::duration_cast<EventLoop::Clock::duration>(config_.timeout * 2);
    // With a timeout of 5 s, a read at 0 s schedules the task for 10 s. A read at 4 s moves only
    // the deadline, to 14 s; the task runs at 10 s, finds 4 s left and schedules itself once more.
    if (!read_timer_.has_value()) {
        schedule_read_timer(config_.timeout * 2);
    }
}

void DohUpstream::schedule_read_timer(Millis delay) {
    read_timer_ =
        config_.loop.schedule(std::chrono::duration_cast<Micros>(delay), [this, alive = std::weak_ptr(alive_)] {
            if (alive.expired()) {
                return;
            }
            // The running task is spent, so its id is cleared before anything else; otherwise
            // disarm_read_timer, called by reset below, would cancel a task that has already run.
            read_timer_.reset();
            const EventLoop::TimePoint now = EventLoop::now();
            if (now < read_deadline_) {
                // Rounded up: a remainder of 0.4 ms cut to zero would run the task again before
                // the deadline, over and over until it passed.
                schedule_read_timer(std::chrono::ceil<Millis>(read_deadline_ - now));
                return;
            }
            dbglog(log_, "{}: [{}] Resetting stale connection", "refresh_read_timer", id_);
            reset(make_error(DE_TIMED_OUT));
        });
}

void DohUpstream::disarm_read_timer() {
    if (read_timer_.has_value()) {
        config_.loop.cancel(*read_timer_);
        // Clearing the id is what lets the next refresh_read_timer schedule a new task; with an
        // old id left in place it would only move the deadline.
        read_timer_.reset();
    }
}

}  // namespace hc::dns
