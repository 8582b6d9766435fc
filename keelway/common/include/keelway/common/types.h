// Byte, duration and owning-pointer types shared by every part of the tunnel client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace hc {

using Uint8View = std::span<const uint8_t>;
using Uint8Vector = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;
using Micros = std::chrono::microseconds;

namespace detail {
template <auto FreeFn>
struct FreeFnDeleter {
    template <typename T>
    void operator()(T* ptr) const {
        FreeFn(ptr);
    }
};
}  // namespace detail

// A single owner of a library object released with a fixed C function, e.g. UniquePtr<SSL, &SSL_free>.
template <typename T, auto FreeFn>
using UniquePtr = std::unique_ptr<T, detail::FreeFnDeleter<FreeFn>>;

}  // namespace hc
