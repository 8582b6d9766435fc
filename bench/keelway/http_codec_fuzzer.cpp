// The tunnel's HTTP codec in its HTTP/2 mode: arbitrary server bytes after the
// settings, with CONNECT streams open and data queued, in chunks the first byte picks.
// Every head received is answered with data, so the send paths run too.
#include <cstddef>
#include <cstdint>

#include "keelway/http/http_codec.h"

namespace {

// The handler's argument is filled into the parameters before the session exists, so it points to
// this holder, and the pointer inside is set once http_session_open returns.
struct Owner {
    hc::HttpSession* session = nullptr;
};

// Answers what the session reports: headers get data back, received data is consumed by its length
// so that the stream's window can open again, and a finished stream gets an empty final send. The
// results are ignored, since a refused send is an ordinary outcome here.
void handler(void* arg, uint32_t event, void* record) {
    auto* owner = static_cast<Owner*>(arg);
    if (event == hc::HTTP_EVENT_HEADERS) {
        auto* e = static_cast<hc::HttpHeadersEvent*>(record);
        static const uint8_t kData[] = "relay";
        (void)hc::http_session_send_data(owner->session, e->stream_id, kData, sizeof(kData), false);
    } else if (event == hc::HTTP_EVENT_DATA) {
        auto* e = static_cast<hc::HttpDataEvent*>(record);
        (void)hc::http_session_data_consume(owner->session, e->stream_id, e->length);
    } else if (event == hc::HTTP_EVENT_DATA_FINISHED) {
        (void)hc::http_session_send_data(owner->session, static_cast<hc::HttpStream*>(record)->id, nullptr, 0, true);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // Taken before the first byte is stripped, so it is at least 1 and the loop below advances: 0
    // gives single bytes, 127 gives pieces of 509, and 0x80 or above gives the whole input at
    // once.
    size_t step = (data[0] & 0x80) != 0 ? size : size_t{data[0]} * 4 + 1;
    ++data;
    --size;
    Owner owner;
    hc::HttpSessionParams params;
    params.handler = handler;
    params.handler_arg = &owner;
    params.initial_stream_window = 131072;
    params.version = hc::HTTP_CODEC_VERSION_2_0;
    owner.session = hc::http_session_open(&params);
    if (owner.session == nullptr) {
        return 0;
    }
    (void)hc::http_session_send_settings(owner.session);
    hc::HttpHeaders head;
    head.version = hc::HTTP_CODEC_VERSION_2_0;
    head.method = "CONNECT";
    head.authority = "example.org:443";
    for (int32_t id : {1, 3, 5}) {
        (void)hc::http_session_send_headers(owner.session, id, &head, false);
    }
    static const uint8_t kQueued[100] = {};
    (void)hc::http_session_send_data(owner.session, 3, kQueued, sizeof(kQueued), false);
    for (size_t at = 0; at < size; at += step) {
        // The last piece is cut to what remains. A negative result ends the feeding, but the
        // session is still closed below.
        if (hc::http_session_input(owner.session, data + at, std::min(step, size - at)) < 0) {
            break;
        }
    }
    hc::http_session_close(owner.session);
    return 0;
}
