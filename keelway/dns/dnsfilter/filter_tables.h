// The compact tables of one loaded filter list: open-addressing tables keyed by
// 32-bit name hashes that hold 32-bit line positions, the CIDR map and the rules
// that need a scan. No rule text is kept: candidates are read again from the list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keelway/common/cidr_range.h"
#include "keelway/common/regex.h"

namespace hc::dns::dnsfilter {

// Table memory comes from these calls, whose failure is reported per entry. A test
// may install a hook that decides, per request, to fail it.
using AllocationFailureHook = bool (*)(size_t bytes);
void set_allocation_failure_hook(AllocationFailureHook hook);
void* table_malloc(size_t bytes);
void* table_realloc(void* ptr, size_t bytes);
void table_free(void* ptr);

// A growable list of positions in one allocation; appending reports failure.
class PositionList {
public:
    // A list with room for `capacity` entries, or null.
    static PositionList* create(uint32_t capacity);
    static void destroy(PositionList* list);
    // False when the list could not grow; `list` stays valid either way.
    static bool append(PositionList*& list, uint32_t position);

    uint32_t size() const { return size_; }
    const uint32_t* begin() const { return items(); }
    const uint32_t* end() const { return items() + size_; }
    uint32_t operator[](uint32_t i) const { return items()[i]; }
    std::vector<uint32_t> to_vector() const { return {begin(), end()}; }

private:
    PositionList() = default;
    // The entries follow the header in the same allocation.
    uint32_t* items() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* items() const { return reinterpret_cast<const uint32_t*>(this + 1); }

    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

// Open addressing over 32-bit keys with triangular probing: the bucket count is 0
// or a power of two (at least 4), two flag bits per bucket (empty, deleted) and a
// load limit of 0.77. V must be trivially copyable; an owning table frees the lists
// it holds through `Owner`.
template <typename V>
class HashTable {
public:
    enum InsertResult { INSERT_FAILED, INSERT_NEW, INSERT_PRESENT };
    static constexpr uint32_t kNone = UINT32_MAX;

    HashTable() = default;
    ~HashTable() { release(); }
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;
    HashTable(HashTable&& other) noexcept { take(other); }
    HashTable& operator=(HashTable&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }

    uint32_t bucket_count() const { return n_buckets_; }
    uint32_t size() const { return size_; }
    uint32_t occupied() const { return occupied_; }
    uint32_t limit() const { return limit_; }

    // The bucket holding `key`, or kNone.
    uint32_t find(uint32_t key) const {
        if (n_buckets_ == 0) {
            return kNone;
        }
        uint32_t mask = n_buckets_ - 1;
        uint32_t first = key & mask;
        uint32_t i = first;
        uint32_t step = 0;
        do {
            if (is_empty(i)) {
                return kNone;
            }
            if (!is_deleted(i) && keys_[i] == key) {
                return i;
            }
            i = next_bucket(i, ++step, mask);
        } while (i != first);
        return kNone;
    }

    // Puts `key` in; `bucket` gets its bucket unless the insertion failed.
    InsertResult insert(uint32_t key, uint32_t& bucket) {
        if (occupied_ >= limit_) {
            uint32_t request = n_buckets_ > 2 * size_ ? n_buckets_ - 1 : n_buckets_ + 1;
            if (!rebuild(request)) {
                return INSERT_FAILED;
            }
        }
        uint32_t mask = n_buckets_ - 1;
        uint32_t first = key & mask;
        uint32_t i = first;
        uint32_t step = 0;
        uint32_t site = kNone;
        bool ended_at_empty = false;
        do {
            if (is_empty(i)) {
                ended_at_empty = true;
                break;
            }
            if (is_deleted(i)) {
                site = i;
            } else if (keys_[i] == key) {
                bucket = i;
                return INSERT_PRESENT;
            }
            i = next_bucket(i, ++step, mask);
        } while (i != first);
        if (site != kNone) {
            i = site;
            ++size_;
        } else if (ended_at_empty) {
            ++size_;
            ++occupied_;
        } else {
            return INSERT_FAILED;
        }
        set_live(i);
        keys_[i] = key;
        bucket = i;
        return INSERT_NEW;
    }

