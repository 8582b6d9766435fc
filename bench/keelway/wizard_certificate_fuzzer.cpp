// Certificate inspection on arbitrary DER: a parse error with its text, or a certificate
// judged valid or not with its time texts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "keelway/setup_wizard/certificate.h"

// Hands the input to check_certificate as raw bytes, then base64-encodes it and hands it to
// describe_certificate as text. A refusal is a fine answer in both halves; a result with an empty
// text field traps. The first result is a variant, so exactly one of the three branches judges it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto check = hc::wizard::check_certificate(std::span<const uint8_t>(data, size));
    if (const auto* error = std::get_if<hc::wizard::CertificateParseError>(&check)) {
        if (error->message.empty()) {
            __builtin_trap();
        }
    } else if (const auto* invalid = std::get_if<hc::wizard::CertificateNotValid>(&check)) {
        if (invalid->not_before.empty() || invalid->not_after.empty()) {
            __builtin_trap();
        }
    } else if (std::get<hc::wizard::CertificateValid>(check).not_after.empty()) {
        __builtin_trap();
    }
    // The same bytes as a PEM block.
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < size; i += 3) {
        // Packs up to three bytes into 24 bits, zeros filling in past the end. A lone 0x4D gives v
        // = 0x4D0000, so indices 19 and 16, and the text TQ==.
        uint32_t v = uint32_t(data[i]) << 16 | (i + 1 < size ? uint32_t(data[i + 1]) << 8 : 0) |
                     (i + 2 < size ? data[i + 2] : 0);
        pem += kAlphabet[v >> 18 & 63];
        pem += kAlphabet[v >> 12 & 63];
        pem += i + 1 < size ? kAlphabet[v >> 6 & 63] : '=';
        pem += i + 2 < size ? kAlphabet[v & 63] : '=';
    }
    pem += "\n-----END CERTIFICATE-----\n";
    if (auto cert = hc::wizard::describe_certificate(pem); cert && cert->expiration_date.empty()) {
        __builtin_trap();
    }
    return 0;
}
