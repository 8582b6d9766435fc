// Fuzz target: the lab proxy's HTTP request head parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kovex/cmd/kvx-lab-proxy/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovex::labproxy::ParseRequestHead(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
