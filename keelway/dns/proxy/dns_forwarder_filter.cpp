// The filter decision before any cache or upstream is asked, and the post-processing of a
// NOERROR answer: the CNAME, address and HTTPS response filters, DNS64 synthesis of AAAA
// records, and the removal of ECH parameters and "h3" from SVCB/HTTPS records.
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "keelway/common/socket_address.h"
#include "keelway/dns/dnsfilter/dnsrewrite.h"
#include "keelway/dns/proxy/dns_forwarder.h"
#include "keelway/dns/proxy/svcb_https_helpers.h"
#include "keelway/dns/proxy/synthesized_responses.h"

namespace hc::dns {

namespace {

using CharPtr = UniquePtr<char, &free>;  // NOLINT(cppcoreguidelines-no-malloc)

// A hosts entry has no exception flag to look at, so it blocks as it stands. It is tested first
// because std::get for PatternContent throws when the variant holds HostsContent.
bool is_blocking_rule(const DnsFilter::Rule& rule) {
    if (std::holds_alternative<dnsfilter::HostsContent>(rule.content)) {
        return true;
    }
    return (std::get<dnsfilter::PatternContent>(rule.content).props & dnsfilter::RP_EXCEPTION) == 0;
}

// Without an upstream the event gets no id at all, which keeps that case distinct from an upstream
// whose id is 0.
std::optional<int32_t> id_of(const Upstream* upstream) {
    if (upstream == nullptr) {
        return std::nullopt;
    }
    return upstream->options().id;
}

// An address answer's text as the system writes it: dotted decimal for IPv4 (written
// here, the system's formatted print cost a few percent of the proxy thread), the
// system's form for IPv6.
std::string address_text(const ldns_rdf* rdf) {
    const uint8_t* data = ldns_rdf_data(rdf);
    // Anything that is not four bytes long is handed to SocketAddress, port 0, for its text.
    // apply_ip_filter lets through sizes 4 and 16, so 16 bytes arrive here.
    if (ldns_rdf_size(rdf) != 4) {
        return SocketAddress{Uint8View{data, ldns_rdf_size(rdf)}, 0}.host_str();
    }
    char text[16];
    char* end = text;
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            *end++ = '.';
        }
        end = std::to_chars(end, text + sizeof(text), data[i]).ptr;
    }
    return std::string(text, end);
}

}  // namespace

// Rules already carried in the context count as well as loaded lists, because apply_filter merges
// them into its next decision: a carried rule can decide a record that matches nothing by itself.
bool DnsForwarder::may_filter(const ApplyFilterContext& ctx) const {
    return !ctx.rules->empty() ||
           (filter_manager_ != nullptr && DnsFilter::has_lists(filter_manager_->filter_handle()));
}

