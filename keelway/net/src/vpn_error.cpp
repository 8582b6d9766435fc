#include "keelway/net/vpn_error.h"

#include <cstring>

namespace hc {

VpnError make_vpn_error_from_errno(int error) {
    // strerrordesc_np gives the static text (strerror's may live in a per-thread buffer).
    const char* text = strerrordesc_np(error);
    return VpnError{error, text != nullptr ? text : "Unknown error"};
}

}  // namespace hc
