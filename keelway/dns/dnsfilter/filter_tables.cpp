#include "keelway/dns/dnsfilter/filter_tables.h"

#include <atomic>
#include <cstddef>

namespace hc::dns::dnsfilter {

namespace {
std::atomic<AllocationFailureHook> g_failure_hook{nullptr};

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

void* table_realloc(void* ptr, size_t bytes) {
    return should_fail(bytes) ? nullptr : std::realloc(ptr, bytes);  // NOLINT(cppcoreguidelines-no-malloc)
}

void table_free(void* ptr) {
    std::free(ptr);  // NOLINT(cppcoreguidelines-no-malloc)
}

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

bool PositionList::append(PositionList*& list, uint32_t position) {
    if (list->size_ == list->capacity_) {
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

}  // namespace hc::dns::dnsfilter
