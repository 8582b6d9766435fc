// The HTTP/2 engine's input path: the bytes go to a server session after the
// client connection preface, and to a client session with open streams as
// the server's frames. The first byte picks how the bytes are split; every
// head received is answered, so the submit and flush paths run too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "keelway/http/http2_session.h"

namespace {

using hc::http::Headers;
using hc::http::Http2Client;
using hc::http::Http2Server;
using hc::http::Request;
using hc::http::Response;

// Leads the callbacks back to their session. Each pointer stays null until that session has been
// made.
struct Owner {
    Http2Server* server = nullptr;
    Http2Client* client = nullptr;
};

// Flushes after each piece, so whatever the callbacks queued is written out before more input
// arrives. Unlike a plain loop over the data, it stops at the first error from input or flush.
template <typename S>
void feed(S& session, const uint8_t* data, size_t size, size_t step) {
    for (size_t at = 0; at < size; at += step) {
        size_t n = std::min(step, size - at);
        if (session.input({data + at, n}).has_error()) {
            return;
        }
        if (session.flush() != nullptr) {
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte gives a step of 1 to 509: 0x00 means 1 and 0x05 means 21. With the top bit
    // set the step is the size before the selector is removed, so it is at least 1. The server's
    // input also carries the preface, so it is still split then: 100 payload bytes make 124, fed
    // as 101 and 23.
    size_t step = (data[0] & 0x80) != 0 ? size : size_t{data[0]} * 4 + 1;
    hc::http::Http2Settings settings;
    // This bit also counts towards the step: 0x40 turns the automatic updates on and gives a step
    // of 257.
    settings.auto_window_update = (data[0] & 0x40) != 0;
    ++data;
    --size;
    Owner owner;

    hc::http::Http2ServerCallbacks scb;
    scb.arg = &owner;
    scb.on_request = [](void* arg, uint32_t id, Request request) {
        auto* o = static_cast<Owner*>(arg);
        Response response(hc::http::HTTP_2_0, 200);
        // Copies the fuzzed path into a response header, so input bytes reach the header encoder
        // too.
        response.headers().put("x-path", std::string(request.path()));
        (void)o->server->submit_response(id, response, false);
        (void)o->server->submit_body(id, hc::Uint8View{reinterpret_cast<const uint8_t*>("body"), 4}, false);
        // The head and the body were both submitted with a false last argument, which leaves the
        // trailers to come last on the stream.
        Headers trailers;
        trailers.put("x-t", "1");
        (void)o->server->submit_trailer(id, trailers);
    };
    // Reports the whole piece as consumed at once, so received data does not pile up against the
    // flow-control window.
    scb.on_body = [](void* arg, uint32_t id, const uint8_t*, size_t length) {
        (void)static_cast<Owner*>(arg)->server->consume_stream(id, length);
    };
    scb.on_output = [](void*, const uint8_t*, size_t) {};
    auto server = Http2Server::make(settings, scb);
    if (server.has_value()) {
        owner.server = server->get();
        // A server session expects this fixed 24-byte opening before any frame. Without it almost
        // every input would fail on its first bytes.
        std::string input(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);
        input.append(reinterpret_cast<const char*>(data), size);
        feed(**server, reinterpret_cast<const uint8_t*>(input.data()), input.size(), step);
        owner.server = nullptr;
    }

    hc::http::Http2ClientCallbacks ccb;
    ccb.arg = &owner;
    ccb.on_body = [](void* arg, uint32_t id, const uint8_t*, size_t length) {
        (void)static_cast<Owner*>(arg)->client->consume_stream(id, length);
    };
    ccb.on_output = [](void*, const uint8_t*, size_t) {};
    auto client = Http2Client::make(settings, ccb);
    if (client.has_value()) {
        // Set before requests are submitted and input is fed, because on_body uses it.
        owner.client = client->get();
        // The requests are flushed before the fuzzed frames arrive, so those frames can refer to
        // streams that exist. Each request, GET and HEAD included, gets a one-byte body.
        for (const char* method : {"GET", "POST", "HEAD"}) {
            Request request(hc::http::HTTP_2_0, method, "/");
            request.set_scheme("https");
            request.set_authority("fuzz.test");
            auto id = (*client)->submit_request(request, false);
            if (id.has_value()) {
                (void)(*client)->submit_body(*id, hc::Uint8View{reinterpret_cast<const uint8_t*>("q"), 1}, true);
            }
        }
        (void)(*client)->flush();
        feed(**client, data, size, step);
    }
    return 0;
}
