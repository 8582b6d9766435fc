// Connection preferences handed over in -advanced, and the rewriting of
// stored Xray documents by them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <common/json.h>

namespace vc {

struct advancedOptions {
    std::string EngineDNS;  // "engineDNS": "", "profile", "cloudflare", "google", "quad9"
    int64_t HTTP = 0;       // "http": 0, 8080, 10809
    std::string WiFi;       // "wifi"
    std::string Sniff;      // "sniff": "", "profile", "on", "off"
    std::string Mux;        // "mux": "", "profile", "off", "4", "8", "16"
    std::string IP;         // "ip": "", "profile", "UseIPv4", "UseIPv6"
    std::string Fragment;   // "fragment": "", "profile", "tlshello"
    std::string Method;     // "method": "", "GET", "HEAD" (default GET)
    int64_t Timeout = 0;    // "timeout": 0 or 5..15 (default 6)
    int64_t Interval = 0;   // "interval": 0, 15, 30, 60 (default 15)
    int64_t Socks = 0;      // "socks": 0 or 1024..65535

    // True when one of EngineDNS, Sniff, Mux, IP, Fragment asks for a change.
    bool modifiesXray() const;

    // Rewrites one stored Xray document. Returns "" and sets `out`, or
    // returns the error ("empty Xray configuration", or the decoder's text).
    std::string xrayConfig(std::string_view document, std::string& out) const;
};

// Parses and checks the -advanced text and fills the defaults. Returns "" or
// the error: the decoder's text, or "invalid advanced settings".
std::string parseAdvanced(std::string_view text, advancedOptions& out);

// Whether one outbound object uses a flow (settings.flow, or a flow of a
// user of settings.vnext).
bool usesVision(const common::Json& outbound);

}  // namespace vc
