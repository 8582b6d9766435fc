// Share links: one line of text describing one server becomes an item.
// VLESS with XHTTP, WireGuard and the older base64 VMess form are read here;
// every other scheme goes through the share-link converter (convert.h) and
// then clientDocument.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store.h"

namespace vardakit {

inline constexpr const char* kBadConvertedLink = "Некорректная ссылка или неподдерживаемые параметры профиля";
inline constexpr const char* kBadVMess = "Неверный профиль VMess";
inline constexpr const char* kVMessAlterId = "Устаревший режим VMess alterId не поддерживается ядром";
inline constexpr const char* kUnknownWireGuardParam = "Неизвестный параметр ссылки WireGuard";

inline constexpr size_t kMaxLinkName = 80;  // code points

// One link (already trimmed) to an item; throws UserError.
Item compatibleLink(std::string_view link);

// An IPv4 or bracketless IPv6 literal, or a host name of 1..253 characters of
// [A-Za-z0-9.-] whose labels have 1..63 characters and neither begin nor end with "-".
bool validHost(std::string_view host);

// 8-4-4-4-12 hexadecimal digits, either letter case.
bool isUuid(std::string_view text);

// VLESS with the XHTTP transport over TLS or REALITY, read strictly. nullopt
// when the link is anything else or any check fails (the caller then hands
// the link to the converter).
std::optional<Item> parse(std::string_view link);

// A wireguard:// or wg:// link; the built document goes through clientDocument.
// Throws UserError.
Item wireGuardLink(std::string_view link);

// The older VMess form: `text` is the link without "vmess://" (base64 of a
// JSON object). Returns the equivalent standard link "vmess://id@host:port?...#name".
// Throws UserError.
std::string legacyVMess(std::string_view text);

}  // namespace vardakit
