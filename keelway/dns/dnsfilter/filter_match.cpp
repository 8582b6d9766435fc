// Matching one request against one loaded list: the tables give candidate line
// positions, and every candidate is read again, parsed and checked on its real text,
// so a hash collision only costs a wasted read.
#include <algorithm>
#include <string>
#include <string_view>

#include "keelway/common/common_utils.h"
#include "keelway/common/file.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/text_utils.h"
#include "keelway/dns/dnsfilter/filter.h"
#include "keelway/dns/dnsfilter/rule_parser.h"

namespace hc::dns::dnsfilter {

namespace {

// The logger is built on the first call, so it does not depend on the order in which static
// objects of other source files are set up.
const Logger& match_log() {
    static const Logger kLog{"Filter"};
    return kLog;
}

constexpr uint32_t kPtrType = 12;

// One list during one call: a file list's modification time is looked up at the first
// candidate.
struct MatchArg {
    MatchContext& context;
    const Filter& filter;
    // Set at the first candidate read from a file list. Later candidates of the same call reuse
    // the answer, and a list that yields no candidate costs no lookup.
    bool checked = false;
    // Once true, no further line is read and the loops over candidates end early. `Filter::match`
    // returns its negation.
    bool outdated = false;
};

// Every piece occurs in `host` in order, each after the end of the one before.
bool pieces_in_order(const std::vector<std::string>& pieces, std::string_view host) {
    size_t offset = 0;
    for (const std::string& piece : pieces) {
        if (offset > host.size()) {
            return false;
        }
        size_t found = host.find(piece, offset);
        if (found == std::string_view::npos) {
            return false;
        }
        offset = found + piece.size();
    }
    return true;
}

// A rule without a type list is refused here, so callers ask only when the rule carries
// RP_DNSTYPE. An excluding list admits each type it does not name, while an including list admits
// only those it names and, if empty, none.
bool type_allowed(const ParsedRule& rule, uint32_t rr_type) {
    if (!rule.dns_types.has_value()) {
        return false;
    }
    const DnsTypeRestriction& r = *rule.dns_types;
    bool listed = std::find(r.types.begin(), r.types.end(), rr_type) != r.types.end();
    if (r.excluding) {
        return !listed;
    }
    return !r.types.empty() && listed;
}

bool regex_matches(const DnsFilter::Rule& rule, std::string_view text) {
    return compile_rule_regex(rule).match(text);
}

// Tests the rule's own texts against the host, which the hash lookups alone cannot settle. A kind
// outside the cases gives false.
bool pattern_matches(const ParsedRule& rule, const MatchContext& ctx) {
    const auto in_subdomains = [&](std::string_view text) {
        return std::find(ctx.subdomains.begin(), ctx.subdomains.end(), text) != ctx.subdomains.end();
    };
    switch (rule.match_kind) {
        case MK_EXACT:
            return std::find(rule.match_texts.begin(), rule.match_texts.end(), ctx.host) != rule.match_texts.end();
        case MK_SUBDOMAINS:
            return std::any_of(rule.match_texts.begin(), rule.match_texts.end(), in_subdomains);
        case MK_SHORTCUTS:
            // Without texts `pieces_in_order` would accept every host, so an empty list is refused
            // here.
            return !rule.match_texts.empty() && pieces_in_order(rule.match_texts, ctx.host);
        case MK_REGEX: {
            // Compiled once outside the loop and then tried on each entry of `subdomains`, the
            // full host being the first.
            Regex regex = compile_rule_regex(rule.rule);
            return std::any_of(ctx.subdomains.begin(), ctx.subdomains.end(),
                               [&](std::string_view s) { return regex.match(s); });
        }
        case MK_SHORTCUTS_AND_REGEX:
            // Here an empty list of pieces is allowed, because the regex still has to match. The
            // pieces go first, so a host lacking one never pays for compiling the regex.
            return (rule.match_texts.empty() || pieces_in_order(rule.match_texts, ctx.host)) &&
                   regex_matches(rule.rule, ctx.host);
        case MK_CIDR:
            // The byte lengths must agree before `contains` is asked, so a 4-byte IPv4 address is
            // never compared with a 16-byte IPv6 range.
            return ctx.address.has_value() && rule.cidr.has_value() &&
                   ctx.address->address().size() == rule.cidr->address().size() && rule.cidr->contains(*ctx.address);
    }
    return false;
}

// Parses the candidate and appends its rule if every test passes. A line that does not parse is
// dropped silently.
void match_against_line(MatchArg& arg, std::string_view line) {
    std::optional<ParsedRule> parsed = parse_rule(line, nullptr);
    if (!parsed.has_value()) {
        return;
    }
    MatchContext& ctx = arg.context;
    const PatternContent* content = pattern_content(parsed->rule);
    // Badfilter rules skip the type, pattern and denyallow tests below, as they are looked up by
    // the text of a matched rule and not by the host.
    bool matched_at_once = content != nullptr && (content->props & RP_BADFILTER);
    if (!matched_at_once) {
        if (content != nullptr && (content->props & RP_DNSTYPE) && !type_allowed(*parsed, ctx.rr_type)) {
            return;
        }
        if (!pattern_matches(*parsed, ctx)) {
            return;
        }
        if (content != nullptr && (content->props & RP_DENYALLOW)) {
            // A denyallow rule never applies to a request whose host is itself an address.
            if (ctx.address.has_value()) {
                return;
            }
            const std::vector<std::string>& allowed = content->params->denyallow_domains;
            // One listed domain among the host's `subdomains` is enough to drop the rule, so
            // listing a domain also covers the names below it.
            for (std::string_view s : ctx.subdomains) {
                if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) {
                    return;
                }
            }
        }
    }
    dbglog(match_log(), "Domain '{}' matched against rule '{}'", ctx.host, parsed->rule.text);
    // The rule is moved out of `parsed`, so the log line that reads its text has to come first.
    ctx.matched.push_back(std::move(parsed->rule));
}

// Reads the line at `position` and passes it on for the full check. In-memory text is viewed in
// place, whereas a file line is held by `owned`, which must outlive `line`.
void match_by_file_position(MatchArg& arg, uint32_t position) {
    const Filter& filter = arg.filter;
    std::optional<std::string> owned;
    std::string_view line;
    if (filter.in_memory) {
        std::optional<std::string_view> read = utils::read_line(filter.data, position);
        if (!read.has_value()) {
            return;
        }
        line = *read;
    } else {
        if (!arg.checked) {
            // The lookup runs before the first read, because stored positions are only meaningful
            // for the file contents that were loaded.
            arg.checked = true;
            arg.outdated = filter.is_outdated();
        }
        if (arg.outdated) {
            return;
        }
        owned = utils::read_line(filter.tables->fd, position);
        if (!owned.has_value()) {
            // A failed read loses only this candidate; the list is not marked outdated and the
            // scan goes on.
            errlog(match_log(), "failed to read file to match a domain: {}", filter.data);
            return;
        }
        line = *owned;
    }
    const std::vector<DnsFilter::Rule>& matched = arg.context.matched;
    // Several tables or keys can lead to the same line, so a text already matched is not added
    // twice. The comparison covers the whole context, including rules that earlier lists appended.
    if (std::any_of(matched.begin(), matched.end(), [&](const DnsFilter::Rule& r) { return r.text == line; })) {
        return;
    }
    match_against_line(arg, line);
}

void confirm_list(MatchArg& arg, const PositionList* list) {
    for (uint32_t position : *list) {
        if (arg.outdated) {
            return;
        }
        match_by_file_position(arg, position);
    }
}

// Looks up the hash of every entry in `subdomains`, so a rule for a parent domain is found from a
// longer host. A key found in `unique_domains` gives one position; otherwise `non_unique_domains`
// may give several.
void match_domains(MatchArg& arg) {
    const FilterTables& t = *arg.filter.tables;
    for (std::string_view s : arg.context.subdomains) {
        if (arg.outdated) {
            return;
        }
        uint32_t key = djb2_hash(s);
        if (uint32_t b = t.unique_domains.find(key); b != HashTable<uint32_t>::kNone) {
            match_by_file_position(arg, t.unique_domains.value_at(b));
        } else if (uint32_t n = t.non_unique_domains.find(key); n != HashTable<PositionList*>::kNone) {
            confirm_list(arg, t.non_unique_domains.value_at(n));
        }
    }
}

// Slides a window of kShortcutLength bytes over the host and looks up each window's hash. A host
// of 7 bytes has 3 windows, at offsets 0 to 2.
void match_shortcuts(MatchArg& arg) {
    const FilterTables& t = *arg.filter.tables;
    std::string_view host = arg.context.host;
    if (host.size() < kShortcutLength || t.shortcuts.size() == 0) {
        return;
    }
    const std::vector<uint64_t>& filter = t.shortcut_filter;
    for (size_t i = 0; i + kShortcutLength <= host.size() && !arg.outdated; ++i) {
        uint32_t key = djb2_hash(host.substr(i, kShortcutLength));
        // The top 16 bits of the key pick one bit: for key 0x00410000 they are 65, which is bit 1
        // of word 1. A clear bit skips the table lookup, so every key in `shortcuts` needs its bit
        // set. An empty filter means that each window is looked up.
        if (!filter.empty() && !((filter[(key >> 16) >> 6] >> ((key >> 16) & 63U)) & 1U)) {
            continue;
        }
        uint32_t b = t.shortcuts.find(key);
        if (b != HashTable<PositionList*>::kNone) {
            confirm_list(arg, t.shortcuts.value_at(b));
        }
    }
}

// Requires `context.address` to be set, which `Filter::match` checks. The ordering only bounds the
// candidates; whether a range contains the address is decided in `pattern_matches`.
void match_cidrs(MatchArg& arg) {
    const FilterTables& t = *arg.filter.tables;
    auto end = t.cidrs.upper_bound(*arg.context.address);
    for (auto it = t.cidrs.begin(); it != end && !arg.outdated; ++it) {
        match_by_file_position(arg, it->second);
    }
}

void match_leftovers(MatchArg& arg) {
    const FilterTables& t = *arg.filter.tables;
    if (t.leftovers.empty()) {
        return;
    }
    // Only the leftovers whose needed text the host has; in list order, as a full scan.
    thread_local std::vector<uint32_t> candidates;
    t.leftover_index.candidates(arg.context.host, candidates);
    for (uint32_t i : candidates) {
        if (arg.outdated) {
            return;
        }
        const Leftover& leftover = t.leftovers[i];
        // The stored pieces and regex are tried first, so that a line is read and parsed only for
        // leftovers that pass both.
        if (!pieces_in_order(leftover.pieces, arg.context.host)) {
            continue;
        }
        if (leftover.regex.has_value() && !leftover.regex->match(arg.context.host)) {
            continue;
        }
        match_by_file_position(arg, leftover.position);
    }
}

// Stamps only the rules from `start` on; those before it belong to lists matched earlier and keep
// their ids.
void finish(MatchArg& arg, size_t start, int32_t id) {
    std::vector<DnsFilter::Rule>& matched = arg.context.matched;
    for (size_t i = start; i < matched.size(); ++i) {
        matched[i].filter_id = id;
    }
}

}  // namespace