// Matches ctx.domain and ctx.type, joins the result with the rules carried from earlier passes
// over the same request, and decides on the union. A returned packet replaces the answer. A null
// return covers several outcomes: nothing blocks, the rewritten name did not resolve, the
// forwarder is gone, or the blocking method first needs a response. Callers must therefore check
// their own alive token before they read null as "continue".
coro::Task<ldns_pkt_ptr> DnsForwarder::apply_filter(ApplyFilterContext& ctx) {
    std::weak_ptr<bool> alive = alive_;
    const ldns_pkt* request = ctx.request->get();
    uint16_t id = ldns_pkt_id(request);
    std::vector<DnsFilter::Rule> rules;
    if (filter_manager_ != nullptr && filter_manager_->filter_handle() != nullptr) {
        rules = DnsFilter::match(filter_manager_->filter_handle(),
                                 dnsfilter::MatchQuery{.domain = ctx.domain, .rr_type = ctx.type});
    }
    for (const DnsFilter::Rule& rule : rules) {
        tracelog(log_, "[{}] Matched rule: {}", id, rule.text);
    }
    // Fresh matches come first and carried rules follow. The carried ones are moved out, so the
    // context list holds hollow entries until it is cleared and refilled with the effective rules
    // below.
    for (DnsFilter::Rule& rule : *ctx.rules) {
        rules.push_back(std::move(rule));
    }
    ctx.rules->clear();

    // The effective sets are lists of pointers to rules, so the local vector must not grow or
    // shrink from here on.
    DnsFilter::EffectiveRules effective = DnsFilter::select_effective_rules(rules);
    std::optional<dnsfilter::RewriteAnswer> rewrite;
    if (!effective.rewrite_rules.empty()) {
        dnsfilter::RewriteOutcome outcome = DnsFilter::apply_dnsrewrite_rules(effective.rewrite_rules);
        for (const DnsFilter::Rule* rule : outcome.rules) {
            tracelog(log_, "[{}] Applied $dnsrewrite: {}", id, rule->text);
        }
        // Just the rules that took part in the rewrite remain, so the event and the context do not
        // report rewrite rules that had no effect.
        effective.rewrite_rules = std::move(outcome.rules);
        rewrite = std::move(outcome.answer);
    }
    // Copies are stored because the local vector ends with this call, while the context goes on to
    // the next record of the answer.
    for (const DnsFilter::Rule* rule : effective.rewrite_rules) {
        ctx.rules->push_back(*rule);
    }
    for (const DnsFilter::Rule* rule : effective.rules) {
        ctx.rules->push_back(*rule);
    }
    add_matched_rules(*ctx.event, effective.rewrite_rules);

    // A rewrite answer settles the matter without looking at the ordinary rules. Without one, the
    // first effective rule decides: an exception in front lets the name pass, yet it is still
    // recorded in the event.
    bool blocked = rewrite.has_value();
    if (!blocked) {
        add_matched_rules(*ctx.event, effective.rules);
        blocked = !effective.rules.empty() && is_blocking_rule(*effective.rules.front());
    }
    if (!blocked) {
        co_return nullptr;
    }
    if (effective.rewrite_rules.empty()) {
        dbglog(log_, "[{}] DNS query blocked by rule: {}", id, effective.rules.front()->text);
    } else {
        dbglog(log_, "[{}] DNS query blocked by $dnsrewrite rule(s): num={}", id, effective.rewrite_rules.size());
    }
    // A provisional value: when the block comes from a record of the response, handle_response
    // overwrites it with 5, 6 or 7.
    ctx.event->response_kind = 4;

    if (rewrite.has_value() && rewrite->cname.has_value()) {
        // The upstream is asked for the rewritten name through a clone, so the client's request
        // keeps its own question for the blocking response built later.
        ldns_pkt_ptr cname_request{ldns_pkt_clone(request)};
        ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(cname_request.get()), 0);
        ldns_rdf* target = ldns_dname_new_frm_str(rewrite->cname->c_str());
        if (question != nullptr && target != nullptr) {
            // ldns_rr_set_owner neither frees the old name nor copies the new one. The old owner
            // is freed first, and target is set to null to show that the record now owns it; a
            // target still set afterwards is freed here.
            ldns_rdf_deep_free(ldns_rr_owner(question));
            ldns_rr_set_owner(question, target);
            target = nullptr;
        }
        if (target != nullptr) {
            ldns_rdf_deep_free(target);
        }
        log_packet(cname_request.get(), "Rewritten cname request", nullptr);
        std::string_view target_name = *rewrite->cname;
        // Parsed names are handed on without the root dot: "host.example." becomes "host.example".
        if (!target_name.empty() && target_name.back() == '.') {
            target_name.remove_suffix(1);
        }
        UpstreamExchangeResult result =
            co_await do_upstreams_exchange(target_name, cname_request.get(), ctx.fallback_only, nullptr);
        // The forwarder may be destroyed while the coroutine is suspended. The weak token lives in
        // the coroutine frame and is checked before any member, such as log_, is touched again.
        if (alive.expired()) {
            co_return nullptr;
        }
        if (result.result.has_error()) {
            dbglog(log_, "[{}] Failed to resolve rewritten cname: {}", id, result.result.error()->str());
            co_return nullptr;
        }
        const ldns_pkt* cname_response = result.result.value().get();
        log_packet(cname_response, "Rewritten cname response", nullptr);
        const ldns_rr_list* answers = ldns_pkt_answer(cname_response);
        for (size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
            const ldns_rr* rr = ldns_rr_list_rr(answers, i);
            // Records of other types in the answer, such as the links of a CNAME chain, are left
            // out. The kept ones are cloned because the upstream's packet is freed at the end of
            // this block.
            if (uint32_t(ldns_rr_get_type(rr)) == ctx.type) {
                rewrite->records.emplace_back(ldns_rr_clone(rr));
            }
        }
    }

    BlockingResponse answer = create_blocking_response(request, ctx.response->get(), *settings_, effective.rules,
                                                       rewrite.has_value() ? &*rewrite : nullptr);
    // The other alternative of the variant means that the configured blocking method cannot build
    // its answer before a response is there.
    if (auto* pkt = std::get_if<ldns_pkt_ptr>(&answer)) {
        log_packet(pkt->get(), "Rule blocked response", nullptr);
        co_return std::move(*pkt);
    }
    tracelog(log_, "[{}] DNS query blocking method needs response, waiting response to apply filter again", id);
    // The filter will run again once the response is there and will match the rules afresh, so
    // nothing from this pass is carried over. Texts already put in the event are not doubled,
    // since add_matched_rules skips those it finds there.
    ctx.rules->clear();
    co_return nullptr;
}

