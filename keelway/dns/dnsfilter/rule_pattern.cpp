/*
 * Breaks the pattern part of a rule into anchors and bare text, and derives from it an expression
 * or literal pieces. rule_regex_text runs analyze_pattern again on the stored rule text, and
 * compile_rule_regex compiles the result. pattern_shortcuts blanks out optional syntax with
 * cleaning_expressions, then cuts the rest with split_regex_shortcuts. is_plain_domain and
 * badfilter_target_text work on text alone. The views handed out point into the caller's text,
 * which has to outlive them.
 */
#include "keelway/dns/dnsfilter/rule_pattern.h"

#include <algorithm>
#include <array>
#include <optional>

#include "keelway/common/net_utils.h"
#include "keelway/common/regex.h"
#include "keelway/common/text_utils.h"

namespace hc::dns::dnsfilter {

namespace {

constexpr std::array<std::string_view, 8> kSchemePrefixes = {"https://", "http://", "http*://", "ws://",
                                                             "wss://",   "ws*://",  "://",      "//"};

// A marker's position here is its index in the `removed` array of analyze_pattern, so the two must
// keep the same length.
constexpr std::string_view kEndMarkers = "|^/";

constexpr std::string_view kSpecialBytes = "$()*+.?[\\]^{|}";

// Two-byte escapes that stand for a class or an assertion, never for a literal.
constexpr std::array<std::string_view, 15> kSkippedEscapes = {"\\n", "\\r", "\\t", "\\d", "\\D", "\\w", "\\W", "\\s",
                                                              "\\S", "\\b", "\\B", "\\<", "\\>", "\\A", "\\Z"};

bool is_special(char c) {
    return kSpecialBytes.find(c) != std::string_view::npos;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_domain_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '*' || c == '-' || c == '.' ||
           c == '_';
}

// The expressions that blank out groups, quantifiers, classes and escaped letters
// before the literal pieces are cut; built on first use, shared read-only after that.
// One that does not compile is left out for the whole run.
const std::vector<const Regex*>& cleaning_expressions() {
    static const std::array<Regex, 4> kExpressions = {
        Regex{R"re(([^\\]*)\([^\\]*\))re", PCRE2_CASELESS},
        Regex{R"re(([^\\]*)\{[^\\]*\})re", PCRE2_CASELESS},
        Regex{R"re(([^\\]*)\[[^\\]*\])re", PCRE2_CASELESS},
        Regex{R"re(([^\\]*)\\[a-zA-Z])re", PCRE2_CASELESS},
    };
    // Holds pointers into kExpressions, which works because both are static and the array is built
    // first.
    static const std::vector<const Regex*> kValid = [] {
        std::vector<const Regex*> valid;
        for (const Regex& re : kExpressions) {
            if (re.valid()) {
                valid.push_back(&re);
            }
        }
        return valid;
    }();
    return kValid;
}

}  // namespace

PatternInfo analyze_pattern(std::string_view pattern) {
    PatternInfo info;
    info.text = pattern;
    std::string_view& text = info.text;
    if (pattern.size() >= 2 && pattern.front() == '/' && pattern.back() == '/') {
        info.is_regex = true;
        text = pattern.substr(1, pattern.size() - 2);
        return info;
    }
    if (text.size() >= 2 && text.starts_with("||")) {
        info.anchors |= PA_DOMAIN_START;
        text.remove_prefix(2);
    } else if (!text.empty() && text.front() == '|') {
        info.anchors |= PA_START;
        text.remove_prefix(1);
    }
    for (std::string_view prefix : kSchemePrefixes) {
        if (text.starts_with(prefix)) {
            text.remove_prefix(prefix.size());
            // A scheme fixes where the name begins, so it implies PA_DOMAIN_START unless a single
            // '|' has already asked for the stricter PA_START.
            info.anchors = (info.anchors & PA_START) ? uint32_t(PA_START) : (info.anchors | PA_DOMAIN_START);
            break;
        }
    }
    // Each marker is taken off at most once, in whatever order they stand: "a.test^|" loses both,
    // while "a.test||" keeps one '|', which is_valid_pattern then refuses.
    bool removed[3] = {false, false, false};
    while (!text.empty()) {
        size_t marker = kEndMarkers.find(text.back());
        if (marker == std::string_view::npos || removed[marker]) {
            break;
        }
        removed[marker] = true;
        text.remove_suffix(1);
        info.anchors |= PA_END;
    }
    size_t colon = text.find(':');
    if (!text.empty() && colon != std::string_view::npos) {
        std::string_view port = text.substr(colon + 1);
        bool one_colon = port.find(':') == std::string_view::npos;
        // A single colon followed by one to five digits is a port: "a.test:8080" becomes "a.test",
        // closed by PA_END. The number itself is not range-checked.
        if (one_colon && !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), is_digit)) {
            text = text.substr(0, colon);
            info.anchors |= PA_END;
        } else {
            size_t last = text.rfind(':');
            // "[::1]:53" has its last colon at 5, so three bytes from 1 give "::1". Requiring
            // `last` >= 2 keeps `last - 2` from wrapping below zero.
            if (text.front() == '[' && last >= 2 && text[last - 1] == ']') {
                text = text.substr(1, last - 2);
                info.anchors |= PA_START | PA_END;
            }
        }
    }
    // Looked up last, so the star of a "http*://" prefix, already removed, does not count as a
    // wildcard.
    info.has_wildcard = text.find('*') != std::string_view::npos;
    return info;
}