// Lowercases ASCII letters only, in the context's own copy of the name. `subdomains` receives the
// full host first and then one entry per dot.
MatchContext::MatchContext(MatchQuery query) : host(query.domain), rr_type(query.rr_type) {
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    size_t dots = std::count(host.begin(), host.end(), '.');
    std::string_view rest = host;
    subdomains.reserve(dots + 1);
    subdomains.push_back(rest);
    for (size_t i = 0; i < dots; ++i) {
        rest = utils::split2_by(rest, '.', true).second;
        subdomains.push_back(rest);
    }
    // Only a PTR query for a reverse-lookup name without its final dot gets a `reverse_name`,
    // which is the same name with the dot added.
    if (rr_type == kPtrType && !host.ends_with('.') &&
        (host.ends_with(".in-addr.arpa") || host.ends_with(".ip6.arpa"))) {
        reverse_name = host + ".";
    }
    // Only a text with a ':' (IPv6) or of digits and dots only (IPv4) can be an
    // address; most names are neither and skip the parse.
    bool may_be_address = host.find(':') != std::string::npos ||
                          (!host.empty() && std::all_of(host.begin(), host.end(),
                                                        [](char c) { return (c >= '0' && c <= '9') || c == '.'; }));
    if (may_be_address) {
        SocketAddress numeric{host, 0};
        if (numeric.valid()) {
            Uint8View bytes = numeric.addr();
            // The prefix spans the whole address, 4 * 8 = 32 bits for IPv4 and 16 * 8 = 128 for
            // IPv6, so the range holds this single address.
            address.emplace(bytes, bytes.size() * 8);
        }
    }
}

