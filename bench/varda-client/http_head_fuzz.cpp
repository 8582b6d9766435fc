// Request and response heads and bodies as the HTTP proxy reads them from
// clients and upstreams, fed in two pieces; the framing check and the URL
// split of the request-target.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http_proxy.h"
#include "http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool response = data[0] & 1;
    std::size_t cut = text.empty() ? 0 : data[0] % text.size();
    vc::HttpMessageReader r(response ? vc::HttpMessageReader::Kind::response : vc::HttpMessageReader::Kind::request);
    r.maxHeaderBytes = 4096;
    std::string rest = text;
    std::size_t used = 0;
    auto st = r.feedHead(std::string_view(rest).substr(0, cut), used);
    rest.erase(0, used);
    if (st == vc::HttpMessageReader::Status::need_more) {
        st = r.feedHead(rest, used);
        rest.erase(0, used);
    }
    if (st != vc::HttpMessageReader::Status::head_done) return 0;
    std::optional<uint64_t> length;
    bool chunked = false;
    (void)vc::checkFraming(r.headers, length, chunked);
    vc::HttpHeaders h = r.headers;
    vc::stripHopHeaders(h);
    vc::ProxyUrl u;
    if (vc::parseProxyUrl(r.url, u)) {
        (void)vc::localCallbackAllowed(r.method, u);
        (void)vc::queryGet(u.rawQuery, "state");
    }
    std::string body;
    while (!rest.empty() && !r.complete()) {
        if (!r.feedBody(rest, body, used) || used == 0) break;
        rest.erase(0, used);
    }
    (void)r.feedBody({}, body, used);
    return 0;
}
