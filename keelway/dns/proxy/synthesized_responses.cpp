/*
 * Builds the proxy's own answers to blocked or rewritten queries. A rewrite, when given, decides
 * the whole answer; otherwise the first rule picks the way, and hosts rules with ordinary
 * addresses answer with those while the rest lead to a blocking mode from the settings. Answers
 * start from an empty response with the request's id and question, to which records or an rcode
 * are added; NODATA and NXDOMAIN ones also get a SOA. HTTPS hints are the exception: they are
 * edited into a copy of the upstream's response, and without one the result is `NeedsResponse`. A
 * null packet means that no answer was made.
 */
#include "keelway/dns/proxy/synthesized_responses.h"

#include <array>
#include <ctime>

#include "keelway/common/net_utils.h"
#include "keelway/common/socket_address.h"
#include "keelway/dns/proxy/svcb_https_helpers.h"

namespace hc::dns {

namespace {

constexpr uint32_t kSoaSerialOffset = 100500;
constexpr uint32_t kSoaRefresh = 1800;
constexpr uint32_t kSoaExpire = 604800;
constexpr uint32_t kSoaMinimum = 86400;
constexpr size_t kMaxNameOctets = 255;
// "hostmaster." in wire form, without its root label.
constexpr std::array<uint8_t, 11> kHostmasterLabel = {10, 'h', 'o', 's', 't', 'm', 'a', 's', 't', 'e', 'r'};

const ldns_rr* first_question(const ldns_pkt* request) {
    return ldns_rr_list_rr(ldns_pkt_question(request), 0);
}

// A request without a question yields a type that matches none of the address or HTTPS branches,
// so those are skipped for it.
ldns_rr_type question_type(const ldns_pkt* request) {
    const ldns_rr* question = first_question(request);
    return question != nullptr ? ldns_rr_get_type(question) : LDNS_RR_TYPE_FIRST;
}

// The caller owns the returned name. Each record needs its own clone, because freeing a record
// frees its owner name too.
ldns_rdf* clone_question_name(const ldns_pkt* request) {
    const ldns_rr* question = first_question(request);
    return question != nullptr ? ldns_rdf_clone(ldns_rr_owner(question)) : ldns_dname_new_frm_str(".");
}

// Puts "hostmaster" in front of the question's name in wire form: 11 bytes and the 13 of
// "example.com" make 24. Without a question, or when the sum would pass the 255-octet limit of a
// DNS name, a root byte closes the label and the name is just "hostmaster.".
ldns_rdf* make_rname(const ldns_pkt* request) {
    const ldns_rr* question = first_question(request);
    const ldns_rdf* owner = question != nullptr ? ldns_rr_owner(question) : nullptr;
    size_t owner_size = owner != nullptr ? ldns_rdf_size(owner) : 0;
    std::vector<uint8_t> wire(kHostmasterLabel.begin(), kHostmasterLabel.end());
    if (owner_size == 0 || kHostmasterLabel.size() + owner_size > kMaxNameOctets) {
        wire.push_back(0);
    } else {
        const uint8_t* data = ldns_rdf_data(owner);
        wire.insert(wire.end(), data, data + owner_size);
    }
    return ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire.size(), wire.data());
}

void push_answer(ldns_pkt* pkt, ldns_rr* rr) {
    ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
}

ldns_pkt_ptr create_rcode_response(const ldns_pkt* request, ldns_pkt_rcode rcode) {
    ldns_pkt_ptr pkt = create_response_by_request(request);
    ldns_pkt_set_rcode(pkt.get(), static_cast<uint8_t>(rcode));
    return pkt;
}

ldns_pkt_ptr create_nxdomain_response(const ldns_pkt* request, const DnsProxySettings& settings) {
    ldns_pkt_ptr pkt = create_rcode_response(request, LDNS_RCODE_NXDOMAIN);
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY,
                     create_soa_record(request, settings, kSoaRetryDefault).release());
    return pkt;
}

