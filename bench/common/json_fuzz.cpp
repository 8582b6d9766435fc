// Parse + canonical round trip: whatever parses must write canonical text that
// is valid UTF-8, parses again and writes back to the same bytes. The reading
// that keeps numbers as written accepts the same texts, and its numbers read
// back as parseJson reads them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto doc = common::parseJson(text);
    const auto kept = common::parseJsonKeepingNumbers(text);
    if (doc.has_value() != kept.has_value()) {
        std::fprintf(stderr, "the two readings disagree on validity\n");
        std::abort();
    }
    if (!doc) return 0;
    if (common::canonicalJson(common::parsedNumbers(*kept)) != common::canonicalJson(*doc)) {
        std::fprintf(stderr, "numbers kept as written read back differently\n");
        std::abort();
    }
    const std::string once = common::canonicalJson(*doc);
    (void)common::canonicalJsonOrdered(*doc);
    if (common::repairUtf8(once) != once) {
        std::fprintf(stderr, "canonical text is not valid UTF-8\n");
        std::abort();
    }
    std::string error;
    const auto again = common::parseJson(once, &error);
    if (!again) {
        std::fprintf(stderr, "canonical text does not parse: %s\n%s\n", error.c_str(), once.c_str());
        std::abort();
    }
    const std::string twice = common::canonicalJson(*again);
    if (twice != once) {
        std::fprintf(stderr, "not a fixed point:\n%s\n%s\n", once.c_str(), twice.c_str());
        std::abort();
    }
    if (doc->is_object()) {
        for (auto it = doc->begin(); it != doc->end(); ++it) {
            (void)common::fieldString(*doc, it.key());
            (void)common::fieldInt(*doc, it.key());
            (void)common::fieldIntCI(*doc, it.key());
        }
    }
    return 0;
}
