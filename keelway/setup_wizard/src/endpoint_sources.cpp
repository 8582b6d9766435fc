/*
 * Builds the endpoint of the settings from a deep link, an endpoint config file or a series of
 * questions; ask_endpoint picks the source. Link and file must pass require_usable before their
 * endpoint is returned, while the questions repeat through ask_until_given until addresses, user
 * name and host name are given. Problems that asking again cannot mend leave through stop as a
 * WizardFailure, so a nullopt result means that the user declined a link. A certificate from a
 * link is checked block by block, and one from a file or an answer goes through
 * accepted_certificate; both use the caller's clock.
 */
#include "keelway/setup_wizard/endpoint_sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "keelway/deeplink-bridge/utf8.h"
#include "keelway/deeplink/deeplink.h"
#include "keelway/deeplink/pem.h"
#include "keelway/setup_wizard/prompt.h"
#include "keelway/setup_wizard/settings_composer.h"
#include "keelway/setup_wizard/settings_reader.h"

namespace hc::wizard {
namespace {

// One message for an unreadable PEM text, a certificate outside its validity period and a failed
// conversion, since describe_certificate gives no reason.
constexpr std::string_view COULD_NOT_PARSE_CERTIFICATE = "Couldn't parse provided certificate";
// Used when neither the config file nor the existing settings supply a profile.
constexpr std::string_view DEFAULT_TLS_PROFILE = "chrome";
constexpr std::string_view DEFAULT_PROTOCOL = "http2";

constexpr std::string_view ADDRESSES_QUESTION =
    "Endpoint addresses (IP:port or hostname:port).\n"
    "The exact address is selected by the pinger. Hostnames are resolved via DNS\n"
    "at connect time.\n"
    "Must be delimited by whitespace.\n";
constexpr std::string_view CERTIFICATE_QUESTION =
    "Endpoint certificate in PEM format.\n"
    "If not specified, the endpoint certificate is verified using the system storage.\n"
    "Enter a path to certificate:";
constexpr std::string_view CUSTOM_SNI_QUESTION =
    "Custom SNI value for TLS handshake.\n"
    "If set, this value is used as the TLS SNI instead of the hostname.\n"
    "Leave empty if not needed.";
constexpr std::string_view SKIP_VERIFICATION_QUESTION =
    "Skip the endpoint certificate verification?\n"
    "That is, any certificate is accepted with this one set to true.\n";

// Built when asked for, as the host and the stamp address come from the constants shared with the
// comments of the settings file. {0} is used twice, so the arguments are numbered.
std::string dns_upstreams_question() {
    return fmt::format(
        "DNS upstreams. Default: Halcove DNS unfiltered.\n"
        "One of the following kinds:\n"
        "* 8.8.8.8:53 -- plain DNS\n"
        "* tcp://8.8.8.8:53 -- plain DNS over TCP\n"
        "* tls://1.1.1.1 -- DNS-over-TLS\n"
        "* https://{0}/dns-query -- DNS-over-HTTPS\n"
        "* sdns://... -- DNS stamp (see {1})\n"
        "* quic://{0}:8853 -- DNS-over-QUIC\n"
        "Delimit by whitespace, leave empty for default.",
        HALCOVE_DNS_HOST, DNS_STAMPS_ADDRESS);
}

// Ends the wizard's current step by throwing. Being noreturn, it lets callers go on to std::get
// the good alternative, or end without a return, right after the error branch.
[[noreturn]] void stop(std::string message) {
    throw WizardFailure(message);
}

// Takes code points, not bytes: 0x85 and 0xA0 also occur as later bytes of ordinary characters,
// such as the A0 in "à" (C3 A0), and testing bytes would cut these in two.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `i` and its length; an invalid byte counts as one non-space byte.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE3 & 0xF0 is 0xE0, so 3 bytes. A continuation byte or an
    // impossible lead gives 0.
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // The bounds are tested before the fault check, so a sequence cut off by the end of the text
    // is never read past it. Returning length 1 for a bad byte keeps the caller's loop moving.
    if (n <= 1 || i + n > s.size() || find_utf8_fault(s.substr(i, n)).has_value()) {
        return {n == 1 ? char32_t(b) : char32_t(0xFFFD), 1};
    }
    // Keeps the lead byte's payload bits, then adds six from each following byte. E3 80 80 gives
    // 0x3, 0xC0, then 0x3000, the ideographic space, which counts as white space.
    char32_t c = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    return {c, n};
}

// Used with " " to turn a stored list into the default text of a question; split_at_white_space
// makes the answer a list again.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += items[i];
    }
    return out;
}

