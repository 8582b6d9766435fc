#include "keelway/dns/common/coro.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

#include "keelway/common/logger.h"

namespace hc::coro::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Reused frames would hide a use after free from the sanitizers.
constexpr bool kPoolFrames = false;
#else
constexpr bool kPoolFrames = true;
#endif

// Frames up to this size come from the allocator's own per-thread cache as fast.
constexpr size_t kSmallFrame = 1024;

class FramePool {
public:
    FramePool() = default;
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;
    ~FramePool() {
        gone = true;
        for (Free& list : lists_) {
            for (void* frame : list.frames) {
                ::operator delete(frame);
            }
        }
    }

    void* take(size_t size) {
        for (Free& list : lists_) {
            if (list.size == size && !list.frames.empty()) {
                void* frame = list.frames.back();
                list.frames.pop_back();
                kept_ -= size;
                return frame;
            }
        }
        return ::operator new(size);
    }

    void give(void* frame, size_t size) {
        if (kept_ + size > kFramePoolBytes) {
            ::operator delete(frame);
            return;
        }
        kept_ += size;
        for (Free& list : lists_) {
            if (list.size == size) {
                list.frames.push_back(frame);
                return;
            }
        }
        lists_.push_back(Free{size, {frame}});
    }

    // Set when the thread's pool is destroyed: frames freed after it go to the allocator.
    static thread_local bool gone;

private:
    struct Free {
        size_t size = 0;
        std::vector<void*> frames;
    };

    std::vector<Free> lists_;
    size_t kept_ = 0;
};

thread_local bool FramePool::gone = false;

FramePool& frame_pool() {
    static thread_local FramePool pool;
    return pool;
}

}  // namespace

void* allocate_frame(size_t size) {
    if (!kPoolFrames || size <= kSmallFrame || FramePool::gone) {
        return ::operator new(size);
    }
    return frame_pool().take(size);
}

void free_frame(void* frame, size_t size) noexcept {
    if (!kPoolFrames || size <= kSmallFrame || FramePool::gone) {
        ::operator delete(frame);
        return;
    }
    frame_pool().give(frame, size);
}

void on_unhandled_exception() {
    static const Logger log{"coro"};
    std::string what = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
    errlog(log, "Exception escaped a coroutine: {}", what);
    std::terminate();
}

}  // namespace hc::coro::detail
