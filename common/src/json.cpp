/*
 * Parses JSON text into nlohmann documents, writes them back in several styles and looks up object
 * members with defaults for missing or mistyped ones. Input first has its invalid UTF-8 replaced;
 * it then goes to the library's own parser or, through saxParse, to RawNumberBuilder, which can
 * keep numbers as text. Such text sits in the tree as a raw node, made by rawJson and stored with
 * the library's binary type, which JSON text cannot produce. The document writers share
 * appendJson, which copies raw nodes through unchanged, so a number kept that way returns exactly
 * as it was written.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "common/encoding.h"
#include "common/quoted_text.h"
#include "utf8.h"

namespace common {

namespace {

// Documents nested deeper than this are refused instead of risking the stack
// of the recursive writer.
constexpr int kMaxDepth = 10000;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads \uXXXX at s[i] (s[i] == '\\'); returns the unit or -1.
int escapedUnit(std::string_view s, size_t i) {
    // The length check comes first, so an index near or past the end gives -1. prepareForParser
    // relies on that when it looks for a second escape.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const int h = hexValue(s[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Only finds where a token ends; whether the token is a valid number is left to the parser.
bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Prepares repaired text for the parser:
//  - a bare "-0" becomes "-0.0", so that the parser keeps the negative zero
//    (it would store "-0" as the integer 0);
//  - a \u escape of a lone surrogate becomes \ufffd, the same replacement
//    that invalid UTF-8 gets, instead of failing the whole document;
//  - nesting deeper than kMaxDepth is refused.
//  - with `numbers` given, the text of every number token, in document order
//    (the order in which the parser reports them).
bool prepareForParser(const std::string& in, std::string& out, std::string* error,
                      std::vector<std::string>* numbers = nullptr) {
    out.clear();
    out.reserve(in.size() + 8);
    bool inString = false;
    int depth = 0;
    const size_t n = in.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = in[i];
        // A token starts only where the character before is not part of a number, so the '-' in
        // "1e-5" does not begin a second one. An extra or missing entry would shift every later
        // number in RawNumberBuilder.
        if (numbers && !inString && (c == '-' || (c >= '0' && c <= '9')) && (i == 0 || !isNumberChar(in[i - 1]))) {
            size_t end = i + 1;
            while (end < n && isNumberChar(in[end])) ++end;
            // Taken from the input rather than the rewritten output, so the list holds "-0" and
            // not "-0.0".
            numbers->emplace_back(in, i, end - i);
        }
        if (inString) {
            // An escaped quote never reaches this test, because the branch below consumes the
            // backslash together with the character after it.
            if (c == '"') {
                inString = false;
            } else if (c == '\\' && i + 1 < n) {
                if (in[i + 1] == 'u') {
                    const int u = escapedUnit(in, i);
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        const int low = escapedUnit(in, i + 6);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            out.append(in, i, 12);
                            i += 11;
                            continue;
                        }
                        // Only the six characters of the high surrogate are replaced. The escape
                        // after it, if there is one, is examined on its own in the next round.
                        out += "\\ufffd";
                        i += 5;
                        continue;
                    }
                    if (u >= 0xDC00 && u <= 0xDFFF) {
                        out += "\\ufffd";
                        i += 5;
                        continue;
                    }
                }
                out += c;
                // Taking both characters at once keeps the second backslash of "\\\\" from being
                // read as the start of another escape.
                out += in[++i];
                continue;
            }
            out += c;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                // Brackets inside strings do not count, since string content never reaches this
                // switch.
                if (++depth > kMaxDepth) {
                    if (error) *error = "exceeded max depth";
                    return false;
                }
                break;
            case ']':
            case '}':
                // Unbalanced text can take depth below zero; the parser then refuses the document.
                --depth;
                break;
            case '-':
                // Not the sign of an exponent ("1e-0"), which belongs to a float already.
                if (i + 1 < n && in[i + 1] == '0' && (out.empty() || (out.back() != 'e' && out.back() != 'E'))) {
                    // The end of the text counts as a delimiter, so a document of just "-0" is
                    // rewritten too. "-0.5" and "-0e1" are floats already, and the malformed "-01"
                    // is left for the parser to refuse.
                    const char next = i + 2 < n ? in[i + 2] : ' ';
                    if (!(next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9'))) {
                        out += "-0.0";
                        ++i;
                        continue;
                    }
                }
                break;
            default:
                break;
        }
        out += c;
    }
    return true;
}

void appendCanonicalString(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // The unsigned type keeps bytes from 0x80 up out of the ASCII branch.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // \b and \f take the \u00XX form, like '<', '>' and '&'.
            if (std::string_view escape = shortEscape(c, false); !escape.empty()) {
                out += escape;
            } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                appendU00Escape(out, c, false);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        size_t len = 0;
        const int32_t cp = detail::decodeUtf8(s, i, len);
        if (cp < 0) {
            out += detail::kReplacement;
        } else if (cp == 0x2028) {
            out += "\\u2028";
        } else if (cp == 0x2029) {
            out += "\\u2029";
        } else {
            out.append(s.data() + i, len);
        }
        // Invalid input advances by len as well, so the loop depends on decodeUtf8 setting it
        // above zero. Each invalid stretch yields one replacement.
        i += len;
    }
    out += '"';
}

void appendCanonicalNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {  // never produced by the parser; JSON has no such numbers
        out += "null";
        return;
    }
    // The shortest round-trip digits come from the scientific form; the
    // layout (fixed or exponent) is chosen afterwards, so large integral
    // values print their shortest digits padded with zeros rather than the
    // exact binary value.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci[0] == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const size_t epos = sci.find('e');
    std::string digits;
    // Drops the point to get bare digits: 1500 prints as "1.5e+03", which gives digits "15" and
    // exponent 3.
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    // from_chars accepts a leading '-' but not '+', so a plus sign is stepped over.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

    if (negative) out += '-';
    const double a = std::fabs(v);
    // Outside this range the exponent form is used: 1e21 gives "1e+21" and 1e-7 gives "1e-7",
    // while 1e-6 is still written as "0.000001".
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        if (exp < 0) {
            out += "e-";
            out += std::to_string(-exp);
        } else {
            out += "e+";
            if (exp < 10) out += '0';
            out += std::to_string(exp);
        }
        return;
    }
    // The sign has been written by now, so negative zero comes out as "-0".
    if (a == 0) {
        out += '0';
        return;
    }
    // Three layouts follow. 0.0015 has exponent -3 and point -2, giving "0.", two zeros and "15".
    // 1500 has point 4 and two digits, so two zeros are appended. 12.5 has point 2 within "125",
    // so the dot goes inside.
    const int point = exp + 1;  // digits before the decimal point
    const int nd = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= nd) {
        out += digits;
        out.append(static_cast<size_t>(point - nd), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point));
    }
}

// A label stored with raw nodes. The code that recognises them looks at the binary type alone.
constexpr std::uint64_t kRawSubtype = 0x52;

// The one JSON writer behind every public form: they differ only in member
// order and in how integers are written.
struct Style {
    bool sortTop;        // members of the outermost object sorted
    bool sortNested;     // members of nested objects sorted
    // When this is false, integers beyond 2^53 may be rounded: 9007199254740993 is written as
    // 9007199254740992.
    bool exactIntegers;  // integers as their own digits rather than as doubles
};

// top is true only for the outermost value. If that is an array, the objects inside it already
// follow sortNested.
void appendJson(std::string& out, const Json& v, const Style& style, bool top) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            if (style.exactIntegers)
                out += std::to_string(v.get<int64_t>());
            else
                appendCanonicalNumber(out, static_cast<double>(v.get<int64_t>()));
            return;
        case Json::value_t::number_unsigned:
            if (style.exactIntegers)
                out += std::to_string(v.get<uint64_t>());
            else
                appendCanonicalNumber(out, static_cast<double>(v.get<uint64_t>()));
            return;
        case Json::value_t::number_float:
            appendCanonicalNumber(out, v.get<double>());
            return;
        case Json::value_t::string:
            appendCanonicalString(out, v.get_ref<const std::string&>());
            return;
        case Json::value_t::binary: {
            // Parsing never produces binary values: they are raw nodes,
            // JSON text written as it stands.
            const auto& bytes = v.get_binary();
            // The bytes go out without escaping or checking, so a raw node must hold valid JSON
            // for the result to be valid.
            out.append(bytes.begin(), bytes.end());
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                appendJson(out, e, style, false);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            // Pointers to the members are collected so that sorting needs no copies of keys or
            // values. They stay valid because v is not changed during the call.
            std::vector<std::pair<const std::string*, const Json*>> members;
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
            if (top ? style.sortTop : style.sortNested) {
                // Keys compare byte by byte, so "B" comes before "a".
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto& a, const auto& b) { return *a.first < *b.first; });
            }
            out += '{';
            bool first = true;
            for (const auto& [key, value] : members) {
                if (!first) out += ',';
                first = false;
                appendCanonicalString(out, *key);
                out += ':';
                appendJson(out, *value, style, false);
            }
            out += '}';
            return;
        }
    }
}

// Builds the document from the parser's events. Without a number list,
// integers stay integer nodes and every other number becomes a raw node of
// its text; with one, every number becomes a raw node of its text as
// written, taken from the list in order (the integer events have lost "-0").
class RawNumberBuilder : public nlohmann::json_sax<Json> {
public:
    // The list is not owned and must outlive the parse. A null pointer selects the mode without a
    // list.
    explicit RawNumberBuilder(const std::vector<std::string>* numbers) : numbers_(numbers) {}

    // Holds the finished document only after a successful parse; after a failure it may be partly
    // built.
    Json root;
    std::string error;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return numbers_ ? putNext() : put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return numbers_ ? putNext() : put(Json(v)); }
    // In list mode the parser's own text is ignored, because prepareForParser may have turned "-0"
    // into "-0.0".
    bool number_float(number_float_t, const string_t& s) override { return numbers_ ? putNext() : put(rawJson(s)); }
    bool string(string_t& v) override { return put(Json(v)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        // The container is put in its place while still empty, and its address becomes the
        // innermost one, so later values go straight into the final tree.
        stack_.push_back(slot(Json::object()));
        return true;
    }
    bool key(string_t& k) override {
        // One key is enough for all levels: a nested container is already stored under its name
        // before its own keys overwrite this.
        key_ = k;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        stack_.push_back(slot(Json::array()));
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // The message is kept for saxParse, and returning false stops the parser.
        error = ex.what();
        return false;
    }

private:
    bool put(Json&& v) {
        slot(std::move(v));
        return true;
    }
    bool putNext() {
        if (next_ >= numbers_->size()) return false;  // cannot happen: the scan saw every token
        return put(rawJson((*numbers_)[next_++]));
    }
    // Only the innermost open container changes, so the pointers to the
    // outer ones on the stack stay valid. A repeated member: the last wins.
    Json* slot(Json&& v) {
        // With nothing open, the value is the document itself, which also covers a bare number or
        // string.
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_object()) {
            Json& s = top[key_];
            s = std::move(v);
            return &s;
        }
        top.push_back(std::move(v));
        return &top.back();
    }
    const std::vector<std::string>* numbers_;
    size_t next_ = 0;
    std::vector<Json*> stack_;
    std::string key_;
};

// With strict false the parser stops after the first complete value and ignores what follows.
// Errors reach the caller the same way whether the library throws or reports them through the
// builder.
bool saxParse(const std::string& text, RawNumberBuilder& b, bool strict, std::string* error) {
    bool ok = false;
    try {
        ok = Json::sax_parse(text, &b, Json::input_format_t::json, strict);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
    // b.error is empty when a handler returned false by itself, as putNext does when the list runs
    // out; a general message then stands in.
    if (!ok && error) *error = b.error.empty() ? "invalid JSON" : b.error;
    return ok;
}

}  // namespace

// Valid text comes back unchanged. It runs before each parse, so a stray byte in a string does not
// make the whole document fail.
std::string repairUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 0;
        if (detail::decodeUtf8(text, i, len) < 0) {
            out += detail::kReplacement;
        } else {
            out.append(text.data() + i, len);
        }
        i += len;
    }
    return out;
}

// Numbers become ordinary numeric nodes here. One too large for a double, such as 1e999, makes the
// library throw, which ends as an empty result with the message in error.
std::optional<Json> parseJson(std::string_view text, std::string* error) {
    std::string prepared;
    if (!prepareForParser(repairUtf8(text), prepared, error)) return std::nullopt;
    try {
        return Json::parse(prepared);
    } catch (const Json::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

std::optional<Json> parseJsonKeepingNumbers(std::string_view text, std::string* error) {
    std::string prepared;
    std::vector<std::string> numbers;
    // The list must come from the same text that is parsed below, since the builder matches
    // numbers by position alone.
    if (!prepareForParser(repairUtf8(text), prepared, error, &numbers)) return std::nullopt;
    RawNumberBuilder b(&numbers);
    if (!saxParse(prepared, b, true, error)) return std::nullopt;
    // root is a member, so without std::move the whole tree would be copied.
    return std::move(b.root);
}

// Returns an empty string on success and the message otherwise; out is assigned only on success.
// With prefixOnly, {"a":1} followed by other text is accepted. prepareForParser is not used, so a
// lone surrogate escape is an error here.
std::string parseRawJson(std::string_view text, Json& out, bool prefixOnly) {
    RawNumberBuilder b(nullptr);
    std::string error;
    if (!saxParse(repairUtf8(text), b, !prefixOnly, &error)) return error;
    out = std::move(b.root);
    return "";
}

Json parsedNumbers(const Json& value) {
    switch (value.type()) {
        case Json::value_t::binary: {
            // A raw "1.50" becomes the number 1.5. Raw text that is not a single number, such as
            // an object, stays a raw node.
            auto parsed = parseJson(rawJsonText(value));
            return parsed && parsed->is_number() ? *parsed : value;
        }
        case Json::value_t::array: {
            Json out = Json::array();
            for (const auto& e : value) out.push_back(parsedNumbers(e));
            return out;
        }
        case Json::value_t::object: {
            Json out = Json::object();
            for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = parsedNumbers(it.value());
            return out;
        }
        default:
            return value;
    }
}

// Sorts every level and writes integers as doubles, so {"b":1,"a":2.0} gives {"a":2,"b":1}. Raw
// nodes keep their spelling; parsedNumbers has to run first if those numbers should be normalised
// as well.
std::string canonicalJson(const Json& value) {
    std::string out;
    appendJson(out, value, Style{true, true, false}, true);
    return out;
}

std::string canonicalString(std::string_view s) {
    std::string out;
    appendCanonicalString(out, s);
    return out;
}

std::string canonicalNumber(double v) {
    std::string out;
    appendCanonicalNumber(out, v);
    return out;
}

// Only the outermost members keep the order they have in the document; objects further in are
// sorted.
std::string canonicalJsonOrdered(const Json& object) {
    std::string out;
    appendJson(out, object, Style{false, true, false}, true);
    return out;
}

// Keeps the member order at every level, though integer nodes still pass through double. Raw nodes
// keep their exact text.
std::string heldJson(const Json& value) {
    std::string out;
    appendJson(out, value, Style{false, false, false}, true);
    return out;
}

// Integer nodes keep all their digits here, and one flag decides the sorting for every level.
std::string writeJson(const Json& value, bool sortMembers) {
    std::string out;
    appendJson(out, value, Style{sortMembers, sortMembers, true}, true);
    return out;
}

// The text is stored as given, without a check that it is valid JSON.
Json rawJson(std::string_view text) {
    return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawSubtype);
}

bool isRawJson(const Json& v) {
    return v.is_binary();
}

// A node of another type gives an empty string, the same as a raw node without text.
std::string rawJsonText(const Json& v) {
    if (!v.is_binary()) return {};
    const auto& bytes = v.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

namespace {

// Returns a pointer into the object, so it is valid only while the object lives and is not
// changed.
const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == name) return &it.value();
    }
    return nullptr;
}

// A missing member, null and a value of another type all give an empty string, so callers cannot
// tell them from a stored "".
std::string asString(const Json* v) {
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

long long asInt(const Json* v) {
    if (!v) return 0;
    // The library's is_number_integer is also true for unsigned values, hence the second test;
    // those need the range check below.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        // A value above the signed maximum gives 0 instead of wrapping to a negative number.
        return u <= static_cast<uint64_t>(std::numeric_limits<long long>::max()) ? static_cast<long long>(u) : 0;
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // The range check keeps the conversion defined; 2^63 itself is out of range.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            return static_cast<long long>(d);
        }
    }
    // Strings and raw number nodes end here too, so a document that keeps its numbers as text
    // needs parsedNumbers first.
    return 0;
}

// Only a real true counts; the number 1 and the string "true" give false.
bool asBool(const Json* v) {
    return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

std::string fieldString(const Json& object, std::string_view name) {
    return asString(member(object, name));
}
long long fieldInt(const Json& object, std::string_view name) {
    return asInt(member(object, name));
}
bool fieldBool(const Json& object, std::string_view name) {
    return asBool(member(object, name));
}

// Null covers both a missing member and one of another type. An empty object still gives a valid
// pointer.
const Json* fieldObject(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    return v && v->is_object() ? v : nullptr;
}

const Json* fieldArray(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    return v && v->is_array() ? v : nullptr;
}

// The first match in the object's own order wins, even if a later key matches the case exactly.
// Only ASCII letters are folded.
const Json* memberCI(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (equalsIgnoreCaseAscii(it.key(), name)) return &it.value();
    }
    return nullptr;
}

std::string fieldStringCI(const Json& object, std::string_view name) {
    return asString(memberCI(object, name));
}
long long fieldIntCI(const Json& object, std::string_view name) {
    return asInt(memberCI(object, name));
}
bool fieldBoolCI(const Json& object, std::string_view name) {
    return asBool(memberCI(object, name));
}

}  // namespace common
