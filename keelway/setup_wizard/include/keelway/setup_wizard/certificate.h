// Endpoint certificates as the wizard judges and shows them: readable, valid at the
// moment of asking, summarised by subject, alternative names and expiry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace hc::wizard {

// Wall-clock time in microseconds: a 64-bit count of them spans every year a
// certificate can name (the system clock's own nanoseconds end in 2262).
using WallTime = std::chrono::sys_time<std::chrono::microseconds>;
using Clock = std::function<WallTime()>;

// The system clock, read as UTC.
Clock system_clock();

struct Cert {
    std::string common_name;
    std::vector<std::string> alt_names;
    std::string expiration_date;

    bool operator==(const Cert&) const = default;

    // Cert { common_name: "...", alt_names: ["..."], expiration_date: "..." }
    std::string debug() const;
};

// The first CERTIFICATE block of the text, when it parses and is valid now (bounds
// included); nothing otherwise.
std::optional<Cert> describe_certificate(std::string pem, const Clock& now = system_clock());

struct CertificateValid {
    std::string common_name;
    std::string not_after;
};

struct CertificateNotValid {
    std::string common_name;
    std::string not_before;
    std::string not_after;
};

// The parser's error text.
struct CertificateParseError {
    std::string message;
};

using CertificateCheck = std::variant<CertificateValid, CertificateNotValid, CertificateParseError>;

// One DER certificate judged against the clock, as for each certificate of a deep link.
CertificateCheck check_certificate(std::span<const uint8_t> der, const Clock& now = system_clock());

// "Mar  5 12:00:00 2027 +00:00" for seconds since the epoch (UTC).
std::string certificate_time_text(int64_t seconds);

// Offers the certificate of an existing settings file; interactive mode only.
std::optional<Cert> confirm_existing_certificate(const Cert& cert);

// A text in double quotes with '"', '\\' and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace hc::wizard
