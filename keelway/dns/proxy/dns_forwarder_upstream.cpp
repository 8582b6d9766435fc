// Asking the upstreams: the fallback decision, every main upstream at once until each has
// enough round-trip samples, then one weighted pick at a time, the fallbacks' best-of, one
// retry after a connection failure, and the background refresh of an expired cache entry.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "keelway/dns/common/parallel.h"
#include "keelway/dns/common/utils.h"
#include "keelway/dns/proxy/dns_forwarder.h"

namespace hc::dns {

namespace {

// Stands in for an answer when a coroutine resumes and finds the forwarder gone. The upstream
// pointer is null, so whoever reads it must check first.
UpstreamExchangeResult shutting_down() {
    return {make_error(DE_SHUTTING_DOWN), nullptr};
}

UpstreamExchangeResult nobody_asked() {
    return {make_error(DE_INTERNAL_ERROR, "No upstreams have been asked"), nullptr};
}

// Best first: a response before an error, NOERROR before other codes, more answers first.
int result_rank(const UpstreamExchangeResult& r, size_t& answers) {
    // Cleared first, so the count stays 0 for errors and for codes other than NOERROR.
    answers = 0;
    if (r.result.has_error()) {
        return 2;
    }
    const ldns_pkt* pkt = r.result.value().get();
    if (ldns_pkt_get_rcode(pkt) != LDNS_RCODE_NOERROR) {
        return 1;
    }
    answers = ldns_pkt_ancount(pkt);
    return 0;
}

// A strict ordering, as std::sort requires: equal results compare false both ways. NOERROR with 3
// answers beats NOERROR with 1, which beats NXDOMAIN, which beats a timeout. Two errors tie, and
// so do two responses with other codes.
bool better_result(const UpstreamExchangeResult& a, const UpstreamExchangeResult& b) {
    size_t answers_a = 0;
    size_t answers_b = 0;
    int rank_a = result_rank(a, answers_a);
    int rank_b = result_rank(b, answers_b);
    if (rank_a != rank_b) {
        return rank_a < rank_b;
    }
    return rank_a == 0 && answers_a > answers_b;
}

// The error that arrived last in a first-success race, kept for when nothing succeeds.
struct LastError {
    // Guards `result`, which any failing task of the race may write and the caller reads once
    // nothing has succeeded.
    std::mutex mutex;
    std::optional<UpstreamExchangeResult> result;
};

// Keeps the upstream and the shared request alive for an exchange that may outlive its
// caller; an error is recorded in `last` (when given) before the race sees it.
coro::Task<UpstreamExchangeResult> exchange_holding(DnsForwarder* forwarder, std::weak_ptr<bool> alive,
                                                    UpstreamPtr upstream, std::shared_ptr<const ldns_pkt> request,
                                                    std::optional<DnsMessageInfo> info, Millis penalty,
                                                    std::shared_ptr<LastError> last) {
    // `forwarder` is a raw pointer, so the token is checked before its first use.
    if (alive.expired()) {
        co_return shutting_down();
    }
    // The request and the message info go down as raw pointers; they stay valid because this
    // coroutine's frame owns both until the inner exchange ends.
    UpstreamExchangeResult result = co_await forwarder->do_upstream_exchange(
        std::move(upstream), request.get(), info.has_value() ? &*info : nullptr, penalty);
    // Nothing of the forwarder is touched from here on, so the token needs no second check. `last`
    // is shared and does not depend on the caller's frame.
    if (last != nullptr && result.result.has_error()) {
        std::scoped_lock lock(last->mutex);
        last->result.emplace(UpstreamExchangeResult{result.result.error(), result.upstream});
    }
    co_return result;
}

bool has_response(const UpstreamExchangeResult& r) {
    return r.result.has_value();
}

// Address as it may appear in the log: credentials inside the URL are masked.
std::string upstream_address(const Upstream* upstream) {
    return mask_url_credentials(upstream->options().address);
}

}  // namespace

// Takes one of three paths: the fallbacks alone, a race of all main upstreams, or a weighted draw
// that drops failed upstreams one at a time. On the main paths any response ends the search,
// whatever its DNS code; only an error moves on. `name` and `request` are borrowed, so the caller
// must keep them until the task ends.
coro::Task<UpstreamExchangeResult> DnsForwarder::do_upstreams_exchange(std::string_view name, const ldns_pkt* request,
                                                                       bool force_fallback,
                                                                       const DnsMessageInfo* info) {
    std::weak_ptr<bool> alive = alive_;
    std::optional<UpstreamExchangeResult> last;
    bool fallbacks_wanted = false;
    // With no fallbacks configured even `force_fallback` has no effect and the main upstreams are
    // asked.
    if (!fallbacks_.empty() && (force_fallback || apply_fallback_filter(name, request))) {
        fallbacks_wanted = true;
    } else if (UpstreamStats stats = collect_upstream_stats(upstreams_);
               stats.has_unmeasured || settings_->parallel_upstreams) {
        if (!upstreams_.empty()) {
            // The penalty is twice the largest mean: a `max_mean_ms` of 50 gives 100 ms, which is
            // added to the recorded time of a failed exchange.
            UpstreamExchangeResult result =
                co_await do_parallel_exchange(upstreams_, request, info, Millis(2 * stats.max_mean_ms), false);
            // Checked before anything below reads `fallbacks_` or `settings_`, which are members.
            if (alive.expired()) {
                co_return shutting_down();
            }
            if (result.result.has_value()) {
                co_return result;
            }
            last.emplace(std::move(result));
        }
    } else {
        Millis penalty{2 * stats.max_mean_ms};
        // A copy, because failed upstreams are removed from it while `upstreams_` must stay whole.
        // `weights` runs parallel to it by index.
        std::vector<UpstreamPtr> candidates = upstreams_;
        std::vector<double> weights(candidates.size(), 1.0);
        while (!candidates.empty()) {
            for (size_t i = 0; i < candidates.size(); ++i) {
                int64_t sum = 0;
                // Dereferencing `rtt()` relies on the branch above having taken every case with an
                // unmeasured upstream.
                for (int64_t sample : candidates[i]->rtt()->samples) {
                    sum += sample;
                }
                // An average under 1 ms counts as 1 ms so that the weight stays finite.
                weights[i] /= double(std::max<int64_t>(1, sum / int64_t(RttSamples::kCount)));
            }
            size_t index = 0;
            // One candidate left is the pick whatever the weights: no draw is needed.
            if (candidates.size() > 1) {
                // Faster upstreams are drawn more often, yet slower ones still get some queries
                // and so fresh samples. On the first draw, averages of 20 and 80 ms give weights
                // of 0.05 and 0.0125, that is 80% and 20% of the picks.
                std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
                index = pick(random_engine_);
            }
            UpstreamPtr chosen = candidates[index];
            UpstreamExchangeResult result = co_await do_upstream_exchange(chosen, request, info, penalty);
            if (alive.expired()) {
                co_return shutting_down();
            }
            if (result.result.has_value()) {
                co_return result;
            }
            // Read before `result` is moved from on the next line.
            bool timed_out = result.result.error()->code() == DE_TIMED_OUT;
            last.emplace(std::move(result));
            // A timeout has already cost the client a full wait, so the remaining candidates are
            // skipped and only the fallbacks can still answer. Other errors go on to the next
            // candidate.
            if (timed_out) {
                break;
            }
            // The last element fills the gap, and both vectors must do the same to keep their
            // indexes matched: dropping index 0 of A, B, C leaves C, B.
            candidates[index] = std::move(candidates.back());
            candidates.pop_back();
            weights[index] = weights.back();
            weights.pop_back();
        }
    }

    // Once the fallbacks are asked, their outcome is final: even if they fail too, their error is
    // returned and not the one in `last`.
    if (!fallbacks_.empty() && (fallbacks_wanted || settings_->fallback_on_failure)) {
        UpstreamStats stats = collect_upstream_stats(fallbacks_);
        co_return co_await do_parallel_exchange(fallbacks_, request, info, Millis(2 * stats.max_mean_ms), true);
    }
    if (last.has_value()) {
        co_return std::move(*last);
    }
    // Reached when there was no main upstream to ask and the fallbacks did not apply.
    co_return nobody_asked();
}

// Starts one task per upstream. Without `wait_all` the first response wins and slower tasks run
// on, still feeding their round-trip samples; with it every task is awaited and the best result is
// chosen.
coro::Task<UpstreamExchangeResult> DnsForwarder::do_parallel_exchange(const std::vector<UpstreamPtr>& upstreams,
                                                                      const ldns_pkt* request,
                                                                      const DnsMessageInfo* info, Millis penalty,
                                                                      bool wait_all) {
    std::weak_ptr<bool> alive = alive_;
    if (upstreams.empty()) {
        co_return nobody_asked();
    }
    // `info` points into the caller's memory, which a losing task may outlive, so each task
    // receives its own copy.
    std::optional<DnsMessageInfo> info_copy;
    if (info != nullptr) {
        info_copy = *info;
    }
    // Every task holds the shared copy: tasks of a first-success race outlive this frame.
    std::shared_ptr<const ldns_pkt> shared{ldns_pkt_clone(request), &ldns_pkt_free};
    // Not needed with `wait_all`, where the errors come back among the results.
    std::shared_ptr<LastError> last_error = wait_all ? nullptr : std::make_shared<LastError>();
    std::vector<coro::Task<UpstreamExchangeResult>> tasks;
    tasks.reserve(upstreams.size());
    for (const UpstreamPtr& upstream : upstreams) {
        tasks.push_back(exchange_holding(this, alive, upstream, shared, info_copy, penalty, last_error));
    }
    if (!wait_all) {
        // Errors are rejected; the last one to arrive is kept for when nothing succeeds.
        std::optional<UpstreamExchangeResult> winner =
            co_await parallel::any_of_cond<UpstreamExchangeResult>(std::move(tasks), &has_response);
        if (alive.expired()) {
            co_return shutting_down();
        }
        if (winner.has_value()) {
            co_return std::move(*winner);
        }
        std::scoped_lock lock(last_error->mutex);
        if (last_error->result.has_value()) {
            co_return std::move(*last_error->result);
        }
        co_return nobody_asked();
    }
    std::vector<parallel::Ended<UpstreamExchangeResult>> ended = co_await parallel::all_of(std::move(tasks));
    if (alive.expired()) {
        co_return shutting_down();
    }
    // `ended` has at least one element, since an empty upstream list returned early. std::sort
    // does not preserve the order of ties, so either of two equal results may be returned.
    std::sort(ended.begin(), ended.end(),
              [](const auto& a, const auto& b) { return better_result(a.result, b.result); });
    co_return std::move(ended.front().result);
}

// One exchange with one upstream, with its time recorded as a sample. `upstream` is held by value
// so that it survives both suspensions.
coro::Task<UpstreamExchangeResult> DnsForwarder::do_upstream_exchange(UpstreamPtr upstream, const ldns_pkt* request,
                                                                      const DnsMessageInfo* info, Millis penalty) {
    std::weak_ptr<bool> alive = alive_;
    uint16_t id = ldns_pkt_id(request);
    int32_t upstream_id = upstream->options().id;
    tracelog(log_, "[{}] Upstream [{}] ({}) exchange starting", id, upstream_id, upstream_address(upstream.get()));
    auto start = std::chrono::steady_clock::now();
    Upstream::ExchangeResult result = co_await upstream->exchange(request, info);
    if (alive.expired()) {
        co_return shutting_down();
    }
    tracelog(log_, "[{}] Upstream [{}] ({}) exchange done", id, upstream_id, upstream_address(upstream.get()));
    // Only connection-level failures earn a second attempt; a timeout is not repeated, as that
    // would double the wait.
    if (result.has_error() &&
        (result.error()->code() == DE_CONNECTION_ERROR || result.error()->code() == DE_CURL_ERROR)) {
        tracelog(log_, "[{}] Upstream [{}] ({}) exchange retry starting", id, upstream_id,
                 upstream_address(upstream.get()));
        // Restarted so that the sample covers the second attempt alone.
        start = std::chrono::steady_clock::now();
        result = co_await upstream->exchange(request, info);
        if (alive.expired()) {
            co_return shutting_down();
        }
        tracelog(log_, "[{}] Upstream [{}] ({}) exchange retry done", id, upstream_id,
                 upstream_address(upstream.get()));
    }
    if (result.has_error()) {
        if (result.error()->code() == DE_TIMED_OUT) {
            dbglog(log_, "[{}] Upstream [{}] ({}) exchange timed out", id, upstream_id,
                   upstream_address(upstream.get()));
        }
        check_local_network_permission(*upstream, result.error());
    }
    int64_t elapsed = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start).count();
    if (result.has_error()) {
        // A quick failure must not look like a fast upstream: failing after 5 ms with a penalty of
        // 100 is recorded as 105.
        elapsed += penalty.count();
    }
    std::optional<RttSamples>& rtt = upstream->rtt();
    // The first finished exchange, successful or not, creates the sample set.
    if (!rtt.has_value()) {
        rtt.emplace();
    }
    rtt->add(elapsed);
    co_return UpstreamExchangeResult{std::move(result), upstream.get()};
}

