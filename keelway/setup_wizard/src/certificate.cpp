/*
 * Reads X.509 certificates, from PEM text or DER bytes, into the texts the wizard shows, and
 * judges whether they are valid at a given moment. describe_certificate and check_certificate both
 * go through parse_der, which yields the certificate with its validity bounds as epoch seconds,
 * and then through valid_at with the caller's clock. The first folds its failures into nullopt,
 * the second keeps the reason. The crypto library's error queue is shared by the whole thread, so
 * several helpers that tolerate a failure empty it and leave nothing stale for take_error to
 * report.
 */
#include "keelway/setup_wizard/certificate.h"

#include <arpa/inet.h>

#include <ctime>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/obj.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/quoted_text.h"
#include "keelway/deeplink/pem.h"
#include "keelway/setup_wizard/prompt.h"

namespace hc::wizard {
namespace {

// Replaces the whole name: name_text gives up at the first unreadable part rather than return half
// a subject.
constexpr std::string_view INVALID_NAME = "<X509Error: Invalid X.509 name>";

// Takes the oldest queued error as the reason and drops the rest, so that a later failure does not
// report this one's leftovers. With an empty queue the text is `what` alone.
std::string take_error(std::string_view what) {
    uint32_t e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return reason != nullptr ? fmt::format("{}: {}", what, reason) : std::string(what);
}

// Seconds from the epoch to `t`, negative before 1970, worked out by the library as days plus
// seconds: 1970-01-02 00:00:01 gives 1 and 1, so 86401.
std::optional<int64_t> time_seconds(const ASN1_TIME* t) {
    bssl::UniquePtr<ASN1_TIME> epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0;
    int seconds = 0;
    if (epoch == nullptr || t == nullptr || ASN1_TIME_diff(&days, &seconds, epoch.get(), t) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // Widened before multiplying: as a 32-bit int the product would overflow from day 24856 on, in
    // 2038.
    return int64_t{days} * 86400 + seconds;
}

// The short name (such as "CN") when one is wanted and known, else the dotted number; empty when
// the library cannot write the object.
std::string object_text(const ASN1_OBJECT* object, bool short_name) {
    if (short_name) {
        int nid = OBJ_obj2nid(object);
        if (nid != NID_undef) {
            if (const char* sn = OBJ_nid2sn(nid)) {
                return sn;
            }
        }
    }
    char buffer[128];
    int n = OBJ_obj2txt(buffer, sizeof(buffer), object, 1);
    if (n < 0) {
        return {};
    }
    // The returned length leaves out the closing NUL, so 127 characters still fit the buffer and
    // 128 need the larger string below.
    if (size_t(n) < sizeof(buffer)) {
        return std::string(buffer, size_t(n));
    }
    std::string big(size_t(n) + 1, '\0');
    OBJ_obj2txt(big.data(), int(big.size()), object, 1);
    big.resize(size_t(n));
    return big;
}

std::optional<std::string> utf8_text(const ASN1_STRING* s) {
    unsigned char* out = nullptr;
    int n = ASN1_STRING_to_UTF8(&out, s);
    if (n < 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The library allocated `out`, so the text is copied first and the buffer then given back with
    // OPENSSL_free.
    std::string text(reinterpret_cast<const char*>(out), size_t(n));
    OPENSSL_free(out);
    return text;
}

// Relative names joined by ", ", attributes of one relative name by " + ".
std::string name_text(const X509_NAME* name) {
    if (name == nullptr) {
        return std::string(INVALID_NAME);
    }
    std::string out;
    int count = X509_NAME_entry_count(name);
    int previous_set = -1;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (entry == nullptr) {
            return std::string(INVALID_NAME);
        }
        // Attributes of one relative name share a set number. Sets 0, 0, 1 holding CN=a, OU=b, C=c
        // print as "CN=a + OU=b, C=c".
        int set = X509_NAME_ENTRY_set(entry);
        if (i > 0) {
            out += set == previous_set ? " + " : ", ";
        }
        previous_set = set;
        auto value = utf8_text(X509_NAME_ENTRY_get_data(entry));
        std::string type = object_text(X509_NAME_ENTRY_get_object(entry), true);
        if (!value.has_value() || type.empty()) {
            return std::string(INVALID_NAME);
        }
        out += type;
        out += '=';
        out += *value;
    }
    return out;
}

std::string ip_text(const ASN1_OCTET_STRING* ip) {
    const unsigned char* bytes = ASN1_STRING_get0_data(ip);
    int len = ASN1_STRING_length(ip);
    char buffer[INET6_ADDRSTRLEN] = {};
    // The length alone tells the family: 4 octets are IPv4 and 16 are IPv6. Five octets such as 0a
    // 00 00 01 ff fall through to "0a000001ff".
    if (len == 4 && inet_ntop(AF_INET, bytes, buffer, sizeof(buffer)) != nullptr) {
        return buffer;
    }
    if (len == 16 && inet_ntop(AF_INET6, bytes, buffer, sizeof(buffer)) != nullptr) {
        return buffer;
    }
    // Not an address: the octets in hexadecimal.
    std::string out;
    for (int i = 0; i < len; ++i) {
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

std::string ia5_text(const ASN1_IA5STRING* s) {
    // Uses the stored length, not a terminator, so a NUL inside the name does not cut the text
    // short.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
}

std::string general_name_text(const GENERAL_NAME* name) {
    // `type` says which member of the union `d` is set, so each case may read just its own member.
    switch (name->type) {
        case GEN_DNS:
            return fmt::format("DNSName({})", ia5_text(name->d.dNSName));
        case GEN_EMAIL:
            return fmt::format("RFC822Name({})", ia5_text(name->d.rfc822Name));
        case GEN_URI:
            return fmt::format("URI({})", ia5_text(name->d.uniformResourceIdentifier));
        case GEN_IPADD:
            return fmt::format("IPAddress({})", ip_text(name->d.iPAddress));
        case GEN_DIRNAME:
            return fmt::format("DirectoryName({})", name_text(name->d.directoryName));
        case GEN_RID:
            return fmt::format("RegisteredID({})", object_text(name->d.registeredID, false));
        case GEN_OTHERNAME:
            return fmt::format("OtherName({}, [...])", object_text(name->d.otherName->type_id, false));
        case GEN_X400:
            return "X400Address(<unparsed>)";
        case GEN_EDIPARTY:
            return "EDIPartyName(<unparsed>)";
        default:
            return "<unknown>";
    }
}

// Empty for no extension, a repeated one or one that does not decode.
std::vector<std::string> alt_names_of(X509* x509) {
    int critical = 0;
    // Without an index argument the library returns null for a missing, repeated or undecodable
    // extension. A list that is returned belongs to this function and is freed below, after its
    // texts are copied.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, NID_subject_alt_name, &critical, nullptr));
    ERR_clear_error();
    std::vector<std::string> out;
    if (names == nullptr) {
        return out;
    }
    for (size_t i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        out.push_back(general_name_text(sk_GENERAL_NAME_value(names, i)));
    }
    GENERAL_NAMES_free(names);
    return out;
}

// The subject without a leading "CN=": "CN=a, O=b" becomes "a, O=b", while "C=DE, CN=a" stays
// whole because the common name does not come first.
std::string common_name_of(X509* x509) {
    std::string subject = name_text(X509_get_subject_name(x509));
    if (subject.starts_with("CN=")) {
        subject.erase(0, 3);
    }
    return subject;
}

// A decoded certificate, owned here, with both validity bounds in seconds since the epoch, ready
// for comparing and printing.
struct Parsed {
    bssl::UniquePtr<X509> x509;
    int64_t not_before = 0;
    int64_t not_after = 0;
};

std::variant<Parsed, std::string> parse_der(std::span<const uint8_t> der) {
    const uint8_t* p = der.data();
    bssl::UniquePtr<X509> x509(d2i_X509(nullptr, &p, long(der.size())));
    if (x509 == nullptr) {
        return take_error("invalid DER certificate");
    }
    // d2i_X509 moves `p` past the one certificate it reads, so a `p` short of the end means that
    // more bytes follow.
    if (p != der.data() + der.size()) {
        return std::string("invalid DER certificate: trailing bytes after the certificate");
    }
    auto nb = time_seconds(X509_get0_notBefore(x509.get()));
    auto na = time_seconds(X509_get0_notAfter(x509.get()));
    if (!nb.has_value() || !na.has_value()) {
        return std::string("invalid DER certificate: unreadable validity period");
    }
    return Parsed{std::move(x509), *nb, *na};
}

// Compared in whole seconds since the epoch, never as the system clock's nanoseconds,
// which cannot hold the years before 1678 or after 2262 that certificates may name
// (RFC 5280's "no well-defined expiry" is 99991231235959Z). Both bounds count as
// valid; a fraction of a second past not_after is past it.
bool valid_at(const Parsed& parsed, WallTime now) {
    const auto since_epoch = now.time_since_epoch();
    // Rounds down, not towards zero: half a second before the epoch is second -1 with a fraction,
    // not second 0.
    const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const int64_t seconds = whole.count();
    const bool fraction = whole != since_epoch;
    // With not_after at 100, the time 100.0 is still valid; 100.5 has the same whole second but a
    // fraction, and is not.
    return seconds >= parsed.not_before && (seconds < parsed.not_after || (seconds == parsed.not_after && !fraction));
}

}  // namespace

Clock system_clock() {
    // The clock is read at each call, so a check made after a long wait at a question uses the
    // time of the check.
    return [] { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); };
}

std::string certificate_time_text(int64_t seconds) {
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto t = static_cast<time_t>(seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        return fmt::format("Invalid date: {} seconds since the epoch lie outside the calendar", seconds);
    }
    // UTC, with the day padded to two columns: 0 seconds gives "Jan  1 00:00:00 1970 +00:00".
    return fmt::format("{} {:>2} {:02}:{:02}:{:02} {} +00:00", MONTHS[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, int64_t{tm.tm_year} + 1900);
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    common::appendQuotedBytes(out, text, false,
                              [](std::string& to, unsigned char c) { to += fmt::format("\\u{{{:x}}}", c); });
    return out;
}

std::string Cert::debug() const {
    std::string names;
    for (size_t i = 0; i < alt_names.size(); ++i) {
        names += (i == 0 ? "" : ", ") + debug_quoted(alt_names[i]);
    }
    return fmt::format("Cert {{ common_name: {}, alt_names: [{}], expiration_date: {} }}", debug_quoted(common_name),
                       names, debug_quoted(expiration_date));
}

// Judges the first CERTIFICATE block alone; blocks with other labels are passed over and later
// certificates are not looked at.
std::optional<Cert> describe_certificate(std::string pem, const Clock& now) {
    auto blocks = hc::deeplink::read_pem_blocks(pem);
    auto* list = std::get_if<std::vector<hc::deeplink::PemBlock>>(&blocks);
    if (list == nullptr) {
        return std::nullopt;
    }
    const hc::deeplink::PemBlock* first = nullptr;
    for (const auto& b : *list) {
        if (b.label == "CERTIFICATE") {
            first = &b;
            break;
        }
    }
    if (first == nullptr) {
        return std::nullopt;
    }
    auto parsed = parse_der(first->bytes);
    auto* p = std::get_if<Parsed>(&parsed);
    if (p == nullptr || !valid_at(*p, now())) {
        return std::nullopt;
    }
    return Cert{common_name_of(p->x509.get()), alt_names_of(p->x509.get()), certificate_time_text(p->not_after)};
}

CertificateCheck check_certificate(std::span<const uint8_t> der, const Clock& now) {
    auto parsed = parse_der(der);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        return CertificateParseError{std::move(*error)};
    }
    auto& p = std::get<Parsed>(parsed);
    // Taken before the validity check because both outcomes below carry it. The name is returned
    // unescaped, so a caller that prints it has to escape it.
    std::string cn = common_name_of(p.x509.get());
    if (!valid_at(p, now())) {
        return CertificateNotValid{std::move(cn), certificate_time_text(p.not_before),
                                   certificate_time_text(p.not_after)};
    }
    return CertificateValid{std::move(cn), certificate_time_text(p.not_after)};
}

std::optional<Cert> confirm_existing_certificate(const Cert& cert) {
    if (ask_confirm_interactive_only("Use an existent certificate? " + cert.debug(), false)) {
        return cert;
    }
    return std::nullopt;
}

}  // namespace hc::wizard
