/*
 * Provides the storage behind a loaded list: raw allocation with a failure hook, growable lists of
 * line positions, and an index that narrows down which leftovers a host can match. The index is
 * built in two phases: `add` collects keys taken from the literals, then `finish` turns them into
 * an open-addressing hash table. `candidates` scans a host's byte runs against that table and
 * merges in the leftovers that could not be indexed. Its answer is only a preselection, which the
 * caller still has to confirm.
 */
#include "keelway/dns/dnsfilter/filter_tables.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "keelway/common/file.h"

namespace hc::dns::dnsfilter {

// The tables own the descriptor, so it must stay open as long as lines are read through them.
FilterTables::~FilterTables() {
    file::close(fd);
}

namespace {
std::atomic<AllocationFailureHook> g_failure_hook{nullptr};

// When a hook is set and returns true, the allocation reports failure as if memory had run out.
bool should_fail(size_t bytes) {
    AllocationFailureHook hook = g_failure_hook.load(std::memory_order_relaxed);
    return hook != nullptr && hook(bytes);
}
}  // namespace

void set_allocation_failure_hook(AllocationFailureHook hook) {
    g_failure_hook.store(hook);
}

void* table_malloc(size_t bytes) {
    return should_fail(bytes) ? nullptr : std::malloc(bytes);  // NOLINT(cppcoreguidelines-no-malloc)
}

// On a null result the old block is untouched and still belongs to the caller, whether the hook or
// `realloc` refused.
void* table_realloc(void* ptr, size_t bytes) {
    return should_fail(bytes) ? nullptr : std::realloc(ptr, bytes);  // NOLINT(cppcoreguidelines-no-malloc)
}

void table_free(void* ptr) {
    std::free(ptr);  // NOLINT(cppcoreguidelines-no-malloc)
}

// Header and items share one block. A capacity of 0 is raised to 1, since `append` grows by
// doubling and 0 would stay 0. Returns null if the allocation fails.
PositionList* PositionList::create(uint32_t capacity) {
    capacity = capacity == 0 ? 1 : capacity;
    void* memory = table_malloc(sizeof(PositionList) + size_t(capacity) * sizeof(uint32_t));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* list = new (memory) PositionList();
    list->capacity_ = capacity;
    return list;
}

void PositionList::destroy(PositionList* list) {
    table_free(list);
}

// Growing may move the block, so `list` is updated through the reference and other copies of the
// pointer become stale. On false the list is unchanged and still usable.
bool PositionList::append(PositionList*& list, uint32_t position) {
    if (list->size_ == list->capacity_) {
        // Above 2147483647 doubling would wrap around in 32 bits.
        if (list->capacity_ > (UINT32_MAX >> 1)) {
            return false;
        }
        uint32_t capacity = list->capacity_ * 2;
        void* memory = table_realloc(list, sizeof(PositionList) + size_t(capacity) * sizeof(uint32_t));
        if (memory == nullptr) {
            return false;
        }
        list = static_cast<PositionList*>(memory);
        list->capacity_ = capacity;
    }
    list->items()[list->size_++] = position;
    return true;
}

namespace {

// The bytes of a run of three or four, as they lie in memory.
uint32_t gram_key(const char* bytes, size_t length) {
    // Zeroed first, so a run of three always has the same fourth byte and equal runs give equal
    // keys.
    uint32_t key = 0;
    if (length == 3) {
        std::memcpy(&key, bytes, 3);
    } else {
        std::memcpy(&key, bytes, 4);
    }
    return key;
}

constexpr uint32_t kGramMultiplier = 0x9E3779B1U;

// The bit of a key's first two bytes in the 4096-bit start map.
uint32_t start_bit(uint32_t key) {
    // The shift by 20 keeps the top 12 bits of the 32-bit product, a value from 0 to 4095.
    return ((key & 0xFFFFU) * kGramMultiplier) >> 20;
}

}  // namespace

// The literals are alternatives: a host containing the start of any one makes the leftover a
// candidate. Leftovers with no literals, too many or too short a one go to `always_`. Add them in
// ascending order, because `always_` is not sorted later and `candidates` merges it as a sorted
// list.
void LeftoverIndex::add(uint32_t leftover, const std::vector<std::string>& literals) {
    bool usable = !literals.empty() && literals.size() <= kMaxLiterals &&
                  std::all_of(literals.begin(), literals.end(),
                              [](const std::string& text) { return text.size() >= kMinLiteral; });
    if (!usable) {
        always_.push_back(leftover);
        return;
    }
    for (const std::string& text : literals) {
        // Only the first three or four bytes become the key, so the rest of the literal is not
        // checked here.
        size_t length = std::min<size_t>(text.size(), 4);
        (length == 3 ? has_short_keys_ : has_long_keys_) = true;
        pending_.emplace_back(gram_key(text.data(), length), leftover);
    }
    ++filed_count_;
}

// Must run after the last `add` and before `candidates`, which sees indexed leftovers only through
// the slots built here.
void LeftoverIndex::finish() {
    // Sorting puts equal keys side by side, so each key's leftovers form one range in `members_`.
    std::sort(pending_.begin(), pending_.end());
    pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
    size_t keys = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
        keys += (i == 0 || pending_[i].first != pending_[i - 1].first) ? 1 : 0;
    }
    slots_.clear();
    members_.clear();
    starts_.fill(0);
    if (keys != 0) {
        uint32_t bits = 2;
        // At least twice as many slots as keys: 5 keys need 10, giving 16 slots and a shift of 28.
        // The free slots guarantee that every probe ends.
        while ((size_t(1) << bits) < 2 * keys) {
            ++bits;
        }
        shift_ = 32 - bits;
        slots_.assign(size_t(1) << bits, Slot{});
        members_.reserve(pending_.size());
        starts_.fill(0);
        for (const auto& [key, leftover] : pending_) {
            starts_[start_bit(key) >> 6] |= uint64_t(1) << (start_bit(key) & 63U);
        }
        uint32_t mask = uint32_t(slots_.size() - 1);
        for (size_t i = 0; i < pending_.size();) {
            uint32_t key = pending_[i].first;
            uint32_t at = (key * kGramMultiplier) >> shift_;
            // An empty range marks a free slot; a filled one always has at least one member.
            while (slots_[at].begin != slots_[at].end) {
                at = (at + 1) & mask;
            }
            Slot& slot = slots_[at];
            slot.key = key;
            slot.begin = uint32_t(members_.size());
            for (; i < pending_.size() && pending_[i].first == key; ++i) {
                members_.push_back(pending_[i].second);
            }
            slot.end = uint32_t(members_.size());
        }
    }
    pending_.clear();
    pending_.shrink_to_fit();
    always_.shrink_to_fit();
}

