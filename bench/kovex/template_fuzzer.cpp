// Fuzzes the special-packet template parser and the datagram it builds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kovex/device/obf.h"

using namespace kovex::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::shared_ptr<const ObfChain> chain;
    auto err = newObfChain(std::string_view(reinterpret_cast<const char*>(data), size), chain);
    if (!err && chain) {
        auto pkt = chain->SpecialPacket();
        if (pkt.size() > 65507) __builtin_trap();
    }
    return 0;
}