// For display: each item is escaped on its own before the ", " is added.
std::string shown_list(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + terminal_safe(items[i]);
    }
    return out;
}

std::string certificate_file(const std::string& path) {
    auto read = read_text_file(path);
    if (auto* error = std::get_if<FileReadError>(&read)) {
        stop(fmt::format("Failed to read certificate: {}", error->debug()));
    }
    return std::get<std::string>(std::move(read));
}

bool certificate_passes(const std::string& pem, const Clock& now) {
    // Whether a description exists is all that counts here; it takes a certificate that decodes
    // and is valid at now().
    return describe_certificate(pem, now).has_value();
}

// The certificate text the settings keep: its CERTIFICATE blocks alone, written anew, so
// that a private key (or anything else) of a combined file stays out of them.
std::string certificate_blocks(const std::string& pem) {
    auto der = hc::deeplink::pem_to_der(pem);
    if (auto* bytes = std::get_if<std::vector<uint8_t>>(&der)) {
        auto text = hc::deeplink::der_to_pem(*bytes);
        if (auto* blocks = std::get_if<std::string>(&text)) {
            return std::move(*blocks);
        }
    }
    // Reached when either conversion gave an error instead of its result.
    stop(std::string(COULD_NOT_PARSE_CERTIFICATE));
}

// A certificate the settings may hold: readable and valid now, its CERTIFICATE blocks
// alone.
std::string accepted_certificate(const std::string& pem, const Clock& now) {
    // The period is checked on the text as given, before the conversion, which does not look at
    // dates.
    if (!certificate_passes(pem, now)) {
        stop(std::string(COULD_NOT_PARSE_CERTIFICATE));
    }
    return certificate_blocks(pem);
}

std::string empty_field(std::string_view key) {
    return fmt::format("Endpoint `{}` must not be empty", key);
}

// The client refuses an endpoint without host name, addresses or credentials; the
// wizard never writes one.
void require_usable(const Endpoint& e) {
    // Checked in this order, and the first empty field is the one named. all_of is true for an
    // empty list, so both {} and {""} count as no addresses, while {"", "a:443"} passes.
    const std::pair<std::string_view, bool> fields[] = {
        {"hostname", e.hostname.empty()},
        {"addresses", std::all_of(e.addresses.begin(), e.addresses.end(), [](const auto& a) { return a.empty(); })},
        {"username", e.username.empty()},
        {"password", e.password.empty()},
    };
    for (const auto& [key, empty] : fields) {
        if (empty) {
            stop(empty_field(key));
        }
    }
}

// A question whose answer must not come out empty: asked again in interactive mode, after
// a line naming the field (and then without the default that gave nothing); a stop in
// non-interactive mode.
template <typename Answer>
auto ask_until_given(std::string_view key, std::optional<std::string> default_text, Answer&& answer) {
    // Works for text and list answers alike, as both have empty(). A default of " " for the
    // addresses splits into nothing: the field is named, the default dropped and the question put
    // again.
    for (;;) {
        auto value = answer(default_text);
        if (!value.empty()) {
            return value;
        }
        // Without a user the same answer would come back for ever, so the loop has to end here.
        if (!is_interactive_mode()) {
            stop(empty_field(key));
        }
        std::string line = empty_field(key) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        // Keeping the default would let a bare Enter give the same empty answer again.
        default_text.reset();
    }
}

}  // namespace

