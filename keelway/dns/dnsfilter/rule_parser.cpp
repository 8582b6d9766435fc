/*
 * Sorts a filter-list line by its form and turns it into a ParsedRule whose match_kind and
 * match_texts say how it can be looked up. parse_rule tries a bare domain, then a hosts-file line,
 * and hands the rest to parse_adblock_rule. That one splits pattern from modifiers, lets
 * extract_modifiers run the kModifiers table, and picks the simplest match kind the pattern
 * allows, an expression being the last resort. The content and its exception bit must exist before
 * modifiers are read, and rule.text before the expression is derived from it.
 */
#include "keelway/dns/dnsfilter/rule_parser.h"

#include <algorithm>
#include <array>

#include "keelway/common/net_utils.h"
#include "keelway/common/regex.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/text_utils.h"
#include "keelway/dns/dnsfilter/parser_log.h"

namespace hc::dns {

bool DnsFilter::is_valid_rule(std::string_view text) {
    return dnsfilter::parse_rule(text, nullptr).has_value();
}

namespace dnsfilter {

namespace {

constexpr std::string_view kAdblockTag = "parse_adblock_rule";
constexpr std::string_view kModifiersTag = "extract_modifiers";
constexpr std::string_view kDnstypeTag = "parse_dnstype_modifier";
constexpr size_t kMaxAddressLength = 45;

// Cosmetic markers as they follow the '#' that split a domain-only candidate.
constexpr std::array<std::string_view, 10> kCosmeticTails = {"#",   "@#",  "?#",   "@?#", "$#",
                                                             "@$#", "?$#", "@?$#", "%#",  "@%#"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '*' || c == '-' || c == '.' ||
           c == '_';
}

bool is_address_byte(char c) {
    return is_hex(c) || c == '*' || c == '.' || c == ':' || c == '[' || c == ']';
}

bool labels_short(std::string_view text) {
    size_t label = 0;
    for (char c : text) {
        label = c == '.' ? 0 : label + 1;
        if (label >= 64) {
            return false;
        }
    }
    return true;
}

// At most 255 bytes of name characters with labels shorter than 64 bytes.
bool is_name_like(std::string_view text) {
    return text.size() <= 255 && std::all_of(text.begin(), text.end(), is_name_byte) && labels_short(text);
}

bool is_address_like(std::string_view text) {
    return !text.empty() && text.size() <= 45 && std::all_of(text.begin(), text.end(), is_address_byte);
}

// Expects the text that analyze_pattern leaves once markers, scheme and port are cut off. A '^' or
// '|' still inside it fits none of the three accepted forms, so the line is refused.
bool is_valid_pattern(std::string_view p) {
    if (is_name_like(p) || is_address_like(p)) {
        return true;
    }
    // An address range: "address/prefix", the prefix 0 to 255 with leading zeros allowed.
    auto [left, right] = utils::rsplit2_by(p, '/', true);
    if (right.empty() || !is_address_like(left) || !std::all_of(right.begin(), right.end(), is_digit)) {
        return false;
    }
    // Leading zeros go first so that the length test bounds the number before it is summed: "008"
    // becomes 8, "000" becomes an empty text worth 0, "0256" becomes 256 and is refused, and a
    // long run of digits never overflows the int.
    size_t first = right.find_first_not_of('0');
    right = first == std::string_view::npos ? std::string_view{} : right.substr(first);
    if (right.size() > 3) {
        return false;
    }
    int value = 0;
    for (char c : right) {
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

std::string_view rtrim(std::string_view text) {
    while (!text.empty() && utils::is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// `tail` starts after the first '#', so "a.test##.ad" arrives as "#.ad" and matches the first
// entry, while "a.test#note" arrives as "note" and is an ordinary comment.
bool has_cosmetic_marker(std::string_view tail) {
    return std::any_of(kCosmeticTails.begin(), kCosmeticTails.end(),
                       [tail](std::string_view m) { return tail.starts_with(m); });
}

ParsedRule make_domain_rule(std::string_view text) {
    ParsedRule out;
    out.rule.text = std::string{text};
    out.rule.content = PatternContent{};
    out.match_kind = MK_EXACT;
    out.match_texts.push_back(utils::ascii_lowercase(text));
    return out;
}

std::optional<ParsedRule> parse_hosts_line(std::string_view line) {
    // The comment is cut before the split so that its words are not taken for host names: "::1
    // a.test # b.test" names one host. An address alone yields no rule.
    std::string_view text = rtrim(utils::split2_by(line, '#').first);
    std::vector<std::string_view> fields = utils::split_by_any_of(text, " \t", false, true);
    if (fields.size() < 2 || !(utils::is_valid_ip4(fields[0]) || utils::is_valid_ip6(fields[0]))) {
        return std::nullopt;
    }
    ParsedRule out;
    for (size_t i = 1; i < fields.size(); ++i) {
        std::string_view name = fields[i];
        // One bad name refuses the whole line, not just itself. A name with a '*' passes whatever
        // its other bytes or its length.
        if (!is_name_like(name) && name.find('*') == std::string_view::npos) {
            return std::nullopt;
        }
        if (!name.empty() && name.back() == '.') {
            name.remove_suffix(1);
        }
        out.match_texts.push_back(utils::ascii_lowercase(name));
    }
    if (out.match_texts.empty()) {
        return std::nullopt;
    }
    out.rule.text = std::string{text};
    out.rule.content = HostsContent{std::string{fields[0]}};
    out.match_kind = MK_EXACT;
    return out;
}

using ParamParser = bool (*)(ParsedRule& rule, std::string_view params, const PatternInfo& pattern, const Logger* log);

// Adapts parse_dnsrewrite_modifier to the ParamParser shape. Like denyallow_parser it dereferences
// content.params and reads the exception bit, so parse_adblock_rule fills both in before any
// modifier is read.
bool dnsrewrite_parser(ParsedRule& rule, std::string_view params, const PatternInfo& pattern, const Logger* log) {
    auto& content = std::get<PatternContent>(rule.rule.content);
    return parse_dnsrewrite_modifier(content.props & RP_EXCEPTION, params, pattern, *content.params, log);
}

bool denyallow_parser(ParsedRule& rule, std::string_view params, const PatternInfo& pattern, const Logger* log) {
    auto& content = std::get<PatternContent>(rule.rule.content);
    return parse_denyallow_modifier(content.props & RP_EXCEPTION, params, pattern, *content.params, log);
}

struct Modifier {
    std::string_view name;
    RuleProp bit;
    ParamParser parser;
};

constexpr std::array<Modifier, 5> kModifiers = {{
    {"important", RP_IMPORTANT, nullptr},
    {"badfilter", RP_BADFILTER, nullptr},
    {"dnstype", RP_DNSTYPE, &parse_dnstype_modifier},
    {"dnsrewrite", RP_DNSREWRITE, &dnsrewrite_parser},
    {"denyallow", RP_DENYALLOW, &denyallow_parser},
}};

bool extract_modifiers(ParsedRule& rule, std::string_view text, const PatternInfo& pattern, const Logger* log) {
    auto& props = std::get<PatternContent>(rule.rule.content).props;
    for (std::string_view item : utils::split_by(text, ',', false, true)) {
        const Modifier* modifier = nullptr;
        for (const Modifier& m : kModifiers) {
            // The byte after the name has to be '=', or a longer word would pass by its beginning:
            // "dnstype=A" matches, "dnstypes" does not.
            if (item == m.name ||
                (item.starts_with(m.name) && item.size() > m.name.size() && item[m.name.size()] == '=')) {
                modifier = &m;
                break;
            }
        }
        if (modifier == nullptr) {
            DNSFILTER_REJECT(log, kModifiersTag, "Unknown modifier: {}", item);
            return false;
        }
        // The match leaves only the bare name or the name followed by '=', so extra length means a
        // '='. A bare "dnstype" reaches its parser with empty params, while "dnstype=" is refused
        // before that.
        bool has_equals = item.size() > modifier->name.size();
        std::string_view params = has_equals ? item.substr(modifier->name.size() + 1) : std::string_view{};
        if (has_equals && modifier->parser == nullptr) {
            DNSFILTER_REJECT(log, kModifiersTag, "Modifier can't have parameters: {}", item);
            return false;
        }
        if (has_equals && params.empty()) {
            DNSFILTER_REJECT(log, kModifiersTag, "Modifier has empty parameters section: {}", item);
            return false;
        }
        if (modifier->parser != nullptr && !modifier->parser(rule, params, pattern, log)) {
            return false;
        }
        // Tested after the parser has run: in "dnstype=A,dnstype=MX" the second value has already
        // replaced the first, but false makes the caller drop the whole rule.
        if (props & modifier->bit) {
            DNSFILTER_REJECT(log, kModifiersTag, "Duplicated modifier: {}", modifier->name);
            return false;
        }
        props |= modifier->bit;
    }
    return true;
}

// A '*' right after a literal byte makes that byte optional, so it is no required piece.
bool has_star_after_literal(std::string_view p) {
    // Starts at 1 so that p[i - 1] exists. In "ab*" the 'b' is starred, in "a.*" the star belongs
    // to the dot. The 'd' of "\d*" counts as a literal too, which merely costs the rule its
    // pieces.
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] == '*' && std::string_view{"$()*+.?[\\]^{|}"}.find(p[i - 1]) == std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool only_stars_and_dots(std::string_view p) {
    return std::all_of(p.begin(), p.end(), [](char c) { return c == '*' || c == '.'; });
}

// Whether a CIDR range can be read from the text at all; spares the range parser
// every domain pattern.
bool may_be_cidr(std::string_view p) {
    return std::all_of(p.begin(), p.end(),
                       [](char c) { return is_hex(c) || c == '.' || c == ':' || c == '/' || utils::is_blank(c); });
}

std::optional<ParsedRule> parse_adblock_rule(std::string_view line, const Logger* log) {
    std::string_view rest = line;
    bool exception = false;
    if (rest.size() >= 2 && rest.starts_with("@@")) {
        exception = true;
        rest.remove_prefix(2);
    }
    std::string_view pattern;
    std::string_view modifiers;
    // An expression without modifiers is kept whole, because a '$' inside it belongs to the
    // expression. "/ads$/" goes this way; "/ads/$important" does not end in '/' and is split at
    // its last '$'.
    if (rest.size() >= 2 && rest.front() == '/' && rest.back() == '/') {
        pattern = rest;
    } else {
        std::tie(pattern, modifiers) = utils::rsplit2_by(rest, '$', true);
    }
    PatternInfo info = analyze_pattern(pattern);
    std::string_view p = info.text;
    if (!info.is_regex && !is_valid_pattern(p)) {
        DNSFILTER_REJECT(log, kAdblockTag, "Invalid domain name: {}", p);
        return std::nullopt;
    }
    ParsedRule out;
    out.rule.content = PatternContent{exception ? RuleProps{RP_EXCEPTION} : 0, std::make_unique<ModifierParams>()};
    out.match_kind = MK_EXACT;
    if (!modifiers.empty() && !extract_modifiers(out, modifiers, info, log)) {
        return std::nullopt;
    }
    RuleProps props = std::get<PatternContent>(out.rule.content).props;
    // Width is judged on the text without its markers, so "||a^" counts as one byte and is
    // refused. The three listed modifiers lift the limit, as in "*$dnstype=A"; "important" and
    // "badfilter" do not.
    if (!(props & (RP_DNSTYPE | RP_DNSREWRITE | RP_DENYALLOW)) && (p.size() < 3 || only_stars_and_dots(p))) {
        DNSFILTER_REJECT(log, kAdblockTag, "Too wide rule: {}", p);
        return std::nullopt;
    }
    out.rule.text = std::string{line};
    if (props & RP_BADFILTER) {
        return out;
    }
    static constexpr uint32_t kExact = PA_START | PA_END;
    static constexpr uint32_t kSubdomains = PA_DOMAIN_START | PA_END;
    if (!info.is_regex) {
        // Only a text with a ':' (IPv6) or of digits and dots (IPv4) can be an address.
        bool may_be_address =
            p.find(':') != std::string_view::npos ||
            (!p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return is_digit(c) || c == '.'; }));
        SocketAddress address = may_be_address ? SocketAddress{p, 0} : SocketAddress{};
        // The lookup text is printed from the parsed address, so "|::1|" and "|0:0:0:0:0:0:0:1|"
        // end up with the same text.
        if (info.anchors == kExact && address.valid()) {
            out.match_kind = MK_EXACT;
            out.match_texts.push_back(utils::addr_to_str(address.addr()));
            return out;
        }
        if (!info.has_wildcard && !address.valid() && may_be_cidr(p)) {
            CidrRange range{p};
            if (range.valid()) {
                out.match_kind = MK_CIDR;
                out.cidr = std::move(range);
                return out;
            }
        }
        // A name fixed at both ends needs no expression: "|a.test|" becomes MK_EXACT and
        // "||a.test^" MK_SUBDOMAINS, both with the text "a.test".
        if (!info.has_wildcard && (info.anchors == kExact || info.anchors == kSubdomains)) {
            std::string_view name = p;
            if (!name.empty() && name.back() == '.') {
                name.remove_suffix(1);
            }
            out.match_kind = info.anchors == kExact ? MK_EXACT : MK_SUBDOMAINS;
            out.match_texts.push_back(utils::ascii_lowercase(name));
            return out;
        }
        // Without anchors the pattern is cut at its stars: "ads*Track" gives "ads" and "track". If
        // no piece is left, the kind says so and match_texts stays empty.
        if (info.anchors == 0) {
            for (std::string_view piece : utils::split_by(p, '*', false, true)) {
                out.match_texts.push_back(utils::ascii_lowercase(piece));
            }
            out.match_kind = out.match_texts.empty() ? MK_SHORTCUTS_AND_REGEX : MK_SHORTCUTS;
            return out;
        }
    }
    // Pieces stand for required literals only; alternation, counted or starred
    // literals make them optional, so such expressions are matched by the regex alone.
    bool optional_literals = p.find('?') != std::string_view::npos ||
                             (info.is_regex && (p.find('|') != std::string_view::npos ||
                                                p.find('{') != std::string_view::npos || has_star_after_literal(p)));
    // "||ads*.a.test^" gives the pieces "ads", "a" and "test", whereas "/ads|track/" gets none and
    // becomes MK_REGEX.
    if (!optional_literals) {
        for (const std::string& piece : pattern_shortcuts(p)) {
            out.match_texts.push_back(utils::ascii_lowercase(piece));
        }
    }
    out.match_kind = out.match_texts.empty() ? MK_REGEX : MK_SHORTCUTS_AND_REGEX;
    // Compiled only to refuse a bad expression while parsing. The object is dropped, and
    // compile_rule_regex later derives the same text from the rule again, adding the match limits.
    std::string regex_text = rule_regex_text(out.rule);
    if (!Regex{regex_text, PCRE2_CASELESS}.valid()) {
        DNSFILTER_REJECT(log, kAdblockTag, "Invalid regex: {}", regex_text);
        return std::nullopt;
    }
    return out;
}

}  // namespace

bool parse_dnstype_modifier(ParsedRule& rule, std::string_view params, const PatternInfo& /*pattern*/,
                            const Logger* log) {
    bool exception = std::get<PatternContent>(rule.rule.content).props & RP_EXCEPTION;
    // On an exception rule a bare "dnstype" is stored as an exclusion of nothing, which stands for
    // every type.
    if (params.empty()) {
        if (!exception) {
            DNSFILTER_REJECT(log, kDnstypeTag, "Blocking rule must have some types specified");
            return false;
        }
        rule.dns_types = DnsTypeRestriction{{}, true};
        return true;
    }
    std::vector<std::string_view> items = utils::split_by(params, '|', false, true);
    if (items.empty()) {
        DNSFILTER_REJECT(log, kDnstypeTag, "Malformed modifier parameters: {}", params);
        return false;
    }
    std::vector<uint32_t> enabled;
    std::vector<uint32_t> excluded;
    for (std::string_view item : items) {
        bool exclude = item.starts_with('~');
        if (exclude) {
            item.remove_prefix(1);
        }
        uint32_t type = rr_type_by_name(item);
        if (type == 0) {
            DNSFILTER_REJECT(log, kDnstypeTag, "Unexpected DNS type: {}", item);
            return false;
        }
        // Types are compared by number. "A|~A" fails on the search in `other`, "A|A" on the one in
        // `same`.
        auto& same = exclude ? excluded : enabled;
        auto& other = exclude ? enabled : excluded;
        if (std::find(other.begin(), other.end(), type) != other.end()) {
            DNSFILTER_REJECT(log, kDnstypeTag, "DNS type can't be both enabled and excluded: {}", item);
            return false;
        }
        if (std::find(same.begin(), same.end(), type) != same.end()) {
            DNSFILTER_REJECT(log, kDnstypeTag, "Duplicated DNS type: {}", item);
            return false;
        }
        same.push_back(type);
    }
    // Enabled types win: in "A|~MX" naming A already shuts out the rest, so {1} is kept with
    // excluding false. "~A|~MX" keeps {1, 15} with excluding true.
    if (!enabled.empty()) {
        rule.dns_types = DnsTypeRestriction{std::move(enabled), false};
    } else {
        rule.dns_types = DnsTypeRestriction{std::move(excluded), true};
    }
    return true;
}

// Comments, blank lines and refused hosts-file lines give null without a log line, since the
// logger is handed to parse_adblock_rule alone.
std::optional<ParsedRule> parse_rule(std::string_view line, const Logger* log) {
    if (line.empty() || line.front() == '!' || line.front() == '#') {
        return std::nullopt;
    }
    std::string_view trimmed = utils::trim(line);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    size_t hash = trimmed.find('#');
    std::string_view head = trimmed.substr(0, hash);
    // In "a.test##.ad" the head is a plain domain, but the marker keeps it from becoming a rule
    // for that domain. The line goes on to parse_adblock_rule, where the '#' makes the pattern
    // invalid.
    if (is_plain_domain(head)) {
        if (hash == std::string_view::npos || !has_cosmetic_marker(trimmed.substr(hash + 1))) {
            return make_domain_rule(head);
        }
    } else if (std::string_view name = rtrim(head); name.size() != head.size() && is_plain_domain(name)) {
        return make_domain_rule(name);
    }
    // An address literal is shorter than 46 bytes, so a hosts-file line has its first
    // blank within the first 46 bytes; longer lines need no full search.
    if (trimmed.substr(0, kMaxAddressLength + 1).find_first_of(" \t") != std::string_view::npos) {
        auto [first, second] = utils::split2_by_any_of(trimmed, " \t", true);
        // Once the first field is a valid address, parse_hosts_line decides alone: a line it
        // refuses is not tried again as a pattern.
        if (!second.empty() && (utils::is_valid_ip4(first) || utils::is_valid_ip6(first))) {
            return parse_hosts_line(trimmed);
        }
    }
    return parse_adblock_rule(trimmed, log);
}

}  // namespace dnsfilter

}  // namespace hc::dns
