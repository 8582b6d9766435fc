/*
 * Holds the groundwork that upstreams of different kinds share: reading the configured address
 * into a URL and port, listing the server's known socket addresses, and turning ldns values and
 * init errors into text. init_url_port has to succeed before url_hostname gives anything useful,
 * because it alone fills url_ and port_ here, and it writes them only once its checks have passed.
 * server_addresses needs no such call: it works from the options and config given at construction,
 * and its caller supplies the port. The free functions keep no state.
 */
#include "keelway/dns/upstream/upstream.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

namespace hc::dns {

// The switch has no default, so a compiler with switch warnings on can point out an enumerator
// added without a text. A value outside the enum reaches the last return. The views refer to
// string literals, so callers may keep them.
std::string_view code_text(Upstream::InitError code) {
    switch (code) {
        case Upstream::IE_SERVER_NAME_EMPTY:
            return "Server name is empty";
        case Upstream::IE_EMPTY_BOOTSTRAP:
            return "Bootstrap should not be empty when server IP address is not known";
        case Upstream::IE_BOOTSTRAPPER_INIT_FAILED:
            return "Failed to create bootstrapper";
        case Upstream::IE_INVALID_ADDRESS:
            return "Passed server address is not valid";
        case Upstream::IE_SSL_CONTEXT_INIT_FAILED:
            return "Failed to initialize SSL context";
        case Upstream::IE_SYSTEM_RESOLVER_INIT_FAILED:
            return "Failed to initialize system resolver";
    }
    return "Unknown error";
}

// Works on a local Url from parsing to the last check and stores it at the end, so a refused
// address leaves url() and port() as they were. The checks run in the order host, credentials,
// path, and the first failure decides the reason text.
Error<Upstream::InitError> Upstream::init_url_port(bool allow_creds, bool allow_path, uint16_t default_port,
                                                   bool lowercase_host) {
    std::optional<Url> parsed = parse_url(options_.address);
    if (!parsed.has_value()) {
        return make_error(IE_INVALID_ADDRESS, "Invalid URL");
    }
    // Taken out of the optional so that the path and host can be adjusted before anything reaches
    // the member.
    Url url = std::move(*parsed);
    if (url.host.empty()) {
        return make_error(IE_INVALID_ADDRESS, "Host cannot be empty");
    }
    const bool has_user = !url.username.empty();
    const bool has_password = !url.password.empty();
    if (allow_creds) {
        if (has_user != has_password) {
            return make_error(IE_INVALID_ADDRESS, "Both username and password should be specified");
        }
    } else if (has_user || has_password) {
        return make_error(IE_INVALID_ADDRESS, "Unexpected credentials");
    }
    // "https" is the one special scheme among the upstream schemes; its reader already
    // gives an empty path as "/".
    if (allow_path) {
        if (url.scheme != "https" && url.path.empty()) {
            url.path = "/";
        }
    } else if (!url.path.empty() && url.path != "/") {
        return make_error(IE_INVALID_ADDRESS, "Unexpected path");
    }
    if (lowercase_host) {
        // The lambda takes unsigned char because std::tolower is undefined for negative values,
        // which a plain char holding a non-ASCII byte can have.
        std::transform(url.host.begin(), url.host.end(), url.host.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    // Port 0 names no port: the kind's default, as for an address without one.
    port_ = url.port.value_or(0) != 0 ? *url.port : default_port;
    // The move comes last: the port line above still reads url.port.
    url_ = std::move(url);
    return {};
}

// The result is a view into url_, so it must not outlive the upstream or a later successful
// init_url_port. Before the first success it is empty.
std::string_view Upstream::url_hostname() const {
    std::string_view host = url_.host;
    // The size test keeps front() and back() off an empty string. "[2001:db8::1]" has 13
    // characters, so the 11 between the brackets are returned; a host name passes unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

// Keeps the configured order, with the first of several equal addresses holding its place. With no
// known addresses the result is empty, which callers must expect.
std::vector<SocketAddress> Upstream::server_addresses(uint16_t port) const {
    std::vector<SocketAddress> out;
    for (const IpAddress& ip : options_.known_addresses) {
        SocketAddress address{ip, port};
        // The search is linear over what was already accepted. The port is the same for the whole
        // list, so two entries are equal exactly when their IP addresses are.
        if (!address.valid() || std::find(out.begin(), out.end(), address) != out.end()) {
            continue;
        }
        out.push_back(address);
    }
    if (!config_.ipv6_available &&
        std::any_of(out.begin(), out.end(), [](const SocketAddress& a) { return a.is_ipv4(); })) {
        // IPv4-mapped addresses (::ffff:a.b.c.d) stay, as they stand for IPv4 destinations.
        std::erase_if(out, [](const SocketAddress& a) { return a.is_ipv6() && !a.is_ipv4_mapped(); });
    }
    return out;
}

// The packet must not be null. Questions after the first are ignored. ldns writes names in
// absolute form, so the text ends in a dot, as in "example.com.".
std::optional<std::string> question_owner(const ldns_pkt* packet) {
    const ldns_rr_list* question = ldns_pkt_question(packet);
    if (question == nullptr || ldns_rr_list_rr_count(question) == 0) {
        return std::nullopt;
    }
    // ldns_rdf2str hands over a malloc'ed string, hence the free deleter; the text is copied into
    // the std::string before that runs. A failed conversion gives null and ends like a missing
    // question.
    UniquePtr<char, &free> text{ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(question, 0)))};
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string{text.get()};
}

// The status is used directly as an index, so the table must follow the order of ldns's enum: 0
// gives "LDNS_STATUS_OK" and 1 gives "LDNS_STATUS_EMPTY_LABEL". A name left out or misplaced would
// shift the ones after it, so the table needs comparing with the enum whenever ldns is updated.
std::string_view ldns_status_name(ldns_status status) {
    // ldns 1.8.3 numbers its statuses from 0 without gaps.
    static constexpr std::string_view kNames[] = {
        "LDNS_STATUS_OK",
        "LDNS_STATUS_EMPTY_LABEL",
        "LDNS_STATUS_LABEL_OVERFLOW",
        "LDNS_STATUS_DOMAINNAME_OVERFLOW",
        "LDNS_STATUS_DOMAINNAME_UNDERFLOW",
        "LDNS_STATUS_DDD_OVERFLOW",
        "LDNS_STATUS_PACKET_OVERFLOW",
        "LDNS_STATUS_INVALID_POINTER",
        "LDNS_STATUS_MEM_ERR",
        "LDNS_STATUS_INTERNAL_ERR",
        "LDNS_STATUS_SSL_ERR",
        "LDNS_STATUS_ERR",
        "LDNS_STATUS_INVALID_INT",
        "LDNS_STATUS_INVALID_IP4",
        "LDNS_STATUS_INVALID_IP6",
        "LDNS_STATUS_INVALID_STR",
        "LDNS_STATUS_INVALID_B32_EXT",
        "LDNS_STATUS_INVALID_B64",
        "LDNS_STATUS_INVALID_HEX",
        "LDNS_STATUS_INVALID_TIME",
        "LDNS_STATUS_NETWORK_ERR",
        "LDNS_STATUS_ADDRESS_ERR",
        "LDNS_STATUS_FILE_ERR",
        "LDNS_STATUS_UNKNOWN_INET",
        "LDNS_STATUS_NOT_IMPL",
        "LDNS_STATUS_NULL",
        "LDNS_STATUS_CRYPTO_UNKNOWN_ALGO",
        "LDNS_STATUS_CRYPTO_ALGO_NOT_IMPL",
        "LDNS_STATUS_CRYPTO_NO_RRSIG",
        "LDNS_STATUS_CRYPTO_NO_DNSKEY",
        "LDNS_STATUS_CRYPTO_NO_TRUSTED_DNSKEY",
        "LDNS_STATUS_CRYPTO_NO_DS",
        "LDNS_STATUS_CRYPTO_NO_TRUSTED_DS",
        "LDNS_STATUS_CRYPTO_NO_MATCHING_KEYTAG_DNSKEY",
        "LDNS_STATUS_CRYPTO_VALIDATED",
        "LDNS_STATUS_CRYPTO_BOGUS",
        "LDNS_STATUS_CRYPTO_SIG_EXPIRED",
        "LDNS_STATUS_CRYPTO_SIG_NOT_INCEPTED",
        "LDNS_STATUS_CRYPTO_TSIG_BOGUS",
        "LDNS_STATUS_CRYPTO_TSIG_ERR",
        "LDNS_STATUS_CRYPTO_EXPIRATION_BEFORE_INCEPTION",
        "LDNS_STATUS_CRYPTO_TYPE_COVERED_ERR",
        "LDNS_STATUS_ENGINE_KEY_NOT_LOADED",
        "LDNS_STATUS_NSEC3_ERR",
        "LDNS_STATUS_RES_NO_NS",
        "LDNS_STATUS_RES_QUERY",
        "LDNS_STATUS_WIRE_INCOMPLETE_HEADER",
        "LDNS_STATUS_WIRE_INCOMPLETE_QUESTION",
        "LDNS_STATUS_WIRE_INCOMPLETE_ANSWER",
        "LDNS_STATUS_WIRE_INCOMPLETE_AUTHORITY",
        "LDNS_STATUS_WIRE_INCOMPLETE_ADDITIONAL",
        "LDNS_STATUS_NO_DATA",
        "LDNS_STATUS_CERT_BAD_ALGORITHM",
        "LDNS_STATUS_SYNTAX_TYPE_ERR",
        "LDNS_STATUS_SYNTAX_CLASS_ERR",
        "LDNS_STATUS_SYNTAX_TTL_ERR",
        "LDNS_STATUS_SYNTAX_INCLUDE_ERR_NOTIMPL",
        "LDNS_STATUS_SYNTAX_RDATA_ERR",
        "LDNS_STATUS_SYNTAX_DNAME_ERR",
        "LDNS_STATUS_SYNTAX_VERSION_ERR",
        "LDNS_STATUS_SYNTAX_ALG_ERR",
        "LDNS_STATUS_SYNTAX_KEYWORD_ERR",
        "LDNS_STATUS_SYNTAX_TTL",
        "LDNS_STATUS_SYNTAX_ORIGIN",
        "LDNS_STATUS_SYNTAX_INCLUDE",
        "LDNS_STATUS_SYNTAX_EMPTY",
        "LDNS_STATUS_SYNTAX_ITERATIONS_OVERFLOW",
        "LDNS_STATUS_SYNTAX_MISSING_VALUE_ERR",
        "LDNS_STATUS_SYNTAX_INTEGER_OVERFLOW",
        "LDNS_STATUS_SYNTAX_BAD_ESCAPE",
        "LDNS_STATUS_SOCKET_ERROR",
        "LDNS_STATUS_SYNTAX_ERR",
        "LDNS_STATUS_DNSSEC_EXISTENCE_DENIED",
        "LDNS_STATUS_DNSSEC_NSEC_RR_NOT_COVERED",
        "LDNS_STATUS_DNSSEC_NSEC_WILDCARD_NOT_COVERED",
        "LDNS_STATUS_DNSSEC_NSEC3_ORIGINAL_NOT_FOUND",
        "LDNS_STATUS_MISSING_RDATA_FIELDS_RRSIG",
        "LDNS_STATUS_MISSING_RDATA_FIELDS_KEY",
        "LDNS_STATUS_CRYPTO_SIG_EXPIRED_WITHIN_MARGIN",
        "LDNS_STATUS_CRYPTO_SIG_NOT_INCEPTED_WITHIN_MARGIN",
        "LDNS_STATUS_DANE_STATUS_MESSAGES",
        "LDNS_STATUS_DANE_UNKNOWN_CERTIFICATE_USAGE",
        "LDNS_STATUS_DANE_UNKNOWN_SELECTOR",
        "LDNS_STATUS_DANE_UNKNOWN_MATCHING_TYPE",
        "LDNS_STATUS_DANE_UNKNOWN_PROTOCOL",
        "LDNS_STATUS_DANE_UNKNOWN_TRANSPORT",
        "LDNS_STATUS_DANE_MISSING_EXTRA_CERTS",
        "LDNS_STATUS_DANE_EXTRA_CERTS_NOT_USED",
        "LDNS_STATUS_DANE_OFFSET_OUT_OF_RANGE",
        "LDNS_STATUS_DANE_INSECURE",
        "LDNS_STATUS_DANE_BOGUS",
        "LDNS_STATUS_DANE_TLSA_DID_NOT_MATCH",
        "LDNS_STATUS_DANE_NON_CA_CERTIFICATE",
        "LDNS_STATUS_DANE_PKIX_DID_NOT_VALIDATE",
        "LDNS_STATUS_DANE_PKIX_NO_SELF_SIGNED_TRUST_ANCHOR",
        "LDNS_STATUS_EXISTS_ERR",
        "LDNS_STATUS_INVALID_ILNP64",
        "LDNS_STATUS_INVALID_EUI48",
        "LDNS_STATUS_INVALID_EUI64",
        "LDNS_STATUS_WIRE_RDATA_ERR",
        "LDNS_STATUS_INVALID_TAG",
        "LDNS_STATUS_TYPE_NOT_IN_BITMAP",
        "LDNS_STATUS_INVALID_RDF_TYPE",
        "LDNS_STATUS_RDATA_OVERFLOW",
        "LDNS_STATUS_SYNTAX_SUPERFLUOUS_TEXT_ERR",
        "LDNS_STATUS_NSEC3_DOMAINNAME_OVERFLOW",
        "LDNS_STATUS_DANE_NEED_OPENSSL_GE_1_1_FOR_DANE_TA",
        "LDNS_STATUS_ZONEMD_DOUBLE_OCCURRENCE",
        "LDNS_STATUS_ZONEMD_UNKNOWN_SCHEME",
        "LDNS_STATUS_ZONEMD_UNKNOWN_HASH",
        "LDNS_STATUS_ZONEMD_INVALID_SOA",
        "LDNS_STATUS_NO_ZONEMD",
        "LDNS_STATUS_NO_VALID_ZONEMD",
        "LDNS_STATUS_SYNTAX_SVCPARAM_KEY_ERR",
        "LDNS_STATUS_SYNTAX_SVCPARAM_VALUE_ERR",
        "LDNS_STATUS_RESERVED_SVCPARAM_KEY",
        "LDNS_STATUS_NO_SVCPARAM_VALUE_EXPECTED",
        "LDNS_STATUS_SVCPARAM_KEY_MORE_THAN_ONCE",
        "LDNS_STATUS_INVALID_SVCPARAM_VALUE",
    };
    // Unsigned, so a negative value would turn into a huge index and fail the same bound check as
    // one past the end.
    const auto index = static_cast<size_t>(status);
    return index < std::size(kNames) ? kNames[index] : std::string_view{};
}

}  // namespace hc::dns
