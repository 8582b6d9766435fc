/*
 * Holds the loaded lists and matches queries against them from several threads. Creation loads the
 * lists in order, each against what the earlier ones left of the memory budget. A match runs under
 * a shared lock, lets go of it only to reload changed lists under the exclusive one, and gathers
 * its results in one context, which also serves a second pass for a reverse name. Reducing the
 * matched rules to the deciding ones is a separate step without engine or lock; its pointers refer
 * to the vector it was given.
 */
#include "keelway/dns/dnsfilter/engine.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "keelway/dns/dnsfilter/rule_parser.h"
#include "keelway/dns/dnsfilter/rule_pattern.h"

namespace hc::dns::dnsfilter {

// The errors of loading name the step "init" itself, as their readers know it.
#define init_error(code_, message_) ::hc::detail::make_error_at("init", __LINE__, code_, message_)

// A thread draws its slot number once and uses it for every mutex of this class. The 17th thread
// gets 16 % 16 = 0 and shares slot 0 with the first, which costs some speed but not correctness.
std::shared_mutex& SlottedSharedMutex::reader_slot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slots_[slot].mutex;
}

// Holding every slot shuts out readers on any of them. The fixed ascending order keeps two writers
// from each holding a slot the other waits for.
void SlottedSharedMutex::lock() {
    for (Slot& s : slots_) {
        s.mutex.lock();
    }
}

void SlottedSharedMutex::unlock() {
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
        it->mutex.unlock();
    }
}

Engine::CreateResult Engine::create(const DnsFilter::EngineParams& params) {
    auto* engine = new Engine;
    auto [ok, error] = engine->init(params);
    if (!ok) {
        destroy(engine);
        return {nullptr, std::move(error)};
    }
    return {engine, std::move(error)};
}

void Engine::destroy(Engine* engine) {
    delete engine;
}

std::pair<bool, Error<DnsProxyInitError>> Engine::init(const DnsFilter::EngineParams& params) {
    remaining_ = params.mem_limit;
    // The budget can run down to 0, so having no limit needs a flag of its own.
    limited_ = params.mem_limit != 0;
    filters_.reserve(params.filters.size());
    Error<DnsProxyInitError> warning;
    std::set<int32_t> seen;
    for (const DnsFilter::FilterParams& p : params.filters) {
        Filter filter;
        LoadResult result = filter.load(p, remaining_.load(), limited_);
        saturating_subtract(remaining_, result.used);
        if (result.status == LS_ERROR) {
            filters_.clear();
            return {false, init_error(PROXY_INIT_FILTER_LOAD_ERROR, fmt::format("{}", p.id))};
        }
        if (result.status == LS_MEM_LIMIT_REACHED) {
            // The list that reached the budget and every later one stay out.
            warning = init_error(PROXY_INIT_MEM_LIMIT_REACHED, fmt::format("{}", p.id));
            break;
        }
        filters_.push_back(std::move(filter));
        infolog(log_, "Filter {} added successfully", p.id);
        // A repeated id only earns a warning: the list has already been added. A later warning
        // replaces an earlier one.
        if (!seen.insert(p.id).second) {
            warning = init_error(PROXY_INIT_NON_UNIQUE_FILTER_ID, fmt::format("{}, {}", p.id, p.data));
        }
    }
    filters_.shrink_to_fit();
    if (warning != nullptr) {
        warnlog(log_, "Filters loaded with warnings: {}", warning->str());
    }
    return {true, std::move(warning)};
}

void Engine::inner_match_outdated(MatchContext& context, std::shared_lock<std::shared_mutex>& lock) {
    std::vector<size_t> outdated;
    for (size_t i = 0; i < filters_.size(); ++i) {
        if (!filters_[i].match(context)) {
            outdated.push_back(i);
        }
    }
    if (outdated.empty()) {
        return;
    }
    // A shared hold cannot be upgraded, and the exclusive lock also takes this thread's slot, so
    // keeping the hold would block the thread on itself.
    lock.unlock();
    {
        std::unique_lock exclusive{lock_};
        for (size_t i : outdated) {
            filters_[i].update(remaining_, limited_);
        }
    }
    lock.lock();
    // Only the reloaded lists run again, as the others have had their turn. A list that is
    // outdated once more is logged and not retried, so a file that keeps changing cannot hold up a
    // request.
    for (size_t i : outdated) {
        if (!filters_[i].match(context)) {
            warnlog(log_, "Filter {} outdated immediately after update", filters_[i].id);
        }
    }
}

