/*
 * Turns input text into items in two stages: parseWithOptions strips the prefix and replaces an
 * http(s) address with its downloaded body, then parseLocalInput picks a parser by the first
 * character. A downloaded body goes straight to parseLocalInput, so parseWithOptions does not
 * follow an address found inside it. Errors are thrown, so a caller gets the whole list or
 * nothing.
 */
#include "import_input.h"

#include <set>
#include <string>

#include "common/encoding.h"
#include "common/json.h"
#include "document.h"
#include "errors.h"
#include "fetch.h"
#include "links.h"

namespace vardakit {

namespace {

constexpr std::string_view kHappPrefix = "happ://add/";

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && common::equalsIgnoreCaseAscii(s.substr(0, prefix.size()), prefix);
}

std::vector<Item> documentArray(std::string_view text) {
    auto doc = common::parseJson(text);
    if (!doc || !doc->is_array() || doc->empty() || doc->size() > static_cast<size_t>(kMaxProfiles))
        throw UserError(kBadDocumentList);
    std::vector<Item> items;
    // Items with equal ids all stay in the list, unlike in linkLines, and one bad element fails
    // the whole array.
    for (const common::Json& element : *doc) items.push_back(clientDocumentValue(element));
    return items;
}

std::vector<Item> linkLines(std::string_view text) {
    std::vector<Item> items;
    std::set<std::string> ids;
    size_t start = 0;
    // For "a\nb" (size 3) start goes 0, 2, 4 and the loop ends; empty text gives one blank line,
    // then kNoProfiles.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = common::trimSpace(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        Item item = compatibleLink(line);
        // Repeats are dropped before the limit is tested, so with 32 items held a repeated link
        // passes and only a new id throws.
        if (!ids.insert(item.id).second) continue;
        if (items.size() == static_cast<size_t>(kMaxProfiles)) throw UserError(kTooManyProfiles);
        items.push_back(std::move(item));
    }
    if (items.empty()) throw UserError(kNoProfiles);
    return items;
}

}  // namespace

std::vector<Item> parseLocalInput(std::string_view input) {
    std::string_view text = common::trimSpace(input);
    if (!text.empty() && text.front() == '[') return documentArray(text);
    if (!text.empty() && text.front() == '{') return {clientDocument(text)};
    return linkLines(text);
}

std::vector<Item> parseWithOptions(std::string_view input, const ImportOptions& options) {
    std::string_view text = input;
    if (text.substr(0, kHappPrefix.size()) == kHappPrefix) text.remove_prefix(kHappPrefix.size());
    if (startsWithIgnoreCase(text, "https://") || startsWithIgnoreCase(text, "http://")) {
        FetchOptions fetch;
        fetch.allowInsecure = options.allowInsecure;
        fetch.sendCookie = options.sendCookie;
        fetch.cookie = options.cookie;
        const std::string body = fetchSubscription(std::string(text), fetch);
        return parseLocalInput(body);
    }
    return parseLocalInput(text);
}

}  // namespace vardakit