    void erase(uint32_t bucket) {
        set_deleted(bucket);
        --size_;
    }

    uint32_t key_at(uint32_t bucket) const { return keys_[bucket]; }
    V& value_at(uint32_t bucket) { return values_[bucket]; }
    const V& value_at(uint32_t bucket) const { return values_[bucket]; }
    bool is_live(uint32_t bucket) const { return !is_empty(bucket) && !is_deleted(bucket); }

    // Re-places every live key for `requested` buckets (rounded up to a power of two,
    // at least 4), dropping deleted marks. Nothing happens when the live keys would
    // not fit under the new limit; false when memory could not be had.
    bool rebuild(uint32_t requested) {
        uint32_t count = 4;
        while (count < requested) {
            if (count > (UINT32_MAX >> 1)) {
                return false;
            }
            count <<= 1;
        }
        uint32_t new_limit = limit_for(count);
        if (size_ >= new_limit) {
            return true;
        }
        auto* flags = static_cast<uint32_t*>(table_malloc(flag_words(count) * sizeof(uint32_t)));
        auto* keys = static_cast<uint32_t*>(table_malloc(size_t(count) * sizeof(uint32_t)));
        auto* values = static_cast<V*>(table_malloc(size_t(count) * sizeof(V)));
        if (flags == nullptr || keys == nullptr || values == nullptr) {
            table_free(flags);
            table_free(keys);
            table_free(values);
            return false;
        }
        for (size_t w = 0; w < flag_words(count); ++w) {
            flags[w] = 0xaaaaaaaaU;  // every bucket empty
        }
        uint32_t mask = count - 1;
        for (uint32_t b = 0; b < n_buckets_; ++b) {
            if (!is_live(b)) {
                continue;
            }
            uint32_t i = keys_[b] & mask;
            uint32_t step = 0;
            while (!flag_empty(flags, i)) {
                i = next_bucket(i, ++step, mask);
            }
            flags[i >> 4] &= ~(3U << ((i & 15U) << 1));
            keys[i] = keys_[b];
            values[i] = values_[b];
        }
        table_free(flags_);
        table_free(keys_);
        table_free(values_);
        flags_ = flags;
        keys_ = keys;
        values_ = values;
        n_buckets_ = count;
        occupied_ = size_;
        limit_ = new_limit;
        return true;
    }

    // Calls f(key, value) for every live key.
    template <typename F>
    void for_each(F&& f) const {
        for (uint32_t b = 0; b < n_buckets_; ++b) {
            if (is_live(b)) {
                f(keys_[b], values_[b]);
            }
        }
    }

    // Heap bytes the arrays take.
    size_t heap_bytes() const {
        return n_buckets_ == 0 ? 0 : flag_words(n_buckets_) * sizeof(uint32_t) + size_t(n_buckets_) * (4 + sizeof(V));
    }

    static uint32_t limit_for(uint32_t count) { return uint32_t(double(count) * 0.77 + 0.5); }
    // The probe after bucket i at the given step (1, 2, ...): triangular steps visit
    // every bucket of a power-of-two table before coming back to the first.
    static uint32_t next_bucket(uint32_t i, uint32_t step, uint32_t mask) { return (i + step) & mask; }

private:
    static size_t flag_words(uint32_t count) { return (size_t(count) + 15) / 16; }
    static bool flag_empty(const uint32_t* flags, uint32_t i) { return (flags[i >> 4] >> ((i & 15U) << 1)) & 2U; }
    bool is_empty(uint32_t i) const { return flag_empty(flags_, i); }
    bool is_deleted(uint32_t i) const { return (flags_[i >> 4] >> ((i & 15U) << 1)) & 1U; }
    void set_live(uint32_t i) { flags_[i >> 4] &= ~(3U << ((i & 15U) << 1)); }
    void set_deleted(uint32_t i) { flags_[i >> 4] |= 1U << ((i & 15U) << 1); }