void LeftoverIndex::candidates(std::string_view host, std::vector<uint32_t>& out) const {
    out.clear();
    if (!slots_.empty()) {
        uint32_t mask = uint32_t(slots_.size() - 1);
        // Starts at the same slot as `finish` and steps the same way, so reaching a free slot
        // proves the key absent.
        auto probe = [&](uint32_t key) {
            for (uint32_t at = (key * kGramMultiplier) >> shift_;; at = (at + 1) & mask) {
                const Slot& slot = slots_[at];
                if (slot.begin == slot.end) {
                    return;
                }
                if (slot.key == key) {
                    out.insert(out.end(), members_.begin() + slot.begin, members_.begin() + slot.end);
                    return;
                }
            }
        };
        // The length is passed as a type, so each scan is compiled for its own fixed run length.
        auto scan = [&](auto length) {
            for (size_t i = 0; i + length <= host.size(); ++i) {
                uint32_t key = gram_key(host.data() + i, length);
                uint32_t bit = start_bit(key);
                // The start map rejects most absent runs without touching the slots; a false hit
                // costs one probe.
                if ((starts_[bit >> 6] >> (bit & 63U)) & 1U) {
                    probe(key);
                }
            }
        };
        if (has_short_keys_) {
            scan(std::integral_constant<size_t, 3>{});
        }
        if (has_long_keys_) {
            scan(std::integral_constant<size_t, 4>{});
        }
        // A leftover can be hit through several runs, and callers expect ascending indexes without
        // repeats.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    if (always_.empty()) {
        return;
    }
    if (out.empty()) {
        out.assign(always_.begin(), always_.end());
        return;
    }
    thread_local std::vector<uint32_t> merged;
    merged.clear();
    // Both inputs are ascending, so the union keeps list order.
    std::set_union(out.begin(), out.end(), always_.begin(), always_.end(), std::back_inserter(merged));
    out.swap(merged);
}

size_t LeftoverIndex::heap_bytes() const {
    return slots_.capacity() * sizeof(Slot) + members_.capacity() * sizeof(uint32_t) + sizeof(starts_) +
           always_.capacity() * sizeof(uint32_t) + pending_.capacity() * sizeof(pending_[0]);
}

}  // namespace hc::dns::dnsfilter