std::string rule_regex_text(const DnsFilter::Rule& rule) {
    std::string_view text = rule.text;
    if (text.size() >= 2 && text.starts_with("@@")) {
        text.remove_prefix(2);
    }
    std::string_view pattern = text;
    if (!(!text.empty() && text.front() == '/' && text.back() == '/')) {
        pattern = utils::rsplit2_by(text, '$', true).first;
    }
    PatternInfo info = analyze_pattern(pattern);
    if (info.is_regex) {
        return std::string{info.text};
    }
    std::string_view body = info.text;
    std::string_view suffix;
    // The final dot goes only when the end is anchored; in an open-ended pattern it is still part
    // of what must match.
    if (info.anchors & PA_END) {
        suffix = "$";
        if (!body.empty() && body.back() == '.') {
            body.remove_suffix(1);
        }
    }
    std::string_view prefix;
    if (info.anchors & PA_START) {
        prefix = "^";
    } else if (info.anchors & PA_DOMAIN_START) {
        // Written in pattern syntax, since the loop below rewrites it too: "^(*.)?" comes out as
        // "^(.*\.)?", which lets subdomains match.
        prefix = "^(*.)?";
    }
    std::string joined;
    joined.reserve(prefix.size() + body.size() + suffix.size());
    joined.append(prefix).append(body).append(suffix);
    std::string out;
    out.reserve(joined.size() * 2);
    for (char c : joined) {
        switch (c) {
            case '.':
                out += "\\.";
                break;
            case '*':
                out += ".*";
                break;
            // Address patterns such as "[::1]" may carry brackets, which must stay
            // literal rather than become a character class.
            case '[':
                out += "\\[";
                break;
            case ']':
                out += "\\]";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

std::vector<std::string_view> split_regex_shortcuts(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < text.size()) {
        if (!is_special(text[i])) {
            size_t start = i;
            while (i < text.size() && !is_special(text[i])) {
                ++i;
            }
            pieces.push_back(text.substr(start, i - start));
            continue;
        }
        std::string_view rest = text.substr(i);
        bool escape = std::any_of(kSkippedEscapes.begin(), kSkippedEscapes.end(),
                                  [rest](std::string_view e) { return rest.starts_with(e); });
        // A listed escape is skipped with its letter; for another one only the backslash goes.
        // "ads\d+\.test" yields "ads" and "test", without a stray "d".
        i += escape ? 2 : 1;
    }
    return pieces;
}

Regex compile_rule_regex(const DnsFilter::Rule& rule) {
    return Regex{rule_regex_text(rule), PCRE2_CASELESS, kRuleRegexLimits};
}

std::vector<std::string> pattern_shortcuts(std::string_view pattern) {
    std::string s{pattern};
    for (const Regex* re : cleaning_expressions()) {
        // The dots put in place of a removed part act as separators: "ab(c)de" becomes "ab...de"
        // and yields "ab" and "de", not "abde". Without a result the text stays as it was.
        if (std::optional<std::string> cleaned = re->replace(s, "$1...")) {
            s = std::move(*cleaned);
        }
    }
    std::vector<std::string> out;
    for (std::string_view piece : split_regex_shortcuts(s)) {
        out.emplace_back(piece);
    }
    return out;
}

bool is_plain_domain(std::string_view text) {
    // All tests must hold and none has side effects, so the address parse, the dearest,
    // comes last: most texts fail the byte tests first.
    if (text.empty() || text.back() == '.' || text.size() >= 256 || text.front() == '.') {
        return false;
    }
    if (!std::all_of(text.begin(), text.end(), is_domain_byte)) {
        return false;
    }
    size_t label = 0;
    for (char c : text) {
        label = c == '.' ? 0 : label + 1;
        if (label >= 64) {
            return false;
        }
    }
    if (text.find('*') != std::string_view::npos) {
        return false;
    }
    // Past the byte test only a dotted-decimal IPv4 text can still be an address
    // (an IPv6 literal needs a ':'), so only such a text is parsed.
    bool dotted_digits = std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || c == '.'; });
    // A text of digits and dots that does not parse as an address still counts as a domain.
    return !dotted_digits || !utils::str_to_socket_address(text).valid();
}

std::string badfilter_target_text(const DnsFilter::Rule& rule) {
    static constexpr std::string_view kBadfilter = "badfilter";
    std::string text = rule.text;
    size_t dollar = text.rfind('$');
    if (dollar == std::string::npos) {
        return text;
    }
    size_t at = text.find(kBadfilter, dollar + 1);
    if (at == std::string::npos) {
        return text;
    }
    // The search began after the '$', so at - 1 is in range. One separator goes with the word:
    // "$important,badfilter" leaves "$important", "$badfilter,important" leaves "$important", and
    // "$badfilter" alone takes the '$' with it.
    char before = text[at - 1];
    size_t end = at + kBadfilter.size();
    if (before == ',') {
        text.erase(at - 1, kBadfilter.size() + 1);
    } else if (before == '$' && end == text.size()) {
        text.resize(dollar);
    } else if (before == '$') {
        text.erase(at, kBadfilter.size() + (end < text.size() && text[end] == ',' ? 1 : 0));
    } else {
        text.erase(at, kBadfilter.size());
    }
    // "||a.test^ $badfilter" cancels "||a.test^": the parser trims both sides of the last '$'.
    while (!text.empty() && utils::is_blank(text.back())) {
        text.pop_back();
    }
    return text;
}

}  // namespace hc::dns::dnsfilter
