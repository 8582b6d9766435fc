// Parameters of the "dnsrewrite" and "denyallow" modifiers of pattern rules, and
// their parsers. Record types and response codes come from ldns's tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keelway/common/logger.h"

struct ldns_struct_rdf;

namespace hc::dns::dnsfilter {

struct PatternInfo;

// The service parameters of an SVCB or HTTPS rewrite as one ldns rdata field.
// Copying clones the field; moving hands it over.
class SvcParams {
public:
    SvcParams() = default;
    explicit SvcParams(ldns_struct_rdf* rdf) : rdf_(rdf) {}
    ~SvcParams();
    SvcParams(const SvcParams& other);
    SvcParams& operator=(const SvcParams& other);
    SvcParams(SvcParams&& other) noexcept : rdf_(other.rdf_) { other.rdf_ = nullptr; }
    SvcParams& operator=(SvcParams&& other) noexcept;

    const ldns_struct_rdf* get() const { return rdf_; }
    explicit operator bool() const { return rdf_ != nullptr; }
    // The parameters in presentation form ("alpn=h2"); empty when absent.
    std::string to_string() const;

private:
    ldns_struct_rdf* rdf_ = nullptr;
};

struct RewriteMx {
    uint16_t preference = 0;
    std::string exchange;
};

struct RewriteSvcb {
    uint16_t priority = 0;
    std::string target;
    SvcParams params;
};

struct RewriteSpec {
    uint32_t rcode = 0;  // NOERROR unless given
    std::optional<uint32_t> rrtype;
    std::string value;  // as written; a CNAME or PTR value keeps its final dot
    std::variant<std::monostate, RewriteMx, RewriteSvcb> typed_value;
};

struct ModifierParams {
    std::optional<RewriteSpec> dnsrewrite;
    std::vector<std::string> denyallow_domains;
};

// Record types a rewrite can answer with.
enum RewriteRrType : uint32_t {
    RRTYPE_A = 1,
    RRTYPE_CNAME = 5,
    RRTYPE_PTR = 12,
    RRTYPE_MX = 15,
    RRTYPE_TXT = 16,
    RRTYPE_AAAA = 28,
    RRTYPE_SVCB = 64,
    RRTYPE_HTTPS = 65,
};

// Parsers return false after logging the reason at DEBUG (only with a logger).
bool parse_dnsrewrite_modifier(bool exception, std::string_view params, const PatternInfo& pattern, ModifierParams& out,
                               const Logger* log);
bool parse_denyallow_modifier(bool exception, std::string_view params, const PatternInfo& pattern, ModifierParams& out,
                              const Logger* log);

// One of the eight record types above, or nothing.
std::optional<uint32_t> parse_rrtype(std::string_view text, const Logger* log);
// A response code named in all capitals, or nothing.
std::optional<uint32_t> parse_rcode(std::string_view text, const Logger* log);

// Any record-type mnemonic ldns knows; 0 for an unknown name.
uint32_t rr_type_by_name(std::string_view name);

}  // namespace hc::dns::dnsfilter
