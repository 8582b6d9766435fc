// JSON documents whose numbers keep the exact text they were written with.
//
// Engine documents are rewritten and handed on; a number such as a large
// integer or 1.50 must come back as written, which a double cannot promise.
// Numbers that are not plain integers are kept as a "raw" node (a binary
// value with a private subtype) that the writer emits verbatim. A raw node
// may also hold any pre-rendered JSON text.
#pragma once

#include <string>
#include <string_view>

#include <common/json.h>

namespace vc {

// Parses one JSON value (invalid UTF-8 repaired to U+FFFD first). Duplicate
// members: the last one wins. Returns "" or the decoder's error text.
std::string parseRawJson(std::string_view text, common::Json& out);
// Parses the first JSON value of the text; what follows it is ignored.
std::string parseRawJsonPrefix(std::string_view text, common::Json& out);

// Raw nodes (written verbatim) and the writer (common's: members sorted or in
// stored order, integers exact, raw nodes as their text).
using common::isRawJson;
using common::rawJson;
using common::rawJsonText;
using common::writeJson;

// An integer-valued number node (not raw) and its value.
bool integerValue(const common::Json& v, long long& out);

}  // namespace vc
