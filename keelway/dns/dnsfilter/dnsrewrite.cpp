/*
 * Turns the rewrite rules matched for one query into the answer to send. The input is split into
 * exceptions and blocking rules, the blocking rules that an exception cancels are dropped, and the
 * rest are sorted by rank. A leading response code or CNAME then stands alone; otherwise the
 * survivors add their records side by side. The outcome points at the caller's rules, while the
 * records are built anew and belong to the outcome.
 */
#include "keelway/dns/dnsfilter/dnsrewrite.h"

#include <algorithm>

#include "keelway/common/logger.h"
#include "keelway/dns/dnsfilter/rule_parser.h"

namespace hc::dns::dnsfilter {

namespace {

const Logger& rewrite_log() {
    static const Logger kLog{"dnsfilter"};
    return kLog;
}

constexpr uint32_t kNoError = 0;

// Null when the rule has no pattern content, no parameters or no rewrite value. The result points
// into the rule and lives no longer than it.
const RewriteSpec* spec_of(const DnsFilter::Rule* rule) {
    const PatternContent* content = pattern_content(*rule);
    if (content == nullptr || content->params == nullptr || !content->params->dnsrewrite.has_value()) {
        return nullptr;
    }
    return &*content->params->dnsrewrite;
}

RuleProps props_of(const DnsFilter::Rule* rule) {
    const PatternContent* content = pattern_content(*rule);
    return content != nullptr ? content->props : 0;
}

// An important exception beats a blocking rule that is not important, whatever the two rewrite to.
// Failing that, an exception without a rewrite value cancels any rule, and one with a value
// cancels only an equal code, type and value.
bool cancels(const DnsFilter::Rule* exception, const DnsFilter::Rule* blocking) {
    if ((props_of(exception) & RP_IMPORTANT) && !(props_of(blocking) & RP_IMPORTANT)) {
        return true;
    }
    const RewriteSpec* e = spec_of(exception);
    if (e == nullptr) {
        return true;
    }
    const RewriteSpec* b = spec_of(blocking);
    return b != nullptr && e->rcode == b->rcode && e->rrtype == b->rrtype && e->value == b->value;
}

// 0: a response code other than NOERROR with CNAME, 1: such a code, 2: NOERROR with
// CNAME, 3: the rest.
int order_rank(const DnsFilter::Rule* rule) {
    const RewriteSpec* s = spec_of(rule);
    if (s == nullptr) {
        return 3;
    }
    bool cname = s->rrtype == RRTYPE_CNAME;
    // Code 3 without a CNAME gives 0 + 1 = 1 and NOERROR with one gives 2 + 0 = 2, so a failing
    // code sorts ahead of a CNAME.
    return (s->rcode != kNoError ? 0 : 2) + (cname ? 0 : 1);
}

ldns_rdf* make_rdf(ldns_rdf_type type, const std::string& text) {
    return ldns_rdf_new_frm_str(type, text.c_str());
}

// The record of one rewrite, or null when a field cannot be built: a record with an
// empty data slot would break its wire form when the answer is sent.
ldns_rr_ptr make_record(const RewriteSpec& spec, const std::string& rule_text) {
    // The type must be set: the caller skips rules without one before it comes here.
    auto type = ldns_rr_type(*spec.rrtype);
    ldns_rr_ptr rr{ldns_rr_new_frm_type(type)};
    if (rr == nullptr) {
        return nullptr;
    }
    std::vector<ldns_rdf*> fields;
    bool complete = true;
    // Takes ownership of the field. After the first failure later fields are freed at once, and
    // those already gathered are freed below, so a half-built record leaks nothing.
    auto add = [&](ldns_rdf* rdf) {
        if (rdf == nullptr) {
            complete = false;
        } else if (complete) {
            fields.push_back(rdf);
        } else {
            ldns_rdf_deep_free(rdf);
        }
    };
    switch (*spec.rrtype) {
        case RRTYPE_A:
            add(make_rdf(LDNS_RDF_TYPE_A, spec.value));
            break;
        case RRTYPE_AAAA:
            add(make_rdf(LDNS_RDF_TYPE_AAAA, spec.value));
            break;
        case RRTYPE_CNAME:
        case RRTYPE_PTR:
            add(make_rdf(LDNS_RDF_TYPE_DNAME, spec.value));
            break;
        case RRTYPE_TXT:
            add(make_rdf(LDNS_RDF_TYPE_STR, spec.value));
            break;
        case RRTYPE_MX:
            if (const auto* mx = std::get_if<RewriteMx>(&spec.typed_value)) {
                add(ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, mx->preference));
                add(make_rdf(LDNS_RDF_TYPE_DNAME, mx->exchange));
            } else {
                complete = false;
            }
            break;
        case RRTYPE_SVCB:
        case RRTYPE_HTTPS:
            if (const auto* svcb = std::get_if<RewriteSvcb>(&spec.typed_value)) {
                add(ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, svcb->priority));
                add(make_rdf(LDNS_RDF_TYPE_DNAME, svcb->target));
                if (svcb->params) {
                    // The record frees its fields, so it gets a copy and the rule keeps its own
                    // parameters.
                    add(ldns_rdf_clone(svcb->params.get()));
                }
            } else {
                complete = false;
            }
            break;
        default:
            complete = false;
            break;
    }
    if (!complete || fields.size() < ldns_rr_rd_count(rr.get())) {
        for (ldns_rdf* rdf : fields) {
            ldns_rdf_deep_free(rdf);
        }
        dbglog(rewrite_log(), "Record of rule '{}' left out: its data could not be built", rule_text);
        return nullptr;
    }
    // The constructor made the minimum number of empty slots; fields past them are appended.
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i < ldns_rr_rd_count(rr.get())) {
            ldns_rr_set_rdf(rr.get(), fields[i], i);
        } else {
            ldns_rr_push_rdf(rr.get(), fields[i]);
        }
    }
    return rr;
}

}  // namespace