// Cuts at runs of white space and never yields an empty piece: "  a   b " gives "a" and "b", and
// blank text gives an empty list. Invalid bytes are kept in their piece as they are.
std::vector<std::string> split_at_white_space(std::string_view text) {
    std::vector<std::string> out;
    std::string piece;
    for (size_t i = 0; i < text.size();) {
        auto [c, n] = decode_at(text, i);
        if (is_white_space(c)) {
            if (!piece.empty()) {
                out.push_back(std::move(piece));
                // A moved-from string has no specified contents, so it is emptied before the next
                // piece is gathered.
                piece.clear();
            }
        } else {
            piece.append(text.substr(i, n));
        }
        i += n;
    }
    // The last piece has no white space after it to push it out.
    if (!piece.empty()) {
        out.push_back(std::move(piece));
    }
    return out;
}

std::string FileReadError::debug() const {
    return fmt::format("IoError {{ code: {}, message: {} }}", code, debug_quoted(message));
}

// Gives the whole file as valid UTF-8 text, or the error with its errno value. An empty file is a
// success with empty text.
std::variant<std::string, FileReadError> read_text_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return FileReadError{e, std::strerror(e)};
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            // A signal interrupted the read before data came; nothing is lost, so it is tried
            // again.
            if (errno == EINTR) {
                continue;
            }
            // Saved before close, which may set errno itself.
            int e = errno;
            ::close(fd);
            return FileReadError{e, std::strerror(e)};
        }
        // Zero marks the end of the file. A read shorter than the buffer does not, so the loop
        // goes on after one.
        if (n == 0) {
            break;
        }
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    // Checked once over the whole text, since a character may lie across two reads. The code is 0
    // because no system call failed.
    if (find_utf8_fault(text).has_value()) {
        return FileReadError{0, "stream did not contain valid UTF-8"};
    }
    return text;
}

// Each line brings its line feed in front, so the text starts with one and ends without; the
// caller adds what follows. Values from the link are escaped, as they were written by someone
// else.
std::string DeepLinkSummary::text() const {
    const Endpoint& e = endpoint;
    auto yes_no = [](bool b) { return std::string(b ? "yes" : "no"); };
    auto or_none = [](const std::string& s) { return s.empty() ? std::string("(none)") : terminal_safe(s); };
    std::string certificate;
    if (!certificates.empty()) {
        for (size_t i = 0; i < certificates.size(); ++i) {
            if (i > 0) {
                // 21 spaces are the width of the "  Certificate:       " label, which puts further
                // certificates under the first.
                certificate += "\n" + std::string(21, ' ');
            }
            certificate += fmt::format("CN={} (expires {})", terminal_safe(certificates[i].common_name),
                                       terminal_safe(certificates[i].expires));
        }
    } else {
        certificate = e.certificate.has_value() ? "(present)" : "(none)";
    }
    std::string out;
    auto line = [&](std::string_view label, const std::string& value) {
        out += '\n';
        out += label;
        out += value;
    };
    line("  Hostname:          ", terminal_safe(e.hostname));
    line("  Addresses:         ", shown_list(e.addresses));
    line("  Custom SNI:        ", or_none(e.custom_sni));
    line("  IPv6:              ", yes_no(e.has_ipv6));
    line("  Username:          ", terminal_safe(e.username));
    // A fixed mask, so that neither the password nor its length is shown. The auth key below is
    // likewise reduced to "(set)" or "(none)".
    line("  Password:          ******", "");
    line("  Client random:     ", or_none(e.client_random));
    line("  CR auth key:        ", e.client_random_auth_key.empty() ? "(none)" : "(set)");
    line("  Skip verification: ", yes_no(e.skip_verification));
    line("  Certificate:       ", certificate);
    line("  Protocol:          ", terminal_safe(e.upstream_protocol));
    line("  TLS profile:       ", terminal_safe(e.tls_profile));
    line("  Anti-DPI:          ", yes_no(e.anti_dpi));
    line("  DNS upstreams:       ",
         e.dns_upstreams.empty() ? "(default: Halcove DNS unfiltered)" : shown_list(e.dns_upstreams));
    return out;
}