// Edits the SVCB/HTTPS records of the packet in place and tells whether either step changed
// something. For ECH a value given with the message wins over the setting, in both directions:
// false in the message keeps ECH even when the setting removes it. The h3 step follows the setting
// alone.
bool DnsForwarder::apply_ech_and_h3_removal(ldns_pkt* response, const DnsMessageInfo* info, uint16_t id) const {
    bool changed = false;
    bool remove_ech = info != nullptr && info->remove_ech.has_value() ? *info->remove_ech : settings_->remove_ech;
    if (remove_ech) {
        SvcbHttpsHelpers::RemoveEchAction action;
        SvcbHttpsHelpers::apply(response, action);
        if (action.changed) {
            dbglog(log_, "[{}] Removed ECH parameters from SVCB/HTTPS RR", id);
            changed = true;
        }
    }
    if (settings_->remove_h3_alpn) {
        SvcbHttpsHelpers::RemoveH3AlpnAction action;
        SvcbHttpsHelpers::apply(response, action);
        if (action.changed) {
            dbglog(log_, "[{}] Removed h3 from ALPN parameter in SVCB/HTTPS RR", id);
            changed = true;
        }
    }
    return changed;
}

// Runs the response filters record by record. A returned packet is to be sent in place of
// ctx.response; null leaves ctx.response as the answer, possibly edited in place, or means that
// the forwarder is gone. The original name and type come as separate parameters because the
// filters overwrite ctx.domain and ctx.type with those of the record at hand.
coro::Task<ldns_pkt_ptr> DnsForwarder::handle_response(ApplyFilterContext& ctx, Upstream* upstream,
                                                       std::string_view name, const DnsMessageInfo* info,
                                                       uint32_t type) {
    std::weak_ptr<bool> alive = alive_;
    const ldns_pkt* request = ctx.request->get();
    uint16_t id = ldns_pkt_id(request);
    bool transparent = info != nullptr && info->transparent;
    if (transparent) {
        // In transparent mode the verdict on the query is dropped, but the pass still records the
        // matched rules in the event and leaves the effective ones in the context for the records
        // below.
        ldns_pkt_ptr ignored = co_await apply_filter(ctx);
        if (alive.expired()) {
            co_return nullptr;
        }
    }
    const ldns_rr_list* answers = ldns_pkt_answer(ctx.response->get());
    bool has_aaaa = false;
    // Evaluated after the transparent pass, which may have filled ctx.rules. When nothing can
    // match, the loop merely looks for AAAA records, which the DNS64 step needs to know about.
    const bool filtering = may_filter(ctx);
    for (size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answers, i);
        ldns_rr_type rr_type = ldns_rr_get_type(rr);
        if (!filtering) {
            has_aaaa = has_aaaa || rr_type == LDNS_RR_TYPE_AAAA;
            continue;
        }
        ldns_pkt_ptr blocked;
        int32_t kind = 0;
        if (rr_type == LDNS_RR_TYPE_CNAME) {
            blocked = co_await apply_cname_filter(ctx, rr);
            kind = 5;
        } else if (rr_type == LDNS_RR_TYPE_A || rr_type == LDNS_RR_TYPE_AAAA) {
            has_aaaa = has_aaaa || rr_type == LDNS_RR_TYPE_AAAA;
            blocked = co_await apply_ip_filter(ctx, rr);
            kind = 6;
        } else if (rr_type == LDNS_RR_TYPE_HTTPS) {
            blocked = co_await apply_https_filter(ctx, name);
            kind = 7;
        } else {
            continue;
        }
        // Tested ahead of the verdict, since a null result may also mean that the forwarder died
        // during the filter call.
        if (alive.expired()) {
            co_return nullptr;
        }
        if (blocked != nullptr) {
            // A blocking answer to an HTTPS record may itself hold HTTPS records, so it gets the
            // same ECH and h3 treatment as a passed response.
            if (kind == 7) {
                apply_ech_and_h3_removal(blocked.get(), info, id);
            }
            ctx.event->response_kind = kind;
            // The blocking packet is reported as the answer and the upstream's packet as the
            // unfiltered one, so the event shows both.
            finalize_processed_event(*ctx.event, request, blocked.get(), ctx.response->get(), id_of(upstream), nullptr);
            co_return blocked;
        }
    }

    // Synthesis is a last resort: one real AAAA record in the answer rules it out, even if A
    // records or a CNAME stand beside it. The type tested is that of the original question, not
    // ctx.type.
    if (type == LDNS_RR_TYPE_AAAA && settings_->dns64.has_value() && !transparent && !has_aaaa) {
        ldns_pkt_ptr synthesized = co_await try_dns64_aaaa_synthesis(upstream, request);
        if (alive.expired()) {
            co_return nullptr;
        }
        if (synthesized != nullptr) {
            log_packet(synthesized.get(), "DNS64 synthesized response", nullptr);
            finalize_processed_event(*ctx.event, request, synthesized.get(), ctx.response->get(), id_of(upstream),
                                     nullptr);
            co_return synthesized;
        }
    }

    apply_ech_and_h3_removal(ctx.response->get(), info, id);
    co_return nullptr;
}

