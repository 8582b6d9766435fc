// The HTTP/1.1 engine's input path: the first byte picks how the bytes are
// split; the rest goes to a server session (as requests) and to a client
// session with open streams (as responses). Every head received is answered,
// so the sending paths run on what the parser made of the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keelway/http/http1_session.h"

namespace {

using hc::http::Headers;
using hc::http::Http1Client;
using hc::http::Http1Server;
using hc::http::Request;
using hc::http::Response;

struct ServerOwner {
    // The callbacks reach the session through this pointer. It starts null because the session is
    // built from those same callbacks and so exists only after them.
    Http1Server* server = nullptr;
    size_t output = 0;
};

// Cuts the input into pieces of step bytes, the last one possibly shorter: 10 bytes with a step of
// 4 arrive as 4, 4 and 2. Results are dropped, so later pieces are still passed in after an error.
// A step of zero would never advance.
void feed(auto& session, const uint8_t* data, size_t size, size_t step) {
    for (size_t at = 0; at < size; at += step) {
        size_t n = std::min(step, size - at);
        (void)session.input({data + at, n});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The low four bits give a step of 1 to 16, so 0x03 means 4-byte pieces. The top bit overrides
    // that with the full size, which still counts the selector byte here and is therefore never
    // zero.
    size_t step = (data[0] % 16) + 1;
    if ((data[0] & 0x80) != 0) {
        step = size;
    }
    ++data;
    --size;

    ServerOwner owner;
    hc::http::Http1ServerCallbacks scb;
    scb.arg = &owner;
    scb.on_request = [](void* arg, uint32_t id, Request request) {
        auto* o = static_cast<ServerOwner*>(arg);
        Response response(hc::http::HTTP_1_1, request.headers().has_body() ? 200 : 204);
        if (request.headers().contains("te")) {
            response.headers().put("Transfer-Encoding", "chunked");
        } else {
            // The length matches the three bytes of "abc" sent below.
            response.headers().put("Content-Length", "3");
        }
        (void)o->server->send_response(id, response);
        (void)o->server->send_body(id, hc::Uint8View{reinterpret_cast<const uint8_t*>("abc"), 3}, true);
        Headers trailers;
        // The path comes from the fuzzed request, so the trailer writer gets bytes the parser let
        // through.
        trailers.put("x", std::string(request.path()));
        (void)o->server->send_trailer(id, trailers, true);
    };
    scb.on_trailers = [](void*, uint32_t, Headers) {};
    scb.on_body = [](void*, uint32_t, const uint8_t*, size_t) {};
    scb.on_stream_finished = [](void*, uint32_t) {};
    scb.on_stream_closed = [](void*, uint32_t, int) {};
    scb.on_output = [](void* arg, const uint8_t*, size_t length) { static_cast<ServerOwner*>(arg)->output += length; };
    Http1Server server(scb);
    // Must be set before feeding, since on_request dereferences it.
    owner.server = &server;
    feed(server, data, size, step);

    hc::http::Http1ClientCallbacks ccb;
    ccb.on_response = [](void*, uint32_t, Response) {};
    ccb.on_trailers = [](void*, uint32_t, Headers) {};
    ccb.on_body = [](void*, uint32_t, const uint8_t*, size_t) {};
    Http1Client client(ccb);
    // Three methods are left waiting because the method changes how a response is read: one to
    // HEAD has no body even if it carries a Content-Length.
    for (std::string_view method : {"GET", "POST", "HEAD"}) {
        Request request(hc::http::HTTP_1_1, std::string(method), "/");
        if (method == "POST") {
            request.headers().put("Content-Length", "2");
        }
        (void)client.send_request(request);
    }
    // The POST has announced two bytes that are sent only after this, so its response can arrive
    // while the request body is still owed.
    feed(client, data, size, step);
    (void)client.send_body(2, hc::Uint8View{reinterpret_cast<const uint8_t*>("ok"), 2}, true);
    return 0;
}
