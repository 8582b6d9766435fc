// JSON model and the canonical JSON form shared by vardakit and varda-client.
//
// Documents are nlohmann::ordered_json: it keeps unknown members and their
// order. Profile ids are digests of canonical JSON text, so the writer here is
// byte-exact and is the only JSON writer these programs use for stored or
// digested text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common {

using Json = nlohmann::ordered_json;

// Replaces every invalid UTF-8 sequence by U+FFFD (one replacement per
// maximal invalid subpart, as decoders commonly do).
std::string repairUtf8(std::string_view text);

// Parses JSON text after repairUtf8. A \u escape of a lone surrogate reads as
// U+FFFD, "-0" keeps its sign (as the double -0), nesting deeper than 10000
// is refused, and a leading UTF-8 byte-order mark is skipped. Returns nullopt on invalid JSON; when
// `error` is given it receives the parser's message. Trailing white space is
// allowed, trailing data is not.
std::optional<Json> parseJson(std::string_view text, std::string* error = nullptr);

// Parses like parseJson, but every number becomes a raw node (below) holding
// its text as written, so members the reader does not own come back as they
// were: 1.10, 1e3, -0 and integers beyond 2^53 unchanged.
std::optional<Json> parseJsonKeepingNumbers(std::string_view text, std::string* error = nullptr);

// Engine documents that are rewritten and handed on: integers stay integer
// nodes, every other number becomes a raw node of its text. Invalid UTF-8 is
// repaired first; a repeated member: the last wins. With prefixOnly what
// follows the first value is ignored. Returns "" or the parser's message.
std::string parseRawJson(std::string_view text, Json& out, bool prefixOnly = false);

// The value with every raw number node replaced by the number parseJson
// reads from its text (for members whose numbers the reader does own).
Json parsedNumbers(const Json& value);

// The canonical form: compact; object members sorted by name in byte order
// (at every depth); strings with <, >, & written as \u003c \u003e \u0026,
// U+2028/U+2029 as \u2028 \u2029; the quote, the backslash, \n, \r and \t in
// their short escapes, other control characters as \u00XX (\b and \f as
// \u0008 and \u000c), invalid UTF-8 as U+FFFD (the character itself); every
// number as a double in the shortest form that reads back to the same value,
// in exponent form below 1e-6 and from 1e21 upward ("1e-7", "1e+21"), so 443
// stays 443 and -0 is "-0".
std::string canonicalJson(const Json& value);

// The same rules for one string (quotes included).
std::string canonicalString(std::string_view s);
// The same rules for one number.
std::string canonicalNumber(double v);

// Writes an object's members in their stored order (records with fixed
// member order), the values themselves canonical.
std::string canonicalJsonOrdered(const Json& object);

// Values as they are held: object members in their stored order at every
// depth, strings and numbers canonical (stored records whose unknown members
// must come back as they were).
std::string heldJson(const Json& value);

// Documents handed on to other programs: compact; members sorted in byte
// order at every depth (sortMembers) or in stored order; strings canonical;
// integers as their own digits, other numbers canonical.
std::string writeJson(const Json& value, bool sortMembers);

// A raw node: JSON text that every writer above emits exactly as it stands
// (a number kept as written, or a part rendered beforehand). It is a binary
// value, which parsing never produces.
Json rawJson(std::string_view text);
bool isRawJson(const Json& v);
std::string rawJsonText(const Json& v);

// Tolerant member reading: a missing member, null or a value of another type
// reads as the zero value. Member names match exactly.
std::string fieldString(const Json& object, std::string_view name);
long long fieldInt(const Json& object,
                   std::string_view name);  // integral numbers only (a double with no fraction counts)
bool fieldBool(const Json& object, std::string_view name);
const Json* fieldObject(const Json& object, std::string_view name);  // nullptr unless an object
const Json* fieldArray(const Json& object, std::string_view name);   // nullptr unless an array

// Case-insensitive record binding: the first member whose name equals `name`
// without regard to ASCII case, or nullptr.
const Json* memberCI(const Json& object, std::string_view name);
std::string fieldStringCI(const Json& object, std::string_view name);
long long fieldIntCI(const Json& object, std::string_view name);
bool fieldBoolCI(const Json& object, std::string_view name);

}  // namespace common