coro::Task<ldns_pkt_ptr> DnsForwarder::apply_cname_filter(ApplyFilterContext& ctx, const ldns_rr* record) {
    const ldns_rdf* rdf = ldns_rr_rdf(record, 0);
    if (rdf == nullptr) {
        co_return nullptr;
    }
    CharPtr text{ldns_rdf2str(rdf)};
    if (text == nullptr) {
        co_return nullptr;
    }
    std::string target{text.get()};
    // ldns prints names with the root dot, and the filter is given names without it.
    if (!target.empty() && target.back() == '.') {
        target.pop_back();
    }
    tracelog(log_, "[{}] Response CNAME: {}", ldns_pkt_id(ctx.request->get()), target);
    ctx.domain = target;
    ctx.type = LDNS_RR_TYPE_CNAME;
    co_return co_await apply_filter(ctx);
}

// Matches the address text as if it were a domain. Record data that is neither 4 nor 16 bytes long
// is passed over and cannot block.
coro::Task<ldns_pkt_ptr> DnsForwarder::apply_ip_filter(ApplyFilterContext& ctx, const ldns_rr* record) {
    const ldns_rdf* rdf = ldns_rr_rdf(record, 0);
    if (rdf == nullptr || (ldns_rdf_size(rdf) != 4 && ldns_rdf_size(rdf) != 16)) {
        co_return nullptr;
    }
    std::string address = address_text(rdf);
    tracelog(log_, "[{}] Response IP: {}", ldns_pkt_id(ctx.request->get()), address);
    ctx.domain = address;
    // The record's own type is used, so A and AAAA records of one answer are matched as different
    // types.
    ctx.type = ldns_rr_get_type(record);
    co_return co_await apply_filter(ctx);
}

// Checks the queried name first, then the addresses hinted in the records, and stops at the first
// block. The rules left in the context by one check take part in the next.
coro::Task<ldns_pkt_ptr> DnsForwarder::apply_https_filter(ApplyFilterContext& ctx, std::string_view name) {
    std::weak_ptr<bool> alive = alive_;
    ctx.domain = name;
    ctx.type = LDNS_RR_TYPE_HTTPS;
    ldns_pkt_ptr blocked = co_await apply_filter(ctx);
    if (alive.expired() || blocked != nullptr) {
        co_return blocked;
    }
    // The hints are taken from the whole response, not from one record, so they are read after the
    // name has passed.
    std::vector<std::string> hints = SvcbHttpsHelpers::get_ip_hints(ctx.response->get());
    for (const std::string& hint : hints) {
        tracelog(log_, "[{}] Response IP: {}", ldns_pkt_id(ctx.request->get()), hint);
        ctx.domain = hint;
        ctx.type = LDNS_RR_TYPE_HTTPS;
        blocked = co_await apply_filter(ctx);
        if (alive.expired() || blocked != nullptr) {
            co_return blocked;
        }
    }
    co_return nullptr;
}

