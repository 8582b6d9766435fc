/*
 * Builds and frees the two filter engines of a proxy and decides whether a query's name matches a
 * fallback pattern. `init` makes the main engine first; if fallback domains are configured, it
 * turns them into rule text and loads that into a second engine. `match_fallback` parses the wire
 * message and runs its first question against that second engine. A null handle means there is no
 * such engine, and handles are cleared as they are destroyed, so `deinit` may be repeated or
 * followed by the destructor.
 */
#include "keelway/dns/proxy/dns_filter_manager.h"

#include "keelway/common/text_utils.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/dnsfilter/engine.h"

namespace hc::dns {

namespace {
// Characters with a meaning in rules, such as `|` and `^`, are left out, so a pattern cannot bring
// in rule syntax of its own.
constexpr std::string_view kPatternChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.*";
}  // namespace

DnsFilterManager::~DnsFilterManager() {
    // The owner normally deinitialises on the loop thread; this only frees what is left.
    if (filter_handle_ != nullptr) {
        DnsFilter::destroy(std::exchange(filter_handle_, nullptr));
    }
    if (fallback_filter_handle_ != nullptr) {
        DnsFilter::destroy(std::exchange(fallback_filter_handle_, nullptr));
    }
}

std::string DnsFilterManager::make_fallback_filter_params(const std::vector<std::string>& patterns, const Logger& log) {
    std::string text;
    for (const std::string& configured : patterns) {
        std::string_view pattern = utils::trim(configured);
        if (pattern.empty()) {
            continue;
        }
        if (size_t bad = pattern.find_first_not_of(kPatternChars); bad != std::string_view::npos) {
            dbglog(log, "Bad character '{}' in pattern '{}'", pattern[bad], configured);
            continue;
        }
        // This also drops a lone `*`, which would otherwise send every name to the fallbacks.
        if (pattern.back() == '*') {
            dbglog(log, "Wildcard at the end of pattern '{}'", configured);
            continue;
        }
        // A single leading wildcard already matches any start; an anchor would undo it.
        std::string rule = pattern.rfind('*') == 0 ? "" : "|";
        // `example.org` becomes `|example.org^`, and `*.example.org` becomes `*.example.org^`. In
        // `a.*.org` the wildcard is not leading, so the anchor stays.
        rule.append(pattern);
        rule.push_back('^');
        // Each rule is checked alone, because `init` fails on any error from the fallback engine:
        // one bad pattern is skipped here instead.
        if (!DnsFilter::is_valid_rule(rule)) {
            dbglog(log, "Pattern '{}' results in an invalid rule", configured);
            continue;
        }
        text += rule;
        text.push_back('\n');
    }
    return text;
}

std::pair<DnsFilter::Handle, Error<DnsProxyInitError>> DnsFilterManager::create_engine(
    const DnsFilter::EngineParams& params) {
    return DnsFilter::create(params);
}

DnsFilterManager::InitResult DnsFilterManager::init(const DnsProxySettings& settings) {
    infolog(log_, "Initializing the filtering module...");
    auto [handle, error] = create_engine(settings.filter_params);
    // The handle decides, not the error: an error beside a valid handle is only a warning and is
    // passed on with the success.
    if (handle == nullptr) {
        deinit();
        return {false, error};
    }
    // The member is overwritten without destroying an earlier engine, so a second `init` needs a
    // `deinit` first.
    filter_handle_ = handle;
    Error<DnsProxyInitError> warning = error;
    if (warning != nullptr) {
        warnlog(log_, "Filtering module initialized with warnings:\n{}", warning->str());
    } else {
        infolog(log_, "Filtering module initialized");
    }

    // The fallback handle stays null here, and `match_fallback` then answers false.
    if (settings.fallback_domains.empty()) {
        return {true, warning};
    }

    infolog(log_, "Initializing the fallback filter...");
    DnsFilter::EngineParams fallback_params;
    fallback_params.filters.push_back(DnsFilter::FilterParams{
        .id = 0, .data = make_fallback_filter_params(settings.fallback_domains, log_), .in_memory = true});
    fallback_params.mem_limit = 0;
    auto [fallback_handle, fallback_error] = create_engine(fallback_params);
    // Stricter than for the main engine: here even an error beside a valid handle counts as
    // failure.
    if (fallback_handle == nullptr || fallback_error != nullptr) {
        if (fallback_handle != nullptr) {
            // The handle is not in the member yet, so `deinit` would not free it.
            DnsFilter::destroy(fallback_handle);
        }
        // Takes down the main engine built above as well, so a failed `init` leaves neither.
        deinit();
        return {false, make_error(PROXY_INIT_FALLBACK_FILTER_INIT_ERROR, "", fallback_error)};
    }
    fallback_filter_handle_ = fallback_handle;
    return {true, warning};
}

void DnsFilterManager::deinit() {
    infolog(log_, "Destroying DNS filter...");
    if (filter_handle_ != nullptr) {
        DnsFilter::destroy(std::exchange(filter_handle_, nullptr));
    }
    infolog(log_, "Done");
    infolog(log_, "Destroying fallback filter...");
    if (fallback_filter_handle_ != nullptr) {
        DnsFilter::destroy(std::exchange(fallback_filter_handle_, nullptr));
    }
    infolog(log_, "Done");
}

bool DnsFilterManager::match_fallback(Uint8View query) const {
    if (fallback_filter_handle_ == nullptr) {
        return false;
    }
    ldns_pkt* parsed = nullptr;
    if (ldns_wire2pkt(&parsed, query.data(), query.size()) != LDNS_STATUS_OK) {
        return false;
    }
    ldns_pkt_ptr pkt{parsed};
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0);
    // A message can parse well and still have an empty question section.
    if (question == nullptr) {
        return false;
    }
    UniquePtr<char, &free> owner{ldns_rdf2str(ldns_rr_owner(question))};  // NOLINT(cppcoreguidelines-no-malloc)
    if (owner == nullptr) {
        return false;
    }
    std::string_view name{owner.get()};
    // ldns prints the root dot, while the patterns are normally written without it: `example.org.`
    // is matched as `example.org`.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    // `name` points into `owner`, which has to live until the match is done.
    auto rules = dnsfilter::Engine::match(fallback_filter_handle_,
                                          dnsfilter::MatchQuery{.domain = name, .rr_type = ldns_rr_get_type(question)});
    return !rules.empty();
}

}  // namespace hc::dns
