// What the router client reads from engines and clients during the local
// proxy exchanges: SOCKS5 address fields, "host:port" targets and the
// response head of a CONNECT. Every address field that connectHeader writes
// must read back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    // An address field as a SOCKS5 peer sends it: type byte, then the rest.
    if (!in.empty()) {
        std::string target;
        std::error_code ec;
        const auto atyp = static_cast<uint8_t>(in[0]);
        std::size_t used = vc::parseTarget(atyp, in.substr(1), target, ec);
        if (used > in.size() - 1) std::abort();
        if (used != 0 && used != vc::targetLength(atyp, static_cast<uint8_t>(in[1]))) std::abort();
    }

    // A target text: split, port, and the field written from it.
    std::string host, port;
    if (!vc::splitTarget(in, host, port)) {
        auto p = vc::parsePort(port);
        std::string field;
        if (p && !vc::connectHeader(host, *p, field)) {
            std::string back;
            std::error_code ec;
            std::string_view rest(field);
            rest.remove_prefix(1);
            if (vc::parseTarget(static_cast<uint8_t>(field[0]), rest, back, ec) != rest.size() || ec) std::abort();
        }
    }

    // A CONNECT response head, with whatever follows it.
    std::size_t end = vc::responseHeadEnd(in);
    if (end != std::string_view::npos) {
        if (end > in.size()) std::abort();
        int status = vc::responseStatus(in.substr(0, end));
        if (status != -1 && (status < 100 || status > 999)) std::abort();
    }
    return 0;
}
