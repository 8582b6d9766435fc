// Bounded least-recently-used maps. Every operation of LruCache holds the cache's own
// mutex for its whole run, the lookup included. A pointer that `get` returns stays valid
// only while no other call changes the cache: owners that share one cache between
// threads read values through `visit`, which runs under the mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace hc {

template <typename K, typename V>
class LruCache {
public:
    using Entry = std::pair<const K, V>;

    explicit LruCache(size_t capacity = 0) { set_capacity(capacity); }
    virtual ~LruCache() = default;
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    // True when the key was new, false when an existing value was replaced (or, with
    // capacity 0, when nothing could be stored).
    virtual bool put(K key, V value) {
        std::scoped_lock lock(mutex_);
        auto found = map_.find(key);
        if (found != map_.end()) {
            list_.splice(list_.begin(), list_, found->second);
            found->second->second = std::move(value);
            return false;
        }
        if (capacity_ == 0) {
            return false;  // a cache that may hold nothing stores nothing
        }
        if (list_.size() >= capacity_) {
            const K& victim = list_.back().first;
            on_evict(victim);
            map_.erase(victim);
            list_.pop_back();
        }
        list_.emplace_front(key, std::move(value));
        map_.emplace(std::move(key), list_.begin());
        return true;
    }

    virtual Entry* get(const K& key) {
        std::scoped_lock lock(mutex_);
        auto found = map_.find(key);
        if (found == map_.end()) {
            return nullptr;
        }
        if (found->second != list_.begin()) {
            list_.splice(list_.begin(), list_, found->second);
        }
        return &*found->second;
    }

    // As `get`, then `visitor(entry)` under the mutex; a visitor that returns true makes
    // the entry the least recently used one instead. False when the key is absent.
    template <typename Visitor>
    bool visit(const K& key, Visitor&& visitor) {
        std::scoped_lock lock(mutex_);
        auto found = map_.find(key);
        if (found == map_.end()) {
            return false;
        }
        if (visitor(*found->second)) {
            list_.splice(list_.end(), list_, found->second);
        } else if (found->second != list_.begin()) {
            list_.splice(list_.begin(), list_, found->second);
        }
        return true;
    }

    virtual void erase(const K& key) {
        std::scoped_lock lock(mutex_);
        auto found = map_.find(key);
        if (found == map_.end()) {
            return;
        }
        list_.erase(found->second);
        map_.erase(found);
    }

    virtual void clear() {
        std::scoped_lock lock(mutex_);
        list_.clear();
        map_.clear();
    }

    // Makes the entry the least recently used one (the next to be evicted) without removing
    // it; false when the key is absent.
    bool move_to_back(const K& key) {
        std::scoped_lock lock(mutex_);
        auto found = map_.find(key);
        if (found == map_.end()) {
            return false;
        }
        list_.splice(list_.end(), list_, found->second);
        return true;
    }

    // Called by put with the key of the entry it is about to evict.
    virtual void on_evict(const K&) {}

    // Evicts least recently used entries down to n (without on_evict) and keeps n.
    void set_capacity(size_t n) {
        std::scoped_lock lock(mutex_);
        while (list_.size() > n) {
            map_.erase(list_.back().first);
            list_.pop_back();
        }
        capacity_ = n;
    }
    size_t capacity() const {
        std::scoped_lock lock(mutex_);
        return capacity_;
    }
    size_t size() const {
        std::scoped_lock lock(mutex_);
        return list_.size();
    }

    // Most recently used first; stops when the visitor returns false.
    template <typename Visitor>
    void for_each(Visitor&& visitor) {
        std::scoped_lock lock(mutex_);
        for (auto& entry : list_) {
            if (!visitor(entry.first, entry.second)) {
                break;
            }
        }
    }

protected:
    size_t capacity_ = 0;
    mutable std::mutex mutex_;
    std::list<Entry> list_;
    std::unordered_map<K, typename std::list<Entry>::iterator> map_;
};

// An LRU cache whose entries also expire: each put and get re-arms an entry's deadline
// (now + its lifetime). Expired entries count toward the capacity until the sweep at
// the start of the next get, put or erase removes them.
template <typename K, typename V, typename Clock = std::chrono::steady_clock>
class LruTimeoutCache : public LruCache<K, V> {
    using Base = LruCache<K, V>;

public:
    using Entry = typename Base::Entry;
    using Duration = std::chrono::nanoseconds;

    LruTimeoutCache(size_t capacity, Duration default_lifetime, bool expiry = true)
        : Base(capacity), default_lifetime_(default_lifetime), expiry_(expiry) {}

    bool put(K key, V value) override { return put(std::move(key), std::move(value), default_lifetime_, false); }

    bool put(K key, V value, Duration lifetime, bool keep_longer) {
        if (expiry_) {
            remove_expired();
        }
        if (this->capacity_ == 0) {
            return false;
        }
        auto found = deadlines_by_key_.find(key);
        if (found != deadlines_by_key_.end()) {
            if (keep_longer) {
                lifetime = std::max(lifetime, found->second->lifetime);
            }
            deadlines_.erase(found->second);
            deadlines_by_key_.erase(found);
        }
        auto record = deadlines_.insert(Deadline{Clock::now() + lifetime, lifetime, key});
        deadlines_by_key_.emplace(key, record);
        return Base::put(std::move(key), std::move(value));
    }

    Entry* get(const K& key) override {
        if (expiry_) {
            remove_expired();
        }
        Entry* entry = Base::get(key);
        if (entry == nullptr) {
            return nullptr;
        }
        auto found = deadlines_by_key_.find(key);
        if (found != deadlines_by_key_.end()) {
            Duration lifetime = found->second->lifetime;
            deadlines_.erase(found->second);
            found->second = deadlines_.insert(Deadline{Clock::now() + lifetime, lifetime, key});
        }
        return entry;
    }

    void erase(const K& key) override {
        if (expiry_) {
            remove_expired();
        }
        forget_deadline(key);
        Base::erase(key);
    }

    void clear() override {
        deadlines_.clear();
        deadlines_by_key_.clear();
        Base::clear();
    }

    void on_evict(const K& key) override { forget_deadline(key); }

    void remove_expired() {
        auto now = Clock::now();
        for (auto it = deadlines_.begin(); it != deadlines_.end() && it->deadline < now;) {
            Base::erase(it->key);
            deadlines_by_key_.erase(it->key);
            it = deadlines_.erase(it);
        }
    }

private:
    struct Deadline {
        typename Clock::time_point deadline;
        Duration lifetime;
        K key;
        bool operator<(const Deadline& other) const { return deadline < other.deadline; }
    };

    void forget_deadline(const K& key) {
        auto found = deadlines_by_key_.find(key);
        if (found != deadlines_by_key_.end()) {
            deadlines_.erase(found->second);
            deadlines_by_key_.erase(found);
        }
    }

    Duration default_lifetime_;
    bool expiry_;
    std::multiset<Deadline> deadlines_;
    std::unordered_map<K, typename std::multiset<Deadline>::iterator> deadlines_by_key_;
};

// A value and the mutex that every user locks around each use of it.
template <typename T, typename Mutex = std::mutex>
struct WithMtx {
    template <typename... Args>
    explicit WithMtx(Args&&... args) : value(std::forward<Args>(args)...) {}
    T value;
    Mutex mtx;
};

}  // namespace hc