// The custom hints of an HTTPS answer, made from the upstream's response.
BlockingResponse create_https_with_hints(const ldns_pkt* response, const std::vector<std::string>& ips) {
    // Hints are replaced only where an upstream answer has them, so the caller learns here that it
    // must supply a response first.
    if (response == nullptr) {
        return NeedsResponse{};
    }
    // The upstream's packet is const and stays the caller's, so a clone is edited. The action
    // holds `ips` by reference, and `ips` outlives it.
    ldns_pkt_ptr copy{ldns_pkt_clone(response)};
    SvcbHttpsHelpers::GetCustomResponseAction action{ips};
    SvcbHttpsHelpers::apply(copy.get(), action);
    return copy;
}

}  // namespace

ldns_pkt_ptr create_response_by_request(const ldns_pkt* request) {
    ldns_pkt_ptr pkt{ldns_pkt_new()};
    ldns_pkt* p = pkt.get();
    ldns_pkt_set_id(p, ldns_pkt_id(request));
    ldns_pkt_set_qr(p, true);
    ldns_pkt_set_opcode(p, LDNS_PACKET_QUERY);
    ldns_pkt_set_aa(p, false);
    ldns_pkt_set_tc(p, false);
    ldns_pkt_set_rd(p, true);
    ldns_pkt_set_ra(p, true);
    ldns_pkt_set_ad(p, false);
    ldns_pkt_set_cd(p, false);
    ldns_pkt_set_rcode(p, LDNS_RCODE_NOERROR);
    // A new ldns packet already has an empty question list, which setting another does not free.
    // The count is a separate header field and must be set along with the list.
    ldns_rr_list_deep_free(ldns_pkt_question(p));
    ldns_pkt_set_question(p, ldns_rr_list_clone(ldns_pkt_question(request)));
    ldns_pkt_set_qdcount(p, ldns_pkt_qdcount(request));
    return pkt;
}

// Resolvers cache a negative answer for the lesser of this record's TTL and its minimum field, so
// `blocking_ttl` governs as long as it is below 86400.
ldns_rr_ptr create_soa_record(const ldns_pkt* request, const DnsProxySettings& settings, uint32_t retry) {
    ldns_rr_ptr rr{ldns_rr_new()};
    ldns_rr* r = rr.get();
    ldns_rr_set_owner(r, clone_question_name(request));
    ldns_rr_set_ttl(r, settings.blocking_ttl);
    ldns_rr_set_type(r, LDNS_RR_TYPE_SOA);
    ldns_rr_set_class(r, LDNS_RR_CLASS_IN);
    // The fields are told apart by position alone, so this order is part of the format: primary
    // server, mailbox, serial, refresh, retry, expire, minimum.
    ldns_rr_push_rdf(r, ldns_dname_new_frm_str(std::string{kSoaPlaceholderMname}.c_str()));
    ldns_rr_push_rdf(r, make_rname(request));
    auto serial = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)) + kSoaSerialOffset);
    ldns_rr_push_rdf(r, ldns_native2rdf_int32(LDNS_RDF_TYPE_INT32, serial));
    ldns_rr_push_rdf(r, ldns_native2rdf_int32(LDNS_RDF_TYPE_PERIOD, kSoaRefresh));
    ldns_rr_push_rdf(r, ldns_native2rdf_int32(LDNS_RDF_TYPE_PERIOD, retry));
    ldns_rr_push_rdf(r, ldns_native2rdf_int32(LDNS_RDF_TYPE_PERIOD, kSoaExpire));
    ldns_rr_push_rdf(r, ldns_native2rdf_int32(LDNS_RDF_TYPE_PERIOD, kSoaMinimum));
    return rr;
}

