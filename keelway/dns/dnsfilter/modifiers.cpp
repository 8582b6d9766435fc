/*
 * Turns the text after the dnsrewrite and denyallow modifiers into ModifierParams. A dnsrewrite
 * text is first split into a RewriteSpec holding a response code, a record type and a value. The
 * value is then checked against the given type, or the type is worked out from the value. MX, SVCB
 * and HTTPS values are also parsed into typed_value, where SvcParams owns the ldns field, while
 * the other types keep just the text. The spec reaches the output after every check has passed, so
 * a rejected dnsrewrite leaves the output untouched.
 */
#include "keelway/dns/dnsfilter/modifiers.h"

#include <cerrno>
#include <cstdlib>

#include "keelway/common/net_utils.h"
#include "keelway/common/text_utils.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/dnsfilter/parser_log.h"
#include "keelway/dns/dnsfilter/rule_pattern.h"

namespace hc::dns::dnsfilter {

SvcParams::~SvcParams() {
    if (rdf_ != nullptr) {
        ldns_rdf_deep_free(rdf_);
    }
}

// An empty source stays empty. Otherwise each object has its own field, which the destructor
// relies on, since two owners of one pointer would free it twice.
SvcParams::SvcParams(const SvcParams& other) : rdf_(other.rdf_ != nullptr ? ldns_rdf_clone(other.rdf_) : nullptr) {}

SvcParams& SvcParams::operator=(const SvcParams& other) {
    if (this != &other) {
        // The clone is made before the old field is released, and the move assignment below does
        // the releasing, so the freeing logic stays in one place.
        SvcParams copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The old field is freed before the pointer is taken over. The self check matters: without it the
// object would free its own field and then lose the pointer.
SvcParams& SvcParams::operator=(SvcParams&& other) noexcept {
    if (this != &other) {
        if (rdf_ != nullptr) {
            ldns_rdf_deep_free(rdf_);
        }
        rdf_ = other.rdf_;
        other.rdf_ = nullptr;
    }
    return *this;
}

std::string SvcParams::to_string() const {
    if (rdf_ == nullptr) {
        return {};
    }
    char* text = ldns_rdf2str(rdf_);
    if (text == nullptr) {
        return {};
    }
    // ldns allocates the text for the caller, so it is copied out before being given back with
    // LDNS_FREE.
    std::string out{text};
    LDNS_FREE(text);
    return out;
}

uint32_t rr_type_by_name(std::string_view name) {
    // ldns wants a terminated C string, which a string_view does not promise, hence the copy.
    std::string copy{name};
    return uint32_t(ldns_get_rr_type_by_name(copy.c_str()));
}

// Narrows what ldns knows to the types a rewrite supports. An unknown name comes back as 0,
// matches no case and is rejected like an unsupported type.
std::optional<uint32_t> parse_rrtype(std::string_view text, const Logger* log) {
    switch (rr_type_by_name(text)) {
        case RRTYPE_A:
        case RRTYPE_CNAME:
        case RRTYPE_PTR:
        case RRTYPE_MX:
        case RRTYPE_TXT:
        case RRTYPE_AAAA:
        case RRTYPE_SVCB:
        case RRTYPE_HTTPS:
            return rr_type_by_name(text);
        default:
            DNSFILTER_REJECT(log, "parse_rrtype", "Unsupported RR type: {}", text);
            return std::nullopt;
    }
}

std::optional<uint32_t> parse_rcode(std::string_view text, const Logger* log) {
    std::string copy{text};
    const ldns_lookup_table* entry = ldns_lookup_by_name(ldns_rcodes, copy.c_str());
    if (entry == nullptr) {
        return std::nullopt;
    }
    // The ldns lookup ignores case, so "nxdomain" is found too; this loop is what enforces
    // capitals.
    for (char c : text) {
        if (c >= 'a' && c <= 'z') {
            DNSFILTER_REJECT(log, "parse_rcode", "RCODE must be in all caps: {}", text);
            return std::nullopt;
        }
    }
    return uint32_t(entry->id);
}

namespace {

constexpr uint32_t kNoError = 0;

// A decimal number below 65536 read by the standard unsigned conversion (which
// also takes a sign), making up all of the text.
std::optional<uint16_t> parse_u16(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::string copy{text};
    char* end = nullptr;
    // strtoul reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    unsigned long value = std::strtoul(copy.c_str(), &end, 10);
    // The end check refuses trailing text: "10x" stops at the x. The range check refuses "65536",
    // and also "-1", which strtoul wraps to its largest value.
    if (errno != 0 || end != copy.c_str() + copy.size() || value >= 65536) {
        return std::nullopt;
    }
    return uint16_t(value);
}

bool is_plain_domain_with_final_dot(std::string_view value) {
    if (is_plain_domain(value)) {
        return true;
    }
    return !value.empty() && value.back() == '.' && is_plain_domain(value.substr(0, value.size() - 1));
}

std::optional<RewriteMx> parse_mx(std::string_view value, const Logger* log) {
    auto [pref_text, exchange] = utils::split2_by(value, ' ', true);
    std::optional<uint16_t> pref = parse_u16(pref_text);
    if (!pref.has_value()) {
        DNSFILTER_REJECT(log, "parse_mx", "Invalid preference value: {}", pref_text);
        return std::nullopt;
    }
    if (!is_plain_domain(exchange)) {
        DNSFILTER_REJECT(log, "parse_mx", "Invalid mail name: {}", exchange);
        return std::nullopt;
    }
    return RewriteMx{*pref, std::string{exchange}};
}

// Expects priority, target and parameters separated by spaces. "1 . alpn=h2" gives priority 1,
// target "." and parameters "alpn=h2".
std::optional<RewriteSvcb> parse_svcb(std::string_view value, const Logger* log) {
    auto [prio_text, rest] = utils::split2_by(value, ' ', true);
    auto [target, params] = utils::split2_by(rest, ' ', true);
    std::optional<uint16_t> prio = parse_u16(prio_text);
    if (!prio.has_value()) {
        DNSFILTER_REJECT(log, "parse_svcb", "Invalid priority value: {}", prio_text);
        return std::nullopt;
    }
    // "." is accepted on its own account, before the domain check; any other target must be a
    // plain domain.
    if (target != "." && !is_plain_domain(target)) {
        DNSFILTER_REJECT(log, "parse_svcb", "Invalid target domain: {}", target);
        return std::nullopt;
    }
    std::string params_copy{params};
    ldns_rdf* rdf = nullptr;
    ldns_status status = ldns_str2rdf_svcparams(&rdf, params_copy.c_str());
    if (status != LDNS_STATUS_OK) {
        // A failed conversion may still have left a field behind, and no SvcParams owns it yet, so
        // it is freed here.
        if (rdf != nullptr) {
            ldns_rdf_deep_free(rdf);
        }
        DNSFILTER_REJECT(log, "parse_svcb", "Invalid values part: {} ({})", params,
                         std::string_view{ldns_get_errorstr_by_id(status)});
        return std::nullopt;
    }
    // From here SvcParams owns the field and frees it with the rewrite.
    return RewriteSvcb{*prio, std::string{target}, SvcParams{rdf}};
}

// A PTR rewrite needs a pattern fixed at both ends, without wildcards, whose text lies under one
// of the reverse zones. The final dot is part of the comparison, so a pattern text without it does
// not qualify.
bool is_reverse_lookup_pattern(const PatternInfo& pattern) {
    if (pattern.is_regex || pattern.has_wildcard || !(pattern.anchors & PA_END) ||
        !(pattern.anchors & (PA_START | PA_DOMAIN_START))) {
        return false;
    }
    return pattern.text.ends_with(".in-addr.arpa.") || pattern.text.ends_with(".ip6.arpa.");
}

// Checks the value against the given record type and fills the typed value.
bool parse_value_by_rrtype(RewriteSpec& spec, const PatternInfo& pattern, const Logger* log) {
    static constexpr std::string_view kTag = "parse_value_by_rrtype";
    std::string_view value = spec.value;
    switch (*spec.rrtype) {
        case RRTYPE_A:
        case RRTYPE_AAAA: {
            SocketAddress address = utils::str_to_socket_address(value);
            // The family must agree with the type, so an IPv4 address under AAAA is rejected. The
            // parsed address is used just for checking; the spec keeps the text.
            int family = *spec.rrtype == RRTYPE_A ? AF_INET : AF_INET6;
            if (!address.valid() || address.family() != family || address.port() != 0) {
                DNSFILTER_REJECT(log, kTag, "Invalid IP address in value");
                return false;
            }
            return true;
        }
        case RRTYPE_CNAME: {
            // The dot is cut from a local view, so spec.value still has it afterwards.
            std::string_view name = value;
            if (!name.empty() && name.back() == '.') {
                name.remove_suffix(1);
            }
            if (!is_plain_domain(name)) {
                DNSFILTER_REJECT(log, kTag, "Value doesn't correspond to RR type");
                return false;
            }
            return true;
        }
        case RRTYPE_PTR:
            // Unlike CNAME, PTR insists on the final dot.
            if (value.empty() || value.back() != '.' || !is_plain_domain(value.substr(0, value.size() - 1))) {
                DNSFILTER_REJECT(log, kTag, "Invalid domain name");
                return false;
            }
            if (!is_reverse_lookup_pattern(pattern)) {
                DNSFILTER_REJECT(log, kTag, "Invalid rule pattern for such kind of RR type");
                return false;
            }
            return true;
        case RRTYPE_MX:
            if (std::optional<RewriteMx> mx = parse_mx(value, log)) {
                spec.typed_value = std::move(*mx);
                return true;
            }
            DNSFILTER_REJECT(log, kTag, "Invalid MX value");
            return false;
        case RRTYPE_SVCB:
        case RRTYPE_HTTPS:
            if (std::optional<RewriteSvcb> svcb = parse_svcb(value, log)) {
                spec.typed_value = std::move(*svcb);
                return true;
            }
            DNSFILTER_REJECT(log, kTag, "Invalid SVCB(HTTPS) value");
            return false;
        default:  // TXT: any text, an empty one too
            return true;
    }
}

// Every part, empty ones included ("NOERROR;;1.2.3.4" has three), each trimmed. The
// runtime's split keeps only parts that became empty by trimming.
std::vector<std::string_view> split_keeping_empty(std::string_view text, char delimiter) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(delimiter, start);
        // The parts are views into the given text and must not outlive it. At the last part `end`
        // is npos, which makes substr take the remainder, so even a text without a delimiter
        // yields one part.
        parts.push_back(utils::trim(text.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Reads the short or the full form; an empty text gives no spec.
bool parse_parameters(std::string_view params, std::optional<RewriteSpec>& spec, const Logger* log) {
    static constexpr std::string_view kTag = "parse_parameters";
    if (params.empty()) {
        return true;
    }
    std::vector<std::string_view> parts = split_keeping_empty(params, ';');
    if (parts.size() != 1 && parts.size() != 3) {
        DNSFILTER_REJECT(log, kTag, "Wrong number of parts: {}", parts.size());
        return false;
    }
    if (parts.size() == 1) {
        // A lone type such as "MX" has no value to go with it and is refused. No logger is passed
        // because failing this lookup is the normal case here.
        if (parse_rrtype(parts[0], nullptr).has_value()) {
            DNSFILTER_REJECT(log, kTag, "Unexpected parameter in shorthand syntax: {}", parts[0]);
            return false;
        }
        spec.emplace();
        // "NXDOMAIN" gives rcode 3 and no value. Text that is no valid code, such as "::1",
        // becomes the value with NOERROR, and the caller decides whether it is usable.
        if (std::optional<uint32_t> rcode = parse_rcode(parts[0], log)) {
            spec->rcode = *rcode;
        } else {
            spec->rcode = kNoError;
            spec->value = std::string{parts[0]};
        }
        return true;
    }
    // In the full form an empty field keeps its default: ";;" gives NOERROR with no type and an
    // empty value. A field that is filled in but unknown fails the whole modifier, unlike in the
    // short form.
    spec.emplace();
    if (!parts[0].empty()) {
        std::optional<uint32_t> rcode = parse_rcode(parts[0], log);
        if (!rcode.has_value()) {
            DNSFILTER_REJECT(log, kTag, "Unexpected parameter at {} position: {}", 1, parts[0]);
            return false;
        }
        spec->rcode = *rcode;
    }
    if (!parts[1].empty()) {
        std::optional<uint32_t> rrtype = parse_rrtype(parts[1], log);
        if (!rrtype.has_value()) {
            DNSFILTER_REJECT(log, kTag, "Unexpected parameter at {} position: {}", 2, parts[1]);
            return false;
        }
        spec->rrtype = rrtype;
    }
    spec->value = std::string{parts[2]};
    return true;
}

}  // namespace

bool parse_dnsrewrite_modifier(bool exception, std::string_view params, const PatternInfo& pattern, ModifierParams& out,
                               const Logger* log) {
    static constexpr std::string_view kTag = "parse_dnsrewrite_modifier";
    std::optional<RewriteSpec> spec;
    if (!parse_parameters(params, spec, log)) {
        return false;
    }
    if (spec.has_value()) {
        if (spec->rrtype.has_value()) {
            // With an explicit type even an empty value is checked, so "NOERROR;MX;" fails for
            // want of a preference while "NOERROR;TXT;" passes.
            if (!parse_value_by_rrtype(*spec, pattern, log)) {
                DNSFILTER_REJECT(log, kTag, "Invalid RR type in parameters: {}", params);
                return false;
            }
        } else if (!spec->value.empty()) {
            // Without a type the value decides: "example.org." becomes CNAME and "::1" becomes
            // AAAA. With neither type nor value the spec carries a response code alone.
            if (is_plain_domain_with_final_dot(spec->value)) {
                spec->rrtype = RRTYPE_CNAME;
            } else {
                // An address with a port cannot be an answer's record data.
                SocketAddress address = utils::str_to_socket_address(spec->value);
                if (!address.valid() || address.port() != 0) {
                    DNSFILTER_REJECT(log, kTag, "Unexpected value part: {}", params);
                    return false;
                }
                spec->rrtype = address.family() == AF_INET6 ? RRTYPE_AAAA : RRTYPE_A;
            }
        }
    }
    if (spec.has_value()) {
        out.dnsrewrite = std::move(spec);
    } else if (!exception) {
        // A plain rule without parameters gets a default spec, NOERROR with no record. An
        // exception without parameters leaves dnsrewrite unset, so the two can be told apart.
        out.dnsrewrite = RewriteSpec{};
    }
    return true;
}

bool parse_denyallow_modifier(bool /*exception*/, std::string_view params, const PatternInfo& /*pattern*/,
                              ModifierParams& out, const Logger* log) {
    if (utils::trim(params).empty()) {
        DNSFILTER_REJECT(log, "parse_denyallow_modifier",
                         "The denyallow modifier requires a list of domains as a parameter");
        return false;
    }
    for (std::string_view item : utils::split_by(params, '|', false, true)) {
        // Names are stored without the final dot, so "example.org." and "example.org" end up the
        // same. Items are appended to whatever the list already holds.
        if (!item.empty() && item.back() == '.') {
            item.remove_suffix(1);
        }
        out.denyallow_domains.emplace_back(item);
    }
    return true;
}

}  // namespace hc::dns::dnsfilter
