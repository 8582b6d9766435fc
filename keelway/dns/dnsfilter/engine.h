// The filter engine: the loaded lists of one DNS filter under one memory budget,
// matched by any number of threads at once; a list whose file changed is reloaded by
// the request that notices it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/dns/dnsfilter/dnsfilter.h"
#include "keelway/dns/dnsfilter/filter.h"

namespace hc::dns::dnsfilter {

// A shared mutex split into slots, each on cache lines of its own: a reader locks
// the shared side of its thread's slot only, so readers on different threads never
// write the same line; a writer locks every slot, in order.
class SlottedSharedMutex {
public:
    static constexpr size_t kSlots = 16;

    std::shared_mutex& reader_slot();
    void lock();
    void unlock();

private:
    // 128: the prefetcher pulls cache lines in pairs.
    struct alignas(128) Slot {
        std::shared_mutex mutex;
    };
    std::array<Slot, kSlots> slots_;
};

class Engine {
public:
    using CreateResult = std::pair<Engine*, Error<DnsProxyInitError>>;

    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    Engine(Engine&&) = delete;
    Engine& operator=(Engine&&) = delete;
    ~Engine() = default;

    // The engine, or none with the error; a success may carry a warning.
    static CreateResult create(const DnsFilter::EngineParams& params);
    static void destroy(Engine* engine);
    static std::vector<DnsFilter::Rule> match(Engine* engine, MatchQuery query);

    // Loads every list; runs before the engine is shared.
    std::pair<bool, Error<DnsProxyInitError>> init(const DnsFilter::EngineParams& params);

    const std::vector<Filter>& filters() const { return filters_; }
    uint64_t remaining() const { return remaining_.load(); }

private:
    // Runs with `lock` held and returns with it held; it is let go only to reload
    // a list whose file changed.
    void inner_match_outdated(MatchContext& context, std::shared_lock<std::shared_mutex>& lock);

    std::atomic<uint64_t> remaining_{0};
    bool limited_ = false;
    Logger log_{"dnsfilter"};
    std::vector<Filter> filters_;
    SlottedSharedMutex lock_;
};

}  // namespace hc::dns::dnsfilter