RewriteOutcome apply_dnsrewrite_rules(const std::vector<const DnsFilter::Rule*>& rules) {
    std::vector<const DnsFilter::Rule*> exceptions;
    std::vector<const DnsFilter::Rule*> blocking;
    for (const DnsFilter::Rule* rule : rules) {
        ((props_of(rule) & RP_EXCEPTION) ? exceptions : blocking).push_back(rule);
    }
    std::erase_if(blocking, [&](const DnsFilter::Rule* b) {
        return std::any_of(exceptions.begin(), exceptions.end(),
                           [&](const DnsFilter::Rule* e) { return cancels(e, b); });
    });
    // Equal ranks keep their input order, which also orders the answer's records.
    std::stable_sort(blocking.begin(), blocking.end(),
                     [](const DnsFilter::Rule* a, const DnsFilter::Rule* b) { return order_rank(a) < order_rank(b); });
    if (blocking.size() > 1) {
        const RewriteSpec* first = spec_of(blocking.front());
        // The lowest rank is in front, so this one rule tells whether any sets a code or a CNAME.
        // Two A rules and a CNAME rule, all NOERROR, rank 2, 3, 3 after sorting, and only the
        // CNAME rule stays.
        if (first != nullptr && (first->rcode != kNoError || first->rrtype == RRTYPE_CNAME)) {
            blocking.resize(1);
        }
    }

    RewriteOutcome outcome;
    for (const DnsFilter::Rule* rule : blocking) {
        const RewriteSpec* spec = spec_of(rule);
        // One surviving rule is enough for an answer, even without a record; if exceptions
        // cancelled them all, the answer stays empty. The first code serves for the whole, since
        // several rules remain only when their codes are NOERROR.
        if (!outcome.answer.has_value()) {
            outcome.answer.emplace();
            outcome.answer->rcode = spec != nullptr ? spec->rcode : kNoError;
        }
        if (spec == nullptr || !spec->rrtype.has_value()) {
            continue;
        }
        if (*spec->rrtype == RRTYPE_CNAME) {
            outcome.answer->cname = spec->value;
        }
        if (ldns_rr_ptr rr = make_record(*spec, rule->text); rr != nullptr) {
            outcome.answer->records.push_back(std::move(rr));
        }
    }
    // The list may be moved only now, after the loop has read it. Exceptions follow the applied
    // rules, including those that cancelled nothing.
    outcome.rules = std::move(blocking);
    outcome.rules.insert(outcome.rules.end(), exceptions.begin(), exceptions.end());
    return outcome;
}

}  // namespace hc::dns::dnsfilter

namespace hc::dns {

dnsfilter::RewriteOutcome DnsFilter::apply_dnsrewrite_rules(const std::vector<const Rule*>& rules) {
    return dnsfilter::apply_dnsrewrite_rules(rules);
}

}  // namespace hc::dns
