/*
 * Converts between endpoint TOML and deep links behind a C interface. Each direction is a chain of
 * steps: check the input's UTF-8, parse it, convert between the endpoint and link records, and
 * write the result. The first step that refuses ends the chain through fail, which gives the
 * caller a message and a null result. The exported converters run their chain inside guarded, and
 * strings and errors come from malloc so that the matching free functions can release them.
 */
#include "keelway/deeplink-bridge/deeplink_bridge.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "keelway/deeplink-bridge/endpoint.h"
#include "keelway/deeplink-bridge/utf8.h"
#include "keelway/deeplink/deeplink.h"

// Both the struct and its message are separate malloc blocks, so the message has to be freed
// first.
struct FfiError {
    char* message;
};

namespace {

// Only an allocation failure ends the process.
char* copy_text(std::string_view text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) {
        std::abort();
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

FfiError* make_ffi_error(std::string_view text) {
    auto* error = static_cast<FfiError*>(std::malloc(sizeof(FfiError)));
    if (error == nullptr) {
        std::abort();
    }
    // A C reader would see a message with an embedded NUL cut short, so a fixed text replaces it.
    error->message = copy_text(text.find('\0') == std::string_view::npos ? text : "unknown error");
    return error;
}

// Returns null so that a caller can refuse in one return statement. Without an error slot the
// message is dropped.
char* fail(FfiError** error, std::string_view text) {
    if (error != nullptr) {
        *error = make_ffi_error(text);
    }
    return nullptr;
}

// The output as a new C string, or the refusal when it holds a NUL byte.
char* hand_out(const std::string& output, std::string_view what, FfiError** error) {
    // A C string ends at its first NUL, so such output would reach the caller truncated: for "ab",
    // NUL, "c" the refusal names position 2.
    if (size_t nul = output.find('\0'); nul != std::string::npos) {
        return fail(error, std::string(what) + " output contains null byte: " + hc::describe_nul_position(nul));
    }
    return copy_text(output);
}

char* from_endpoint_toml(const char* endpoint_toml, FfiError** error) {
    if (endpoint_toml == nullptr) {
        return fail(error, "Endpoint TOML pointer is null");
    }
    std::string_view text(endpoint_toml);
    // Checked before parsing, so that bad bytes are reported by their index in the input.
    if (auto fault = hc::find_utf8_fault(text)) {
        return fail(error, "Invalid UTF-8 in endpoint TOML: " + hc::describe_utf8_fault(*fault));
    }
    std::string reason;
    std::optional<hc::Endpoint> endpoint = hc::deserialize_endpoint(text, &reason);
    if (!endpoint.has_value()) {
        return fail(error, reason);
    }
    auto config = hc::endpoint_to_config(*endpoint);
    if (auto* refused = std::get_if<std::string>(&config)) {
        return fail(error, *refused);
    }
    auto link = hc::encode_deeplink(std::get<hc::DeepLinkConfig>(config));
    if (auto* refused = std::get_if<hc::DeepLinkError>(&link)) {
        return fail(error, refused->text());
    }
    return hand_out(std::get<std::string>(link), "URI", error);
}

char* to_endpoint_toml(const char* uri, FfiError** error) {
    if (uri == nullptr) {
        return fail(error, "URI pointer is null");
    }
    std::string_view text(uri);
    if (auto fault = hc::find_utf8_fault(text)) {
        return fail(error, "Invalid UTF-8 in URI: " + hc::describe_utf8_fault(*fault));
    }
    auto config = hc::decode_deeplink(text);
    if (auto* refused = std::get_if<hc::DeepLinkError>(&config)) {
        return fail(error, refused->text());
    }
    auto endpoint = hc::config_to_endpoint(std::move(std::get<hc::DeepLinkConfig>(config)));
    if (auto* refused = std::get_if<std::string>(&endpoint)) {
        return fail(error, *refused);
    }
    std::string reason;
    std::optional<std::string> document = hc::serialize_endpoint(std::get<hc::Endpoint>(endpoint), &reason);
    if (!document.has_value()) {
        return fail(error, reason);
    }
    return hand_out(*document, "TOML", error);
}

// No C++ exception crosses the C boundary: one from the codec becomes a refusal; only an
// allocation failure ends the process.
template <typename Convert>
char* guarded(Convert convert, const char* input, FfiError** error) {
    try {
        return convert(input, error);
    } catch (const std::bad_alloc&) {
        std::abort();
    } catch (const std::exception& e) {
        return fail(error, e.what());
    }
}

}  // namespace

extern "C" char* deeplink_from_endpoint_toml(const char* endpoint_toml, FfiError** error) {
    return guarded(from_endpoint_toml, endpoint_toml, error);
}

extern "C" char* deeplink_to_endpoint_toml(const char* uri, FfiError** error) {
    return guarded(to_endpoint_toml, uri, error);
}

// `error` must not be null. The returned pointer is valid until deeplink_free_error is called on
// the same error.
extern "C" const char* deeplink_error_message(const FfiError* error) {
    return error->message;
}

extern "C" void deeplink_free_error(FfiError* error) {
    if (error != nullptr) {
        std::free(error->message);
        std::free(error);
    }
}

extern "C" void deeplink_free_string(char* string) {
    std::free(string);
}
