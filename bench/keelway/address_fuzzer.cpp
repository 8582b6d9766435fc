// Address texts from settings files and peers: splitting, parsing and printing back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keelway/common/net_utils.h"
#include "keelway/common/socket_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    for (bool brackets : {false, true}) {
        for (bool port : {false, true}) {
            auto split = hc::utils::split_host_port(text, brackets, port);
            if (split.has_value()) {
                (void)split->first.size();
            }
        }
    }
    hc::SocketAddress addr(text);
    if (addr.valid()) {
        hc::SocketAddress again(std::string_view{addr.str()});
        if (!(again == addr)) {
            __builtin_trap();  // what we print we must read back
        }
    }
    (void)hc::utils::str_to_socket_address(text).str();
    return 0;
}