// Replacing `host` invalidates the old views, so `subdomains` is rebuilt at once with the full
// name as its sole entry. Parent domains are therefore no longer tried.
void MatchContext::switch_to_reverse_name() {
    host = std::move(reverse_name);
    reverse_name.clear();
    subdomains.assign(1, std::string_view{host});
}

// A changed file is noticed at the first candidate, before anything is appended, so a false result
// leaves `context.matched` as it was and the caller can match again after reloading.
bool Filter::match(MatchContext& context) const {
    size_t start = context.matched.size();
    MatchArg arg{context, *this};
    match_domains(arg);
    match_shortcuts(arg);
    if (context.address.has_value() && !arg.outdated) {
        match_cidrs(arg);
    }
    match_leftovers(arg);
    finish(arg, start, id);
    return !arg.outdated;
}

void Filter::match_badfilter(MatchContext& context) const {
    size_t start = context.matched.size();
    MatchArg arg{context, *this};
    const FilterTables& t = *tables;
    if (t.badfilters.size() != 0) {
        // The texts are copied because matching appends to `context.matched`, which may reallocate
        // it during the loop. It also limits the lookups to rules present at the start.
        std::vector<std::string> texts;
        texts.reserve(context.matched.size());
        for (const DnsFilter::Rule& rule : context.matched) {
            texts.push_back(rule.text);
        }
        for (const std::string& text : texts) {
            if (arg.outdated) {
                break;
            }
            uint32_t b = t.badfilters.find(djb2_hash(text));
            if (b != HashTable<uint32_t>::kNone) {
                match_by_file_position(arg, t.badfilters.value_at(b));
            }
        }
    }
    finish(arg, start, id);
}

}  // namespace hc::dns::dnsfilter
