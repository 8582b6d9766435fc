// Shared owner of one libuv handle. Callbacks reach the owner's parent only through
// a weak link kept in the handle's user data, so a handle never calls into an owner
// that has gone away; the handle is closed (on the loop thread) when the last owner goes.
#pragma once

#include <uv.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "keelway/common/logger.h"

namespace hc::dns {

// The handle struct's name for the owner's logger ("Uv<uv_timer_s>").
template <typename T>
struct UvTraits;

#define HC_DNS_UV_TRAITS(type_)                          \
    template <>                                          \
    struct UvTraits<type_> {                             \
        static constexpr std::string_view name = #type_; \
    }

HC_DNS_UV_TRAITS(uv_loop_s);
HC_DNS_UV_TRAITS(uv_async_s);
HC_DNS_UV_TRAITS(uv_idle_s);
HC_DNS_UV_TRAITS(uv_check_s);
HC_DNS_UV_TRAITS(uv_timer_s);
HC_DNS_UV_TRAITS(uv_tcp_s);
HC_DNS_UV_TRAITS(uv_udp_s);
HC_DNS_UV_TRAITS(uv_poll_s);

#undef HC_DNS_UV_TRAITS

template <typename T>
class Uv : public std::enable_shared_from_this<Uv<T>> {
public:
    using Ptr = std::shared_ptr<Uv>;

    // Makes the owner of a zero-filled handle and installs the owner link.
    static Ptr create_with_parent(void* parent) {
        Ptr uv{new Uv(parent)};
        uv->handle_->data = new Link{uv};
        return uv;
    }

    Uv(const Uv&) = delete;
    Uv& operator=(const Uv&) = delete;

    ~Uv() {
        tracelog(log_, "Closing {} handle {}", static_cast<void*>(this), static_cast<void*>(handle_));
        delete static_cast<Link*>(handle_->data);
        handle_->data = nullptr;
        if constexpr (std::is_same_v<T, uv_loop_s>) {
            if (loop_initialized_) {
                if (int rc = uv_loop_close(handle_); rc != 0) {
                    // Handles still live in this memory: leaking it is the only safe end.
                    errlog(log_, "Failed to close loop {}: {}, leaking it", static_cast<void*>(handle_),
                           uv_strerror(rc));
                    return;
                }
            }
            std::free(handle_);  // NOLINT(cppcoreguidelines-no-malloc)
        } else {
            auto* h = reinterpret_cast<uv_handle_t*>(handle_);
            if (h->type != UV_UNKNOWN_HANDLE) {
                uv_close(h, &Uv::on_close);
            } else {
                std::free(handle_);  // NOLINT(cppcoreguidelines-no-malloc)
            }
        }
    }

    T* raw() const { return handle_; }
    void* parent() const { return parent_; }

    // For a handle whose initialisation failed: it is freed without closing.
    void mark_uninitialized() {
        if constexpr (std::is_same_v<T, uv_loop_s>) {
            loop_initialized_ = false;
        } else {
            reinterpret_cast<uv_handle_t*>(handle_)->type = UV_UNKNOWN_HANDLE;
        }
    }
    // The loop has no type field: its maker says when uv_loop_init succeeded.
    void mark_initialized() { loop_initialized_ = true; }

    // The parent of the handle's owner, or null when the owner no longer exists.
    template <typename P>
    static P* parent_of(const T* handle) {
        auto* link = static_cast<Link*>(handle->data);
        if (link == nullptr) {
            return nullptr;
        }
        Ptr owner = link->owner.lock();
        if (owner == nullptr) {
            return nullptr;
        }
        return static_cast<P*>(owner->parent_);
    }

private:
    struct Link {
        std::weak_ptr<Uv> owner;
    };

    explicit Uv(void* parent)
        : log_(fmt::format("Uv<{}>", UvTraits<T>::name)),
          handle_(static_cast<T*>(std::calloc(1, sizeof(T))))  // NOLINT(cppcoreguidelines-no-malloc)
          ,
          parent_(parent) {
        if (handle_ == nullptr) {
            std::abort();
        }
        tracelog(log_, "Created {}, handle {}", static_cast<void*>(this), static_cast<void*>(handle_));
    }

    static void on_close(uv_handle_t* handle) {
        Logger log{fmt::format("Uv<{}>", UvTraits<T>::name)};
        tracelog(log, "Destroyed handle {}", static_cast<void*>(handle));
        std::free(handle);  // NOLINT(cppcoreguidelines-no-malloc)
    }

    Logger log_;
    T* handle_;
    void* parent_;
    bool loop_initialized_ = false;
};

template <typename T>
using UvPtr = std::shared_ptr<Uv<T>>;

}  // namespace hc::dns
