// Import input: the text given to `add`, or a subscription's address or body,
// becomes at most 32 items.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace vardakit {

inline constexpr const char* kBadDocumentList = "Некорректный список конфигураций";
inline constexpr const char* kTooManyProfiles = "В комплекте допустимо до 32 профилей";
inline constexpr const char* kNoProfiles = "Нет поддерживаемых профилей";

struct ImportOptions {
    bool allowInsecure = false;  // for a fetched address: allow http:// and skip certificate checks
    bool sendCookie = false;     // for a fetched address: send the HWID cookie
    std::string cookie;
};

// A leading "happ://add/" is removed; an http(s):// address (any case) is
// fetched with fetchSubscription (fetch.h) and its prepared body used. Then:
// "[" an array of 1..32 documents, "{" one document, otherwise lines of share
// links ("#" and empty lines skipped, repeated ids dropped, at most 32).
// Items keep the ids clientDocument / compatibleLink gave them. Throws UserError.
std::vector<Item> parseWithOptions(std::string_view text, const ImportOptions& options);

// The same without any fetch: for a text already fetched (a subscription body)
// or known not to be an address. Steps after the address check only.
std::vector<Item> parseLocalInput(std::string_view text);

}  // namespace vardakit