std::vector<DnsFilter::Rule> Engine::match(Engine* engine, MatchQuery query) {
    tracelog(engine->log_, "Matching {}", query.domain);
    MatchContext context{query};
    // One shared hold for the whole request, on this thread's slot.
    std::shared_lock lock{engine->lock_.reader_slot()};
    engine->inner_match_outdated(context, lock);
    if (!context.reverse_name.empty()) {
        context.switch_to_reverse_name();
        engine->inner_match_outdated(context, lock);
    }
    // Runs when both passes are done, and over every list, since a badfilter line may cancel a
    // rule from another list.
    for (const Filter& filter : engine->filters_) {
        filter.match_badfilter(context);
    }
    lock.unlock();
    tracelog(engine->log_, "Matched {} rules", context.matched.size());
    return std::move(context.matched);
}

namespace {

// Gives 3 for an important exception, 2 for important, 1 for an exception and 0 for the rest,
// hosts lines included; odd therefore means exception.
int rank(const DnsFilter::Rule& rule) {
    const PatternContent* content = pattern_content(rule);
    if (content == nullptr) {
        return 0;
    }
    return ((content->props & RP_IMPORTANT) ? 2 : 0) + ((content->props & RP_EXCEPTION) ? 1 : 0);
}

bool is_hosts(const DnsFilter::Rule& rule) {
    return std::holds_alternative<HostsContent>(rule.content);
}

bool comes_before(const DnsFilter::Rule* a, const DnsFilter::Rule* b) {
    int ra = rank(*a);
    int rb = rank(*b);
    return ra > rb || (ra == rb && is_hosts(*a) && !is_hosts(*b));
}

}  // namespace

}  // namespace hc::dns::dnsfilter

namespace hc::dns {

using dnsfilter::Engine;

std::pair<DnsFilter::Handle, Error<DnsProxyInitError>> DnsFilter::create(const EngineParams& params) {
    return Engine::create(params);
}

void DnsFilter::destroy(Handle engine) {
    Engine::destroy(engine);
}

std::vector<DnsFilter::Rule> DnsFilter::match(Handle engine, dnsfilter::MatchQuery query) {
    return Engine::match(engine, query);
}

bool DnsFilter::has_lists(Handle engine) {
    // The lists are set once, before the engine is shared; a reload changes one in place.
    return engine != nullptr && !engine->filters().empty();
}

DnsFilter::EffectiveRules DnsFilter::select_effective_rules(const std::vector<Rule>& rules) {
    // Gathered in a pass of its own because a badfilter rule may come after the one it cancels.
    // Cancelling compares the text alone, not the list's id.
    std::vector<std::string> cancelled;
    for (const Rule& rule : rules) {
        const dnsfilter::PatternContent* content = dnsfilter::pattern_content(rule);
        if (content != nullptr && (content->props & dnsfilter::RP_BADFILTER)) {
            cancelled.push_back(dnsfilter::badfilter_target_text(rule));
        }
    }
    EffectiveRules out;
    for (const Rule& rule : rules) {
        const dnsfilter::PatternContent* content = dnsfilter::pattern_content(rule);
        if (content != nullptr && (content->props & dnsfilter::RP_BADFILTER)) {
            continue;
        }
        if (std::find(cancelled.begin(), cancelled.end(), rule.text) != cancelled.end()) {
            continue;
        }
        if (content != nullptr && (content->props & dnsfilter::RP_DNSREWRITE)) {
            out.rewrite_rules.push_back(&rule);
        } else {
            out.rules.push_back(&rule);
        }
    }
    // Stable: equal rules keep their input order, so a result is reproducible.
    std::stable_sort(out.rules.begin(), out.rules.end(), &dnsfilter::comes_before);
    if (!out.rules.empty()) {
        const Rule* first = out.rules.front();
        // Hosts lines and exceptions stay as a group of equals, so two hosts lines for one name
        // both survive; otherwise one rule decides. Ranks 1, 1, 0 keep the first two, ranks 2, 1,
        // 0 only the first.
        if (dnsfilter::is_hosts(*first) || dnsfilter::rank(*first) % 2 == 1) {
            auto end = std::find_if(out.rules.begin(), out.rules.end(), [&](const Rule* r) {
                return dnsfilter::rank(*r) != dnsfilter::rank(*first) ||
                       dnsfilter::is_hosts(*r) != dnsfilter::is_hosts(*first);
            });
            out.rules.erase(end, out.rules.end());
        } else {
            out.rules.resize(1);
        }
    }
    return out;
}

}  // namespace hc::dns
