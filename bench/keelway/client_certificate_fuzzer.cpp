// The endpoint certificate text: load_certificate on raw bytes. Messages are dropped.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <openssl/err.h>

#include "keelway/client/certificate.h"
#include "keelway/common/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        hc::Logger::set_callback([](hc::LogLevel, std::string_view) {});
        return true;
    }();
    (void)quiet;
    auto store = hc::load_certificate(std::string_view(reinterpret_cast<const char*>(data), size));
    if (ERR_peek_error() != 0) {
        __builtin_trap();  // the loader leaves the error queue clear
    }
    return 0;
}