// Decodes and checks everything first, then shows the summary and asks, so the user is offered
// just what could be used. Returns nullopt when the user declines; each failure is a stop.
std::optional<Endpoint> import_deeplink_endpoint(std::string_view link, const Clock& now) {
    auto decoded = hc::deeplink::decode_deeplink(link);
    if (auto* error = std::get_if<DeepLinkError>(&decoded)) {
        stop(fmt::format("Failed to decode deep-link URI: {}", terminal_safe(error->text())));
    }
    auto config = std::get<DeepLinkConfig>(std::move(decoded));
    std::vector<SummaryCertificate> checked;
    if (config.certificate.has_value()) {
        // Turning the DER bytes into PEM and reading that back splits the field into single
        // certificates, which are then checked one at a time.
        auto pem = hc::deeplink::der_to_pem(*config.certificate);
        if (auto* error = std::get_if<DeepLinkError>(&pem)) {
            stop(fmt::format("Failed to convert deep-link certificate from DER to PEM: {}", error->debug()));
        }
        auto blocks = hc::deeplink::read_pem_blocks(std::get<std::string>(pem));
        if (auto* error = std::get_if<std::string>(&blocks)) {
            stop(fmt::format("Failed to parse PEM certificates from deep-link: PemError({})", debug_quoted(*error)));
        }
        // These point into `blocks`, which has to stay alive and unchanged through the loop below.
        std::vector<const hc::deeplink::PemBlock*> certificates;
        for (const auto& b : std::get<std::vector<hc::deeplink::PemBlock>>(blocks)) {
            if (b.label == "CERTIFICATE") {
                certificates.push_back(&b);
            }
        }
        if (certificates.empty()) {
            stop("Deep-link certificate field contains no valid certificates");
        }
        // Each certificate must be valid here, not just the first as in describe_certificate.
        // Messages count from 1, so index 0 is "#1".
        for (size_t i = 0; i < certificates.size(); ++i) {
            auto check = check_certificate(certificates[i]->bytes, now);
            if (auto* error = std::get_if<CertificateParseError>(&check)) {
                stop(fmt::format("Failed to parse certificate #{}: {}", i + 1, terminal_safe(error->message)));
            }
            if (auto* invalid = std::get_if<CertificateNotValid>(&check)) {
                stop(fmt::format("Certificate #{} (CN={}) is not valid: not_before={}, not_after={}", i + 1,
                                 terminal_safe(invalid->common_name), invalid->not_before, invalid->not_after));
            }
            auto& valid = std::get<CertificateValid>(check);
            checked.push_back({std::move(valid.common_name), std::move(valid.not_after)});
        }
    }
    // Consumes `config`, so its certificate field has to be read before this line.
    auto converted = hc::deeplink::config_to_endpoint(std::move(config));
    if (auto* error = std::get_if<std::string>(&converted)) {
        stop(fmt::format("Failed to convert deep-link config: {}", terminal_safe(*error)));
    }
    Endpoint endpoint = std::get<Endpoint>(std::move(converted));
    require_usable(endpoint);  // before it is offered: a subscription link carries no endpoint
    // The first line feed ends the summary's last line, the second leaves a blank one.
    std::string summary = DeepLinkSummary{endpoint, std::move(checked)}.text() + "\n\n";
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    // Flushed before the question, so that the summary is on screen when the user is asked to
    // accept it.
    std::fflush(stdout);
    // A non-interactive run takes the link without asking; the summary is still printed.
    if (is_interactive_mode() && !ask_confirm("Accept this configuration?", false)) {
        std::fputs("Deep-link configuration declined by user.\n", stderr);
        std::fflush(stderr);
        return std::nullopt;
    }
    return endpoint;
}

