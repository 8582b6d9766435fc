// The error pair of the engine's interface and of the device-side sockets: a code
// (0 success) and a static text.
#pragma once

#include <cstdint>

#include "keelway/common/enum_names.h"

namespace hc {

enum VpnErrorCode : int32_t {
    VPN_EC_NOERROR = 0,
    VPN_EC_ERROR = 1,
    VPN_EC_INVALID_SETTINGS = 2,
    VPN_EC_ADDR_IN_USE = 3,
    VPN_EC_INVALID_STATE = 4,
    VPN_EC_AUTH_REQUIRED = 5,
    VPN_EC_LOCATION_UNAVAILABLE = 6,
    VPN_EC_CERTIFICATE_VERIFICATION_FAILED = 7,
    VPN_EC_CERTIFICATE_NOT_YET_VALID = 8,
    VPN_EC_EVENT_LOOP_FAILURE = 9,
    VPN_EC_INITIAL_CONNECT_FAILED = 10,
    VPN_EC_FATAL_CONNECTIVITY_ERROR = 11,
};
HC_ENUM_NAMES(VpnErrorCode, VPN_EC_NOERROR, VPN_EC_ERROR, VPN_EC_INVALID_SETTINGS, VPN_EC_ADDR_IN_USE,
              VPN_EC_INVALID_STATE, VPN_EC_AUTH_REQUIRED, VPN_EC_LOCATION_UNAVAILABLE,
              VPN_EC_CERTIFICATE_VERIFICATION_FAILED, VPN_EC_CERTIFICATE_NOT_YET_VALID, VPN_EC_EVENT_LOOP_FAILURE,
              VPN_EC_INITIAL_CONNECT_FAILED, VPN_EC_FATAL_CONNECTIVITY_ERROR)

// Session errors carry a VpnErrorCode; the sockets put an errno value, a TLS library
// code or -1 into the same field. The text is static and null for success.
struct VpnError {
    int32_t code = VPN_EC_NOERROR;
    const char* text = nullptr;
};

// {errno, strerror text} for the given system error number.
VpnError make_vpn_error_from_errno(int error);

}  // namespace hc