// Asks the same upstream for A records of the queried name and turns them into AAAA records under
// the known prefixes. Null means no synthesis, and the caller then goes on with the upstream's own
// answer.
coro::Task<ldns_pkt_ptr> DnsForwarder::try_dns64_aaaa_synthesis(Upstream* upstream, const ldns_pkt* request) {
    std::weak_ptr<bool> alive = alive_;
    // A counted reference, so the prefixes stay alive while the A query is pending, even if
    // dns64_state_ is reset meanwhile.
    std::shared_ptr<dns64::State> state = dns64_state_;
    uint16_t id = ldns_pkt_id(request);
    if (upstream == nullptr || state == nullptr || state->prefixes.empty()) {
        co_return nullptr;
    }
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(request), 0);
    if (question == nullptr || ldns_rr_owner(question) == nullptr) {
        dbglog(log_, "[{}] DNS64: could not synthesize AAAA response: invalid request", id);
        co_return nullptr;
    }
    // The query packet takes ownership of the name it is given, hence the clone. RD and CD follow
    // the client's request, while the id is a fresh random one.
    ldns_pkt_ptr a_request{
        ldns_pkt_query_new(ldns_rdf_clone(ldns_rr_owner(question)), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0)};
    ldns_pkt_set_rd(a_request.get(), ldns_pkt_rd(request));
    ldns_pkt_set_cd(a_request.get(), ldns_pkt_cd(request));
    ldns_pkt_set_random_id(a_request.get());
    // The caller passes a bare pointer; this reference keeps the upstream alive until the exchange
    // completes.
    UpstreamPtr holder = upstream->shared_from_this();
    Upstream::ExchangeResult a_response = co_await holder->exchange(a_request.get(), nullptr);
    if (alive.expired()) {
        co_return nullptr;
    }
    if (a_response.has_error()) {
        dbglog(log_, "[{}] DNS64: could not synthesize AAAA response: upstream failed to perform A query:\n{}", id,
               a_response.error()->str());
        co_return nullptr;
    }
    const ldns_rr_list* answers = ldns_pkt_answer(a_response.value().get());
    if (ldns_rr_list_rr_count(answers) == 0) {
        dbglog(log_, "[{}] DNS64: could not synthesize AAAA response: upstream returned no A records", id);
        co_return nullptr;
    }
    ldns_rr_list* records = ldns_rr_list_new();
    size_t synthesized = 0;
    for (size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answers, i);
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A) {
            // Records that are not A, such as CNAMEs, are copied unchanged, so the chain from the
            // queried name to the synthesized addresses stays whole.
            ldns_rr_list_push_rr(records, ldns_rr_clone(rr));
            continue;
        }
        const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
        if (rdf == nullptr) {
            continue;
        }
        // One AAAA is made for each pair of A record and usable prefix: two A records and two
        // prefixes give four. A prefix that fails is skipped without giving up the others.
        for (const Uint8Vector& prefix : state->prefixes) {
            dns64::Ipv6SynthResult address =
                dns64::synthesize_ipv4_embedded_ipv6_address(prefix, Uint8View{ldns_rdf_data(rdf), ldns_rdf_size(rdf)});
            if (address.has_error()) {
                dbglog(log_, "[{}] DNS64: could not synthesize IPv4-embedded IPv6:\n{}", id, address.error()->str());
                continue;
            }
            // Cloning keeps owner, class and TTL of the A record. Its address must be popped and
            // freed before the new one is pushed, or the record would carry two data fields.
            ldns_rr* aaaa = ldns_rr_clone(rr);
            ldns_rr_set_type(aaaa, LDNS_RR_TYPE_AAAA);
            ldns_rdf_deep_free(ldns_rr_pop_rdf(aaaa));
            ldns_rr_push_rdf(aaaa,
                             ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, address.value().size(), address.value().data()));
            ldns_rr_list_push_rr(records, aaaa);
            ++synthesized;
        }
    }
    dbglog(log_, "[{}] DNS64: synthesized AAAA RRs: {}", id, synthesized);
    // The list may hold copied CNAMEs even though no address was made. It belongs to no packet
    // yet, so it is freed here together with its records.
    if (synthesized == 0) {
        ldns_rr_list_deep_free(records);
        co_return nullptr;
    }
    ldns_pkt_ptr response{ldns_pkt_new()};
    ldns_pkt* pkt = response.get();
    // The reply carries the id of the client's request, not that of the A query.
    ldns_pkt_set_id(pkt, id);
    ldns_pkt_set_rd(pkt, ldns_pkt_rd(request));
    ldns_pkt_set_ra(pkt, ldns_pkt_ra(a_response.value().get()));
    ldns_pkt_set_cd(pkt, ldns_pkt_cd(a_response.value().get()));
    ldns_pkt_set_qr(pkt, true);
    ldns_pkt_set_rcode(pkt, LDNS_RCODE_NOERROR);
    // ldns_pkt_new allocates empty section lists and the setters just replace the pointer, so the
    // old list is freed first. The counts in the header are separate fields and must be set to
    // match.
    ldns_rr_list_deep_free(ldns_pkt_question(pkt));
    ldns_pkt_set_question(pkt, ldns_rr_list_clone(ldns_pkt_question(request)));
    ldns_pkt_set_qdcount(pkt, ldns_pkt_qdcount(request));
    ldns_rr_list_deep_free(ldns_pkt_answer(pkt));
    // From here the packet owns the records and frees them.
    ldns_pkt_set_answer(pkt, records);
    ldns_pkt_set_ancount(pkt, ldns_rr_list_rr_count(records));
    co_return response;
}

}  // namespace hc::dns