    void release() {
        if constexpr (std::is_pointer_v<V>) {
            for_each([](uint32_t, V list) { PositionList::destroy(list); });
        }
        table_free(flags_);
        table_free(keys_);
        table_free(values_);
        flags_ = nullptr;
        keys_ = nullptr;
        values_ = nullptr;
        n_buckets_ = size_ = occupied_ = limit_ = 0;
    }
    void take(HashTable& other) {
        flags_ = other.flags_;
        keys_ = other.keys_;
        values_ = other.values_;
        n_buckets_ = other.n_buckets_;
        size_ = other.size_;
        occupied_ = other.occupied_;
        limit_ = other.limit_;
        other.flags_ = nullptr;
        other.keys_ = nullptr;
        other.values_ = nullptr;
        other.n_buckets_ = other.size_ = other.occupied_ = other.limit_ = 0;
    }

    uint32_t* flags_ = nullptr;
    uint32_t* keys_ = nullptr;
    V* values_ = nullptr;
    uint32_t n_buckets_ = 0;
    uint32_t size_ = 0;
    uint32_t occupied_ = 0;
    uint32_t limit_ = 0;
};

// A rule that needs a scan: its lowercased pieces and, unless it is a plain
// shortcut rule, its compiled caseless expression.
struct Leftover {
    std::vector<std::string> pieces;
    std::optional<Regex> regex;
    uint32_t position = 0;
};

// Which leftovers a host may match, found by a literal each of them cannot match
// without: the leftover is filed under the first three or four bytes of each of its
// texts, and a host is looked up by every run of three and four bytes it has. Keys
// are the bytes themselves, so a leftover whose text occurs is always found; a key
// met by chance only costs a test that fails. Leftovers without such a text are
// tried on every host.
class LeftoverIndex {
public:
    static constexpr size_t kMinLiteral = 3;
    static constexpr size_t kMaxLiterals = 8;

    // Files leftover `leftover` under lowercased texts, any of which it needs; with
    // no text, or one shorter than kMinLiteral, it is tried on every host.
    void add(uint32_t leftover, const std::vector<std::string>& literals);
    // Builds the lookup table from what was added.
    void finish();
    // The leftovers that `host` (lowercased) may match, ascending and without repeats.
    void candidates(std::string_view host, std::vector<uint32_t>& out) const;

    size_t always_count() const { return always_.size(); }
    size_t filed_count() const { return filed_count_; }
    size_t heap_bytes() const;

private:
    struct Slot {
        uint32_t key = 0;
        uint32_t begin = 0;  // range in `members_`; empty when unused
        uint32_t end = 0;
    };
    std::vector<std::pair<uint32_t, uint32_t>> pending_;  // (key, leftover) until finish()
    std::vector<Slot> slots_;
    // One bit per first two bytes of a key, folded to 4096 bits so that the map stays
    // in cache: most runs of a name need no probe.
    std::array<uint64_t, 64> starts_{};
    std::vector<uint32_t> members_;
    std::vector<uint32_t> always_;
    uint32_t shift_ = 32;
    bool has_short_keys_ = false;
    bool has_long_keys_ = false;
    size_t filed_count_ = 0;
};

struct FilterTables {
    FilterTables() = default;
    FilterTables(const FilterTables&) = delete;
    FilterTables& operator=(const FilterTables&) = delete;
    ~FilterTables();

    std::string log_name;
    HashTable<uint32_t> unique_domains;
    HashTable<PositionList*> non_unique_domains;
    HashTable<PositionList*> shortcuts;
    std::map<CidrRange, uint32_t> cidrs;
    std::vector<Leftover> leftovers;
    LeftoverIndex leftover_index;
    // One bit per 16 high bits of a shortcut key, set for every key in `shortcuts`:
    // a clear bit saves the probe of the table.
    std::vector<uint64_t> shortcut_filter;
    HashTable<uint32_t> badfilters;
    uint64_t memory_usage = 0;
    // The descriptor the list file was read from, kept open for the candidates' positioned
    // reads by every matching thread (an open and a close per request cost more than the
    // read); -1 for a list in memory. Closed with the tables, when the list is reloaded.
    int fd = -1;
};

}  // namespace hc::dns::dnsfilter
