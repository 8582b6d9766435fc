// Finds the name a client connection talks to in its first bytes: the server name of
// a TLS ClientHello (or, without one, the common name of a certificate sent in clear),
// the Host of an HTTP request, or the server name inside QUIC Initial packets. It only
// reads; it never changes, delays or answers the data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "keelway/common/enum_names.h"

namespace hc {

enum DomainExtractorStatus : int32_t {
    DES_NOT_FOUND = 0,  // no name can come from these data
    DES_FOUND = 1,
    DES_WAIT_SERVER = 2,  // data from the server side may still give a name
    DES_WAIT_CLIENT = 3,  // the client's first message is incomplete
};
HC_ENUM_NAMES(DomainExtractorStatus, DES_NOT_FOUND, DES_FOUND, DES_WAIT_SERVER, DES_WAIT_CLIENT)

struct DomainExtractorResult {
    DomainExtractorStatus status = DES_NOT_FOUND;
    std::string domain;  // empty unless found

    bool operator==(const DomainExtractorResult& other) const = default;
};

}  // namespace hc