// Runs with no client waiting, so it takes the request and the name by value: its frame must own
// what it lends to `do_upstreams_exchange`.
coro::Task<void> DnsForwarder::optimistic_cache_background_resolve(ldns_pkt_ptr request, std::string name) {
    uint16_t id = ldns_pkt_id(request.get());
    dbglog(log_, "[{}] Starting async upstream exchange for {}", id, name);
    std::weak_ptr<bool> alive = alive_;
    UpstreamExchangeResult result = co_await do_upstreams_exchange(name, request.get(), false, nullptr);
    if (alive.expired()) {
        co_return;
    }
    if (result.result.has_error()) {
        dbglog(log_, "[{}] Async upstream exchange failed, removing entry from cache: {}", id,
               result.result.error()->str());
        // Without this the expired entry could go on being served; the next query for it has to
        // ask an upstream.
        response_cache_.lru().erase(ResponseCache::make_key(request.get()));
    } else {
        log_packet(result.result.value().get(), "Async upstream exchange result", nullptr);
        std::optional<int32_t> upstream_id;
        if (result.upstream != nullptr) {
            upstream_id = result.upstream->options().id;
        }
        response_cache_.put(request.get(), result.result.value().get(), upstream_id);
    }
    // Reported after the cache has changed, and after a failed refresh as well.
    if (events_ != nullptr && events_->on_cache_refreshed) {
        events_->on_cache_refreshed(name);
    }
}

}  // namespace hc::dns
