// An IPv4 or IPv6 network: address bytes with every bit after the prefix cleared, the
// mask and the prefix length. Construction never fails loudly: a range that could not be
// built carries the reason in `error()` and has no address bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "keelway/common/error.h"
#include "keelway/common/types.h"

namespace hc {

enum CidrError {
    CIDR_ERROR_ADDRESS_TOO_LONG = 0,
    CIDR_ERROR_PARSE_FAILED = 1,
};
std::string_view code_text(CidrError code);

class CidrRange {
public:
    CidrRange() = default;
    // Raw address bytes (4 or 16) and a prefix length of at most 8 bits per byte.
    CidrRange(Uint8View address, size_t prefix_len);
    // "address" or "address/prefix", blanks allowed around both parts; no "/" means a single address.
    explicit CidrRange(std::string_view text);
    CidrRange(std::string_view address, size_t prefix_len);

    // IPv4 or IPv6 text; an IPv6 text may end in a dotted IPv4 address (::ffff:192.0.2.1).
    static Result<Uint8Vector, CidrError> get_address_from_string(std::string_view text);
    static Result<Uint8Vector, CidrError> get_ipv4_address_from_string(std::string_view text);
    static Result<Uint8Vector, CidrError> get_ipv6_address_from_string(std::string_view text);

    const Uint8Vector& address() const { return address_; }
    const Uint8Vector& mask() const { return mask_; }
    size_t prefix_len() const { return prefix_len_; }
    const std::string& error() const { return error_; }
    bool valid() const { return error_.empty(); }

    // Same length as the range's address and equal to it under the mask; a range without
    // address bytes contains nothing.
    bool contains(Uint8View address) const;
    // The other network lies inside this one (a range contains itself).
    bool contains(const CidrRange& other) const;

    // IPv4 before IPv6, then the address bytes as unsigned, then the shorter prefix.
    bool operator<(const CidrRange& other) const;
    bool operator==(const CidrRange& other) const;

    // The two halves one bit longer; none for a single address.
    std::optional<std::pair<CidrRange, CidrRange>> split() const;

    // The numeric address text, or the error text of an invalid range.
    std::string get_address_as_string() const;
    // "address/prefix", e.g. "10.0.0.0/8".
    std::string to_string() const;

private:
    Uint8Vector address_;
    Uint8Vector mask_;
    size_t prefix_len_ = 0;
    std::string error_;
};

}  // namespace hc
