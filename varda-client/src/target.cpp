/*
 * Both checks pair an emptiness test with one byte scan; bytes from 0x80 up pass, since it
 * compares unsigned.
 */
#include "target.h"

namespace vc {

namespace {

bool cleanBytes(std::string_view s) {
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

bool dialableHost(std::string_view host) {
    return !host.empty() && cleanBytes(host);
}

bool dialableTarget(std::string_view target) {
    return !target.empty() && cleanBytes(target);
}

}  // namespace vc