// NOERROR without an answer says that the name has no record of this type, which leaves the client
// free to try another type; NXDOMAIN would deny the whole name.
ldns_pkt_ptr create_nodata_response(const ldns_pkt* request, const DnsProxySettings& settings, uint32_t retry) {
    ldns_pkt_ptr pkt = create_response_by_request(request);
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY, create_soa_record(request, settings, retry).release());
    return pkt;
}

ldns_pkt_ptr create_address_answer(const ldns_pkt* request, const DnsProxySettings& settings, ldns_rr_type type,
                                   const std::vector<std::string>& ips) {
    ldns_pkt_ptr pkt = create_response_by_request(request);
    int family = type == LDNS_RR_TYPE_AAAA ? AF_INET6 : AF_INET;
    for (const std::string& text : ips) {
        SocketAddress address = utils::str_to_socket_address(text);
        // A list may mix both families; texts that do not fit the record type are passed over.
        if (address.family() != family) {
            continue;
        }
        std::span<const uint8_t> bytes = address.addr();
        ldns_rr* rr = ldns_rr_new();
        ldns_rr_set_owner(rr, clone_question_name(request));
        ldns_rr_set_ttl(rr, settings.blocking_ttl);
        ldns_rr_set_type(rr, type);
        ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
        ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(type == LDNS_RR_TYPE_AAAA ? LDNS_RDF_TYPE_AAAA : LDNS_RDF_TYPE_A,
                                                   bytes.size(), bytes.data()));
        push_answer(pkt.get(), rr);
    }
    return pkt;
}

bool is_blocking_address(std::string_view text) {
    return text == "::" || text == "::1" || text == "[::]" || text == "[::1]" || text == "0.0.0.0" ||
           text == "127.0.0.1";
}

BlockingResponse create_address_response(const ldns_pkt* request, const ldns_pkt* response,
                                         const DnsProxySettings& settings, bool force_unspecified) {
    const std::string& v4 = settings.custom_blocking_ipv4;
    const std::string& v6 = settings.custom_blocking_ipv6;
    switch (question_type(request)) {
        case LDNS_RR_TYPE_A:
            if (force_unspecified) {
                return create_address_answer(request, settings, LDNS_RR_TYPE_A, {"0.0.0.0"});
            }
            if (!v4.empty()) {
                return create_address_answer(request, settings, LDNS_RR_TYPE_A, {v4});
            }
            if (v6.empty() || is_blocking_address(v6)) {
                return create_address_answer(request, settings, LDNS_RR_TYPE_A, {"0.0.0.0"});
            }
            return create_nodata_response(request, settings, kSoaRetryDefault);
        case LDNS_RR_TYPE_AAAA:
            if (force_unspecified) {
                return create_address_answer(request, settings, LDNS_RR_TYPE_AAAA, {"::"});
            }
            if (!v6.empty()) {
                return create_address_answer(request, settings, LDNS_RR_TYPE_AAAA, {v6});
            }
            if (v4.empty() || is_blocking_address(v4)) {
                return create_address_answer(request, settings, LDNS_RR_TYPE_AAAA, {"::"});
            }
            return create_nodata_response(request, settings, kSoaRetryDefault);
        case LDNS_RR_TYPE_HTTPS:
            // Without a custom address there is nothing to put into the hints, so the query is
            // answered empty and needs no upstream response.
            if (v4.empty() && v6.empty()) {
                return create_nodata_response(request, settings, kSoaRetryDefault);
            }
            return create_https_with_hints(response, {v4, v6});
        default:
            return create_nodata_response(request, settings, kSoaRetryDefault);
    }
}

