// The transport protocol of a socket request. The tunnel client's runtime declares it
// beside its network utilities; until a runtime that does is merged, it is declared here.
#pragma once

#include "keelway/common/net_utils.h"

#if !__has_include("keelway/common/types.h")
namespace hc::utils {
enum TransportProtocol {
    TP_UDP = 0,
    TP_TCP = 1,
};
}  // namespace hc::utils
#endif