// Takes the endpoint from the file, with `existing` (may be null) filling in just the TLS profile
// and the name. Other keys missing from the file take the defaults of EndpointConfig, not the
// existing values.
Endpoint endpoint_from_config_file(const std::string& path, const Endpoint* existing, const Clock& now) {
    auto read = read_text_file(path);
    if (auto* error = std::get_if<FileReadError>(&read)) {
        stop(fmt::format("Failed to read endpoint config file:\n{}", error->message));
    }
    auto parsed = deserialize_endpoint_config(std::get<std::string>(read));
    if (auto* failure = std::get_if<ReadFailure>(&parsed)) {
        stop(fmt::format("Failed to parse endpoint config:\n{}", terminal_safe(failure->report, true)));
    }
    auto& c = std::get<EndpointConfig>(parsed);
    Endpoint e;
    e.hostname = std::move(c.hostname);
    e.addresses = std::move(c.addresses);
    e.has_ipv6 = c.has_ipv6;
    e.username = std::move(c.username);
    e.password = std::move(c.password);
    e.client_random = std::move(c.client_random);
    e.client_random_auth_key = std::move(c.client_random_auth_key);
    e.skip_verification = c.skip_verification;
    e.upstream_protocol = std::move(c.upstream_protocol);
    e.anti_dpi = c.anti_dpi;
    e.custom_sni = std::move(c.custom_sni);
    e.dns_upstreams = std::move(c.dns_upstreams);
    // The file comes first, then the existing settings, then "chrome". An empty string in the file
    // counts as not given.
    if (!c.tls_profile.empty()) {
        e.tls_profile = std::move(c.tls_profile);
    } else if (existing != nullptr) {
        e.tls_profile = existing->tls_profile;
    } else {
        e.tls_profile = DEFAULT_TLS_PROFILE;
    }
    // An empty text leaves the field unset, so that has_value() below means that there is a
    // certificate to check.
    if (!c.certificate.empty()) {
        e.certificate = std::move(c.certificate);
    }
    if (c.name.has_value() && !c.name->empty()) {
        e.name = std::move(c.name);
    } else if (existing != nullptr && existing->name.has_value() && !existing->name->empty()) {
        e.name = existing->name;
    }
    if (e.certificate.has_value()) {
        e.certificate = accepted_certificate(*e.certificate, now);
    }
    // Last, once the fields are in place: the file's keys are all optional to the reader, so a
    // missing host name shows up here.
    require_usable(e);
    return e;
}

