/*
 * Parses IPv4 and IPv6 networks from text or raw bytes, then compares, nests and halves them. The
 * text constructors turn the address into 4 or 16 bytes and hand over to the byte constructor,
 * which builds the mask and clears the host bits; equality and ordering rely on that clearing. Bad
 * input is reported through error_ and leaves the address empty, which the containment tests and
 * split treat as a range that matches nothing.
 */
#include "keelway/common/cidr_range.h"

#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "keelway/common/net_utils.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/text_utils.h"

namespace hc {

namespace {
constexpr size_t kIpv4TextLimit = 16;  // INET_ADDRSTRLEN
constexpr size_t kIpv6TextLimit = 46;  // INET6_ADDRSTRLEN

// 0 to 2^64 - 1 in decimal, leading zeros allowed; nothing else.
std::optional<uint64_t> parse_prefix(std::string_view text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so ptr must have reached the end: 24x
    // leaves it at the x and is refused. A number past 64 bits is reported in ec.
    if (ec != std::errc{} || ptr != end || text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    return value;
}
}  // namespace

std::string_view code_text(CidrError code) {
    switch (code) {
        case CIDR_ERROR_ADDRESS_TOO_LONG:
            return "Address string too long";
        case CIDR_ERROR_PARSE_FAILED:
            break;
    }
    return "Failed to parse string to network address";
}

CidrRange::CidrRange(Uint8View address, size_t prefix_len) {
    if (prefix_len > 8 * address.size()) {
        error_ = "Invalid prefix length";
        return;
    }
    prefix_len_ = prefix_len;
    mask_.assign(address.size(), 0);
    size_t full = prefix_len / 8;
    std::fill_n(mask_.begin(), full, uint8_t{0xFF});
    if (prefix_len % 8 != 0) {
        mask_[full] = uint8_t(0xFF << (8 - prefix_len % 8));
    }
    address_.resize(address.size());
    for (size_t i = 0; i < address.size(); ++i) {
        address_[i] = address[i] & mask_[i];
    }
}

CidrRange::CidrRange(std::string_view text) {
    if (text.empty()) {
        error_ = "Empty CIDR range string";
        return;
    }
    auto [address_text, prefix_text] = utils::split2_by(utils::trim(text), '/', true);
    auto address = get_address_from_string(address_text);
    if (address.has_error()) {
        error_ = address.error()->str();
        return;
    }
    size_t prefix_len = 8 * address->size();
    if (!prefix_text.empty()) {
        auto parsed = parse_prefix(prefix_text);
        // Compared while still 64 bits wide, so the narrowing below cannot turn a huge number into
        // a small valid one.
        if (!parsed.has_value() || *parsed > prefix_len) {
            error_ = "Invalid prefix length";
            return;
        }
        prefix_len = size_t(*parsed);
    }
    *this = CidrRange(Uint8View(*address), prefix_len);
}

CidrRange::CidrRange(std::string_view address, size_t prefix_len) {
    auto bytes = get_address_from_string(address);
    if (bytes.has_error()) {
        error_ = bytes.error()->str();
        return;
    }
    *this = CidrRange(Uint8View(*bytes), prefix_len);
}

Result<Uint8Vector, CidrError> CidrRange::get_address_from_string(std::string_view text) {
    if (text.find('.') == std::string_view::npos) {
        return get_ipv6_address_from_string(text);
    }
    size_t last_colon = text.rfind(':');
    if (last_colon == std::string_view::npos) {
        return get_ipv4_address_from_string(text);
    }
    auto ipv4 = get_ipv4_address_from_string(text.substr(last_colon + 1));
    if (ipv4.has_error()) {
        return ipv4.error();
    }
    const Uint8Vector& b = *ipv4;
    std::string ipv6 =
        fmt::format("{}{:x}:{:x}", text.substr(0, last_colon + 1), (b[0] << 8) | b[1], (b[2] << 8) | b[3]);
    return get_ipv6_address_from_string(ipv6);
}

Result<Uint8Vector, CidrError> CidrRange::get_ipv4_address_from_string(std::string_view text) {
    if (text.size() >= kIpv4TextLimit) {
        return make_error(CIDR_ERROR_ADDRESS_TOO_LONG);
    }
    Uint8Vector bytes(4);
    if (!utils::parse_ip_literal(AF_INET, text, bytes)) {
        return make_error(CIDR_ERROR_PARSE_FAILED);
    }
    return bytes;
}

Result<Uint8Vector, CidrError> CidrRange::get_ipv6_address_from_string(std::string_view text) {
    if (text.size() >= kIpv6TextLimit) {
        return make_error(CIDR_ERROR_ADDRESS_TOO_LONG);
    }
    Uint8Vector bytes(16);
    if (!utils::parse_ip_literal(AF_INET6, text, bytes)) {
        return make_error(CIDR_ERROR_PARSE_FAILED);
    }
    return bytes;
}

bool CidrRange::contains(Uint8View address) const {
    if (address_.empty() || address.size() != address_.size()) {
        return false;
    }
    for (size_t i = 0; i < address.size(); ++i) {
        if (((address[i] ^ address_[i]) & mask_[i]) != 0) {
            return false;
        }
    }
    return true;
}

bool CidrRange::contains(const CidrRange& other) const {
    if (address_.empty() || other.address_.size() != address_.size()) {
        return false;
    }
    for (size_t i = 0; i < address_.size(); ++i) {
        if ((mask_[i] & ~other.mask_[i]) != 0 || (mask_[i] & (other.address_[i] ^ address_[i])) != 0) {
            return false;
        }
    }
    return true;
}

bool CidrRange::operator<(const CidrRange& other) const {
    if (address_.size() != other.address_.size()) {
        return address_.size() < other.address_.size();
    }
    if (address_ != other.address_) {
        return address_ < other.address_;  // uint8_t elements: unsigned, first byte first
    }
    return prefix_len_ < other.prefix_len_;
}

bool CidrRange::operator==(const CidrRange& other) const {
    return address_ == other.address_ && prefix_len_ == other.prefix_len_;
}

std::optional<std::pair<CidrRange, CidrRange>> CidrRange::split() const {
    // Also true for a failed range, whose address is empty, so the byte index below stays in
    // bounds.
    if (prefix_len_ >= 8 * address_.size()) {
        return std::nullopt;
    }
    Uint8Vector high = address_;
    high[prefix_len_ / 8] |= uint8_t(1U << (7 - prefix_len_ % 8));
    return std::pair{CidrRange(Uint8View(address_), prefix_len_ + 1), CidrRange(Uint8View(high), prefix_len_ + 1)};
}

std::string CidrRange::get_address_as_string() const {
    if (!error_.empty()) {
        return error_;
    }
    return utils::addr_to_str(address_);
}

std::string CidrRange::to_string() const {
    return fmt::format("{}/{}", get_address_as_string(), prefix_len_);
}

}  // namespace hc
