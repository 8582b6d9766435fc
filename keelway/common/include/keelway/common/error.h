// Error values: a shared, immutable error object with a code, a message, the
// place where it was made and an optional cause; `Result` holds a value or one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "keelway/common/logger.h"

namespace hc {

// Gives errors of different code enumerations one base, so that an error of one kind can be the
// cause of another. `make_error` captures the calling function and line, `make_error_at` allocates
// the shared `ErrorImpl`, and a function returns it directly as a `Result`. Text is rendered only
// when `str` or `short_str` is called, from the stored parts and the cause.
class ErrorBase {
public:
    virtual std::string str() const = 0;
    virtual std::string short_str() const = 0;
    virtual ~ErrorBase() = default;
};

using ErrorBasePtr = std::shared_ptr<const ErrorBase>;

namespace detail {
// `cause` is borrowed for the call and is null when the error has none.
std::string render_error(std::string_view location, int line, std::string_view code_text, std::string_view message,
                         const ErrorBase* cause);
std::string render_short_error(std::string_view code_text, std::string_view message, const ErrorBase* cause);
[[noreturn]] void result_invalid_error(std::string_view name);
}  // namespace detail

// E needs a `code_text(E)` overload (found by argument-dependent lookup) that gives each code's text.
template <typename E>
class ErrorImpl final : public ErrorBase {
    static_assert(std::is_enum_v<E>);

public:
    ErrorImpl(std::string_view location, int line, E code, std::string message, ErrorBasePtr cause)
        : location_(location), line_(line), message_(std::move(message)), code_(code), cause_(std::move(cause)) {}

    std::string str() const override {
        return detail::render_error(location_, line_, std::string_view{code_text(code_)}, message_, cause_.get());
    }
    std::string short_str() const override {
        return detail::render_short_error(std::string_view{code_text(code_)}, message_, cause_.get());
    }

    std::string_view location() const { return location_; }
    int line() const { return line_; }
    const std::string& message() const { return message_; }
    E code() const { return code_; }
    const ErrorBasePtr& cause() const { return cause_; }

private:
    // A view, not a copy: the text must outlive the error. `make_error` passes function-name text,
    // which has static storage.
    std::string_view location_;
    int line_;
    std::string message_;
    E code_;
    // Keeps the whole chain of causes alive; set only at construction, so a chain cannot loop back
    // on itself.
    ErrorBasePtr cause_;
};

template <typename E>
using Error = std::shared_ptr<const ErrorImpl<E>>;

namespace detail {
// The cause may carry another enumeration, since its pointer converts to the base. Arguments are
// positional: a cause without a message needs an empty message before it.
template <typename E>
Error<E> make_error_at(std::string_view location, int line, E code, std::string message = {},
                       ErrorBasePtr cause = nullptr) {
    return std::make_shared<const ErrorImpl<E>>(location, line, code, std::move(message), std::move(cause));
}
}  // namespace detail

template <typename T, typename E>
class Result {
public:
    Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error<E> error) : storage_(std::in_place_index<1>, std::move(error)) {  // NOLINT
        // Tests the stored pointer because the parameter has been moved from. A null one would
        // make `has_error` true with nothing to dereference.
        if (std::get<1>(storage_) == nullptr) {
            invalid_error("Result");
        }
    }

    bool has_value() const { return storage_.index() == 0; }
    bool has_error() const { return storage_.index() == 1; }
    explicit operator bool() const { return has_value(); }

    // Throws std::bad_variant_access when an error is held, so test `has_value` first.
    T& value() & { return std::get<0>(storage_); }
    const T& value() const& { return std::get<0>(storage_); }
    // The reference points into the expiring Result; move the value out before that object ends.
    T&& value() && { return std::get<0>(std::move(storage_)); }
    T& operator*() & { return value(); }
    // Also chosen for a temporary, so `*std::move(result)` copies the value where
    // `std::move(result).value()` moves it.
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Throws std::bad_variant_access when a value is held; it never yields null to mean success.
    const Error<E>& error() const { return std::get<1>(storage_); }

    [[noreturn]] static void invalid_error(std::string_view name) { detail::result_invalid_error(name); }

private:
    std::variant<T, Error<E>> storage_;
};

}  // namespace hc

// make_error(code[, message[, cause]]): an error that records the calling function and line.
#define make_error(code_, ...)                                                                        \
    ::hc::detail::make_error_at(::hc::extract_function_name(__PRETTY_FUNCTION__, __func__), __LINE__, \
                                code_ __VA_OPT__(, ) __VA_ARGS__)