// Asks for the endpoint field by field. Defaults come from the command line, then from `existing`
// (may be null), then from the constants above; fields without a question are carried over from
// `existing`.
Endpoint ask_manual_endpoint(const Endpoint* existing, const WizardArgs& args, const Clock& now) {
    Endpoint e;

    // Stays unset when neither source has addresses, which is not the same as an empty default
    // text.
    std::optional<std::string> addresses_default;
    if (args.addresses.has_value()) {
        addresses_default = join(*args.addresses, " ");
    } else if (existing != nullptr) {
        addresses_default = join(existing->addresses, " ");
    }
    // The answer is split before it is tested, so one made of spaces alone counts as empty and is
    // asked again.
    e.addresses = ask_until_given("addresses", addresses_default, [](const std::optional<std::string>& given) {
        return split_at_white_space(ask_text(ADDRESSES_QUESTION, given));
    });

    std::optional<std::string> user_default;
    if (args.credentials.has_value()) {
        user_default = args.credentials->username;
    } else if (existing != nullptr) {
        user_default = existing->username;
    }
    e.username = ask_until_given("username", user_default, [](const std::optional<std::string>& given) {
        return ask_text("Username for authorization", given);
    });

    // An empty --creds password is no password: the question follows (a stop without a
    // terminal).
    if (args.credentials.has_value() && !args.credentials->password.empty()) {
        e.password = args.credentials->password;
    } else if (args.credentials.has_value() && !is_interactive_mode()) {
        stop(empty_field("password"));
    } else if (!args.credentials.has_value() && existing != nullptr && !existing->password.empty() &&
               !ask_confirm_interactive_only("Overwrite password?", false)) {
        // Considered just when no credentials were given: the stored password belongs to the
        // stored user name, not to one from the command line.
        e.password = existing->password;
    } else {
        // Reached with an empty password in the given credentials during an interactive run,
        // without a stored password, or when the user chose to overwrite the stored one.
        e.password = ask_password("Password for authorization");
    }

    // Not asked: an existing choice is kept, and a new endpoint starts with IPv6 on.
    e.has_ipv6 = existing != nullptr ? existing->has_ipv6 : true;
    if (existing != nullptr) {
        e.client_random = existing->client_random;
        e.client_random_auth_key = existing->client_random_auth_key;
    }
    e.upstream_protocol = existing != nullptr ? existing->upstream_protocol : std::string(DEFAULT_PROTOCOL);
    e.tls_profile = existing != nullptr ? existing->tls_profile : std::string(DEFAULT_TLS_PROFILE);
    e.anti_dpi = existing != nullptr && existing->anti_dpi;
    if (existing != nullptr && existing->name.has_value() && !existing->name->empty()) {
        e.name = existing->name;
    }

    // An empty answer is allowed and gives an empty list, which stands for the default upstreams;
    // hence no ask_until_given.
    e.dns_upstreams = split_at_white_space(
        ask_text(dns_upstreams_question(), existing != nullptr ? join(existing->dns_upstreams, " ") : std::string()));

    if (is_interactive_mode()) {
        bool kept = false;
        if (existing != nullptr && existing->certificate.has_value()) {
            // A stored certificate that no longer decodes or has run out is not offered; the
            // question for a path follows instead.
            if (auto cert = describe_certificate(*existing->certificate, now)) {
                if (confirm_existing_certificate(*cert).has_value()) {
                    e.certificate = existing->certificate;
                    kept = true;
                }
            }
        }
        if (!kept) {
            std::string path = ask_text(CERTIFICATE_QUESTION, std::string());
            // An empty path leaves the certificate unset, and the endpoint is then verified with
            // the system storage.
            if (!path.empty()) {
                std::string pem = certificate_file(path);
                // Checked at once, so that a bad file stops the wizard before the remaining
                // questions. The reduction to CERTIFICATE blocks waits until the end.
                if (!certificate_passes(pem, now)) {
                    stop(std::string(COULD_NOT_PARSE_CERTIFICATE));
                }
                e.certificate = std::move(pem);
            }
        }
    } else if (args.cert.has_value()) {
        // Just read here; accepted_certificate below checks it and drops what is not a
        // certificate.
        e.certificate = certificate_file(*args.cert);
    }

    std::optional<std::string> host_default;
    if (args.hostname.has_value()) {
        host_default = args.hostname;
    } else if (existing != nullptr) {
        host_default = existing->hostname;
    }
    e.hostname = ask_until_given("hostname", host_default, [](const std::optional<std::string>& given) {
        return ask_text("Endpoint host name, used for TLS session establishment", given);
    });

    std::string sni_default;
    if (args.custom_sni.has_value()) {
        sni_default = *args.custom_sni;
    } else if (existing != nullptr) {
        sni_default = existing->custom_sni;
    }
    // May stay empty, which means that the host name is used as the SNI.
    e.custom_sni = ask_text(CUSTOM_SNI_QUESTION, sni_default);

    // With a certificate, verification stays on and nothing is asked. Without one the user
    // decides, and the existing setting (or no) is the default.
    if (e.certificate.has_value()) {
        e.certificate = accepted_certificate(*e.certificate, now);
        e.skip_verification = false;
    } else {
        e.skip_verification =
            ask_confirm(SKIP_VERIFICATION_QUESTION, existing != nullptr && existing->skip_verification);
    }
    return e;
}

// Picks the source in a fixed order: a link from the command line wins over a config file from it,
// and the menu appears just in interactive runs that were given neither.
std::optional<Endpoint> ask_endpoint(const Endpoint* existing, const WizardArgs& args, const Clock& now) {
    if (args.deeplink.has_value()) {
        return import_deeplink_endpoint(*args.deeplink, now);
    }
    std::string path_default;
    if (is_interactive_mode() && !args.endpoint_config.has_value()) {
        size_t choice = ask_select("How would you like to provide endpoint configuration?",
                                   {"Endpoint config file", "Deep-link URI (kw://...)"}, 0);
        // The index in the list above: 1 is the deep link, 0 goes on to the path question with an
        // empty default.
        if (choice == 1) {
            return import_deeplink_endpoint(ask_pasted_text("Paste deep-link URI"), now);
        }
    } else {
        path_default = args.endpoint_config.value_or(std::string());
    }
    std::string path = ask_text("Path to endpoint config, empty if no", path_default);
    // No path, whether from the user or because none was given, leads to the single questions.
    if (path.empty()) {
        return ask_manual_endpoint(existing, args, now);
    }
    return endpoint_from_config_file(path, existing, now);
}

}  // namespace hc::wizard