BlockingResponse create_response_with_ips(const ldns_pkt* request, const ldns_pkt* response,
                                          const DnsProxySettings& settings, const std::vector<std::string>& ips) {
    ldns_rr_type type = question_type(request);
    if (type == LDNS_RR_TYPE_HTTPS) {
        return create_https_with_hints(response, ips);
    }
    if (type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA) {
        return create_nodata_response(request, settings, kSoaRetryDefault);
    }
    std::vector<std::string> usable;
    for (const std::string& ip : ips) {
        if (type == LDNS_RR_TYPE_AAAA ? utils::is_valid_ip6(ip) : utils::is_valid_ip4(ip)) {
            usable.push_back(ip);
        }
    }
    // With only IPv6 addresses in the list, an A query ends here and gets NODATA with its SOA
    // rather than an answer section that is merely empty.
    if (usable.empty()) {
        return create_nodata_response(request, settings, kSoaRetryDefault);
    }
    return create_address_answer(request, settings, type, usable);
}

BlockingResponse create_blocking_response(const ldns_pkt* request, const ldns_pkt* response,
                                          const DnsProxySettings& settings,
                                          const std::vector<const DnsFilter::Rule*>& rules,
                                          dnsfilter::RewriteAnswer* rewrite) {
    if (rewrite != nullptr) {
        ldns_pkt_ptr pkt = create_rcode_response(request, static_cast<ldns_pkt_rcode>(rewrite->rcode));
        ldns_rr_type qtype = question_type(request);
        for (ldns_rr_ptr& record : rewrite->records) {
            if (record == nullptr) {
                continue;
            }
            ldns_rr_type type = ldns_rr_get_type(record.get());
            // A CNAME is kept whatever type was asked, because it leads the client on to the
            // target; an A record is dropped from the answer to an AAAA query.
            if (type != LDNS_RR_TYPE_CNAME && type != qtype) {
                continue;
            }
            // A record behind a CNAME target keeps its own owner; one that has none yet
            // belongs to the target.
            ldns_rdf* old = ldns_rr_owner(record.get());
            // Setting an owner does not free the one it replaces, so `old` is freed below and is
            // cleared when the record keeps it. For a question "a.example" with the CNAME target
            // "b.example", the CNAME record gets "a.example" and an A record without an owner gets
            // "b.example".
            if (!rewrite->cname.has_value() || type == LDNS_RR_TYPE_CNAME) {
                ldns_rr_set_owner(record.get(), clone_question_name(request));
            } else if (old == nullptr) {
                ldns_rdf* target = ldns_dname_new_frm_str(rewrite->cname->c_str());
                ldns_rr_set_owner(record.get(), target != nullptr ? target : clone_question_name(request));
            } else {
                old = nullptr;
            }
            if (old != nullptr) {
                ldns_rdf_deep_free(old);
            }
            ldns_rr_set_ttl(record.get(), settings.blocking_ttl);
            // The packet takes over the record and leaves a null in `rewrite`, so the same object
            // cannot supply these records to a second answer.
            push_answer(pkt.get(), record.release());
        }
        return pkt;
    }

    if (rules.empty() || rules.front() == nullptr) {
        return ldns_pkt_ptr{};
    }
    BlockingMode mode = settings.rule_blocking_mode;
    if (rules.front()->content.index() == 1) {
        bool blocking = false;
        std::vector<std::string> ips;
        for (const DnsFilter::Rule* rule : rules) {
            if (const auto* hosts = std::get_if<dnsfilter::HostsContent>(&rule->content)) {
                blocking = blocking || is_blocking_address(hosts->address);
                ips.push_back(hosts->address);
            }
        }
        if (!blocking) {
            return create_response_with_ips(request, response, settings, ips);
        }
        mode = settings.hosts_blocking_mode;
    }
    switch (mode) {
        case REFUSED:
            return create_rcode_response(request, LDNS_RCODE_REFUSED);
        case NXDOMAIN:
            return create_nxdomain_response(request, settings);
        case ADDRESS:
            return create_address_response(request, response, settings, false);
        case UNSPECIFIED_ADDRESS:
            return create_address_response(request, response, settings, true);
    }
    // Reached when the mode matches none of the cases; the caller then gets no packet.
    return ldns_pkt_ptr{};
}

}  // namespace hc::dns
