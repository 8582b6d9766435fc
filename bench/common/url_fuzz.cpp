// URL, query, IP literal and base64 entry points: no crash, and the
// round-trip properties that callers rely on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/ip.h"
#include "common/url.h"

namespace {

// Prints exactly input.size() bytes as the precision, because a fuzzer's buffer has no terminating
// zero; a zero byte inside the input still ends the printed text early. The abort is what makes
// the fuzzer keep the input as a failure.
[[noreturn]] void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto u = common::parseUrl(text)) {
        (void)u->hostPort();
        const auto strict = common::parseQuery(u->rawQuery);
        const auto lax = common::parseQueryLax(u->rawQuery);
        // A query that the strict reading refuses is not compared; only an accepted one must read
        // the same both ways.
        if (strict && *strict != lax) fail("strict and lax query readings differ", text);
        if (u->scheme.empty()) fail("URL without scheme", text);
    }
    (void)common::parseQuery(text);

    if (auto a = common::IpAddress::parse(text)) {
        const std::string canon = a->toString();
        const auto back = common::IpAddress::parse(canon);
        // The input may spell the address in another way, so the printed form is compared with its
        // own second printing, not with the input.
        if (!back || *back != *a || back->toString() != canon) fail("IP text does not round-trip", text);
    }
    if (auto p = common::IpPrefix::parse(text)) {
        const auto m = p->masked();
        if (!m.contains(m.addr())) {
            fail("prefix does not contain its own address", text);
        }
        (void)p->toString();
    }
    std::string host, port;
    (void)common::splitHostPort(text, host, port);

    for (common::Base64 v :
         {common::Base64::Std, common::Base64::Url, common::Base64::RawStd, common::Base64::RawUrl}) {
        if (auto bytes = common::base64Decode(text, v)) {
            // Accepted text must be the one spelling the encoder gives. For example, "QQ==" and
            // "QR==" carry the same byte 0x41 and differ only in unused bits, so accepting the
            // second would fail here.
            if (common::base64Encode(*bytes, v) != text) fail("base64 decoding is not canonical", text);
        }
        if (common::base64Decode(common::base64Encode(text, v), v) != text) fail("base64 does not round-trip", text);
    }
    if (auto d = common::percentDecode(text, true)) (void)d;
    if (common::percentDecode(common::percentEncode(text)) != text) fail("percent coding does not round-trip", text);
    (void)common::trimSpace(text);
    (void)common::truncateCodePoints(text, 80);
    return 0;
}
