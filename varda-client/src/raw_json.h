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

// A node written verbatim.
common::Json rawNode(std::string_view jsonText);
bool isRawNode(const common::Json& v);
std::string rawText(const common::Json& v);

// Compact text; object members sorted by name in byte order (sortKeys) or in
// stored order. Strings are escaped as in the canonical form (HTML-sensitive
// characters as \u003c \u003e \u0026).
std::string writeJson(const common::Json& v, bool sortKeys);

// An integer-valued number node (not raw) and its value.
bool integerValue(const common::Json& v, long long& out);

}  // namespace vc
