// The tunnel protocol's codecs side by side with their bare counterparts, printed as
// ratios (higher is better for us):
// - one CONNECT stream carrying an upload through the HTTP codec's HTTP/2 mode to an
//   nghttp2 server session in this process, against the same upload between two bare
//   nghttp2 sessions with the same settings and windows;
// - the UDP tunnel frame: encoding a client frame and reading an endpoint frame for
//   every 1,350-byte datagram, against plain copies of the same bytes.
//   tunnel_protocol_bench [upload MiB, default 1024]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "bench_util.h"
#include "keelway/http/http_codec.h"
#include "keelway/vpn/udp_frame.h"

namespace {

using Clock = std::chrono::steady_clock;

using keelway_bench::seconds_since;

// The size of one send in the codec run and the upper limit of one read in the bare run, so both
// feed their uploads from pieces of the same size.
constexpr size_t CHUNK = 16 * 1024;
// The upload uses a single stream, so this smaller window, not the connection's 16 MiB, limits how
// much can be in flight.
constexpr int32_t STREAM_WINDOW = 1 << 20;
constexpr int32_t CONNECTION_WINDOW = 16 << 20;

// The receiving end for both runs: counts DATA bytes and gives the windows back at once.
struct Server {
    nghttp2_session* ng = nullptr;
    std::string out;
    // Counts DATA payload only, without frame headers. Both upload loops run until it reaches the
    // total.
    size_t received = 0;

    Server() {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        // Taking all n bytes every time means the library never sees a blocked transport; the
        // output gathers in out until take() hands it over.
        nghttp2_session_callbacks_set_send_callback(
            cbs, [](nghttp2_session*, const uint8_t* d, size_t n, int, void* u) -> ssize_t {
                static_cast<Server*>(u)->out.append(reinterpret_cast<const char*>(d), n);
                return static_cast<ssize_t>(n);
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t n, void* u) -> int {
                static_cast<Server*>(u)->received += n;
                return 0;
            });
        nghttp2_session_server_new(&ng, cbs, this);
        // The session keeps its own copy of the callbacks, so the set can go as soon as the
        // session exists.
        nghttp2_session_callbacks_del(cbs);
        nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW}};
        // This only queues the frame; the first take() writes it out. SETTINGS can't change the
        // connection window, which is why the next call raises it separately on stream 0.
        nghttp2_submit_settings(ng, 0, iv, 1);
        nghttp2_session_set_local_window_size(ng, 0, 0, CONNECTION_WINDOW);
    }
    ~Server() { nghttp2_session_del(ng); }
    // The session holds a pointer to this object as its user data, and the destructor frees the
    // session. A copy would send its output to the wrong object and free the session twice.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Empties the caller's buffer even when the input fails, so the buffer can collect the next
    // output straight away. False means that the library reported an error.
    bool feed(std::string& bytes) {
        ssize_t n = nghttp2_session_mem_recv(ng, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        bytes.clear();
        return n >= 0;
    }
    // Sending first moves everything pending into out, including the window updates the library
    // queues for received data. Without these going back to the client, an upload would stall once
    // its first windows were used up.
    std::string take() {
        nghttp2_session_send(ng);
        return std::exchange(out, {});
    }
};

// Filled once and shared by both uploads, so neither run pays for producing data again and again.
const std::vector<uint8_t>& payload_chunk() {
    static const std::vector<uint8_t> chunk(CHUNK, 0x5a);
    return chunk;
}

// --- through the codec ---
struct CodecClient {
    hc::HttpSession* session = nullptr;
    std::string out;
    size_t queued = 0;  // handed to the codec, not yet taken by the library

    // The codec passes back handler_arg as arg, which is how a static function finds its client.
    // Output bytes are copied into out for the next feed, and sent lengths bring queued down so
    // that the upload loop goes on.
    static void handler(void* arg, uint32_t event, void* record) {
        auto* self = static_cast<CodecClient*>(arg);
        if (event == hc::HTTP_EVENT_OUTPUT) {
            auto* e = static_cast<hc::HttpOutputEvent*>(record);
            self->out.append(reinterpret_cast<const char*>(e->data), e->length);
        } else if (event == hc::HTTP_EVENT_DATA_SENT) {
            self->queued -= static_cast<hc::HttpDataSentEvent*>(record)->length;
        }
    }
};

double codec_upload(size_t total) {
    Server server;
    CodecClient client;
    hc::HttpSessionParams p;
    p.handler = &CodecClient::handler;
    p.handler_arg = &client;
    p.initial_stream_window = 131072;
    p.version = hc::HTTP_CODEC_VERSION_2_0;
    client.session = hc::http_session_open(&p);
    hc::http_session_send_settings(client.session);
    // The server's settings and connection window reach the client before the request, so the
    // stream starts with a 1 MiB send window instead of the protocol's default of 65,535 bytes.
    std::string server_out = server.take();
    hc::http_session_input(client.session, reinterpret_cast<const uint8_t*>(server_out.data()), server_out.size());
    hc::HttpHeaders head;
    head.version = hc::HTTP_CODEC_VERSION_2_0;
    // An ordinary CONNECT carries just a method and an authority, no scheme or path. The false
    // below keeps the stream open for the data that follows.
    head.method = "CONNECT";
    head.authority = "example.org:443";
    hc::http_session_send_headers(client.session, 1, &head, false);
    auto start = Clock::now();
    size_t sent = 0;
    while (server.received < total) {
        // As an owner does: more data once the codec has handed most of it on.
        while (sent < total && client.queued < 4 * CHUNK) {
            size_t n = std::min(CHUNK, total - sent);
            // Raised before the call in case the handler runs inside it: subtracting first would
            // wrap the unsigned count. sent is also raised early, so that sent == total holds for
            // the last chunk and ends the stream. An upload of 1 MiB is 64 chunks, and the 64th
            // carries the end mark.
            client.queued += n;
            sent += n;
            hc::http_session_send_data(client.session, 1, payload_chunk().data(), n, sent == total);
        }
        if (!server.feed(client.out)) {
            std::fprintf(stderr, "codec upload: server input failed\n");
            return 0;
        }
        // Window updates travel back here; the client needs them before it can send beyond the
        // first windows.
        std::string back = server.take();
        if (hc::http_session_input(client.session, reinterpret_cast<const uint8_t*>(back.data()), back.size()) < 0) {
            std::fprintf(stderr, "codec upload: client input failed\n");
            return 0;
        }
    }
    double s = seconds_since(start);
    hc::http_session_close(client.session);
    return double(total) / s / (1 << 20);
}

// --- two bare sessions ---
struct BareClient {
    nghttp2_session* ng = nullptr;
    std::string out;
    // Bytes the read callback still has to supply; the stream ends when it gets to zero.
    size_t left = 0;
};

double bare_upload(size_t total) {
    Server server;
    BareClient client;
    client.left = total;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(
        cbs, [](nghttp2_session*, const uint8_t* d, size_t n, int, void* u) -> ssize_t {
            static_cast<BareClient*>(u)->out.append(reinterpret_cast<const char*>(d), n);
            return static_cast<ssize_t>(n);
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // This concerns windows for data the client receives. The server here sends none, so the
    // upload's flow control does not depend on it.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&client.ng, cbs, &client, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    // The 131072 matches the codec run's initial_stream_window. These values bind what the server
    // may send; the upload itself is limited by the server's settings. The count passed below must
    // match the number of entries.
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 65536},
                                   {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                   {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 131072},
                                   {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384}};
    nghttp2_submit_settings(client.ng, 0, iv, 5);
    nghttp2_session_set_local_window_size(client.ng, 0, 0, 8 << 20);
    std::string server_out = server.take();
    nghttp2_session_mem_recv(client.ng, reinterpret_cast<const uint8_t*>(server_out.data()), server_out.size());
    const char* m = ":method";
    const char* c = "CONNECT";
    const char* a = ":authority";
    const char* h = "example.org:443";
    nghttp2_nv nva[] = {
        {(uint8_t*)m, (uint8_t*)c, strlen(m), strlen(c), NGHTTP2_NV_FLAG_NONE},  // NOLINT
        {(uint8_t*)a, (uint8_t*)h, strlen(a), strlen(h), NGHTTP2_NV_FLAG_NONE},  // NOLINT
    };
    nghttp2_data_provider provider{};
    provider.source.ptr = &client;
    // length is what the library can take at this moment, so n is the least of that, the remaining
    // bytes and CHUNK. The end flag goes with the last bytes, which saves an extra empty read.
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* src, void*) -> ssize_t {
        auto* self = static_cast<BareClient*>(src->ptr);
        size_t n = std::min({length, self->left, CHUNK});
        std::memcpy(buf, payload_chunk().data(), n);
        self->left -= n;
        if (self->left == 0) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    };
    // Only queues the request. The connection preface, settings and headers go out with the first
    // send in the loop, so here they fall within the timed part.
    nghttp2_submit_request(client.ng, nullptr, nva, 2, &provider, nullptr);
    auto start = Clock::now();
    while (server.received < total) {
        // Keeps writing until flow control stops it, so the first round can put up to 1 MiB, or 64
        // full chunks, into out. The server's answer then reopens the windows for the next round.
        nghttp2_session_send(client.ng);
        if (!server.feed(client.out)) {
            std::fprintf(stderr, "bare upload: server input failed\n");
            return 0;
        }
        std::string back = server.take();
        if (nghttp2_session_mem_recv(client.ng, reinterpret_cast<const uint8_t*>(back.data()), back.size()) < 0) {
            std::fprintf(stderr, "bare upload: client input failed\n");
            return 0;
        }
    }
    double s = seconds_since(start);
    // BareClient has no destructor, so the session has to be freed by hand.
    nghttp2_session_del(client.ng);
    return double(total) / s / (1 << 20);
}

// --- UDP frames ---
constexpr size_t DATAGRAM = 1350;
constexpr size_t BATCH = 1024;

// Times one encode and one read per datagram. The reply frames for a batch are built before the
// clock starts, so making them costs nothing in the result.
double frame_rate(size_t rounds) {
    hc::SocketAddress client("10.0.0.2", 40000);
    hc::SocketAddress remote("192.0.2.53", 443);
    std::vector<uint8_t> datagram(DATAGRAM, 0x42);
    std::vector<uint8_t> replies;
    for (size_t i = 0; i < BATCH; ++i) {
        auto f = hc::make_udp_reply_frame(remote, client, datagram);
        replies.insert(replies.end(), f.begin(), f.end());
    }
    // The 8 is the length of "app.name". The size must be worked out from the same name and
    // payload length that the encoder gets below, or the frame would not fit the buffer.
    std::vector<uint8_t> out(hc::udp_request_frame_size(8, DATAGRAM));
    size_t delivered = 0;
    // Every head is assigned to flow 1, so no reply is skipped, and the payload handler adds each
    // piece to delivered through the first field.
    hc::UdpFrameReader reader{hc::UdpFrameReader::Handler{
        &delivered,
        [](void*, const hc::UdpReplyHead&) -> std::optional<uint64_t> { return 1; },
        [](void*, uint64_t) {},
        [](void* arg, uint64_t, hc::Uint8View payload) { *static_cast<size_t*>(arg) += payload.size(); },
        [](void*, uint32_t) {},
    }};
    auto start = Clock::now();
    for (size_t r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < BATCH; ++i) {
            hc::encode_udp_request_frame(out.data(), client, remote, "app.name", datagram);
        }
        // The endpoint's bytes arrive in TLS-record-sized pieces.
        for (size_t at = 0; at < replies.size(); at += 16384) {
            // The cuts go by size and not by frame, so a frame may be split between two feeds and
            // the reader has to carry its part over. min shortens the last piece to what is left.
            reader.feed(hc::Uint8View{replies}.subspan(at, std::min<size_t>(16384, replies.size() - at)));
        }
    }
    double s = seconds_since(start);
    // With 2,000 rounds the payload must come to 2000 * 1024 * 1350 = 2,764,800,000 bytes. A
    // mismatch is printed, but the rate is still returned.
    if (delivered != rounds * BATCH * DATAGRAM || out[40] != 8) {
        std::fprintf(stderr, "frame reader delivered %zu bytes\n", delivered);
    }
    return double(rounds * BATCH) / s;
}

// The baseline for frame_rate: one copy out and one copy in count together as one datagram, just
// as one encode and one read do there.
double copy_rate(size_t rounds) {
    std::vector<uint8_t> datagram(DATAGRAM, 0x42);
    std::vector<uint8_t> out(DATAGRAM);
    std::vector<uint8_t> in(DATAGRAM);
    volatile uint8_t sink = 0;
    auto start = Clock::now();
    for (size_t r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < BATCH; ++i) {
            std::memcpy(out.data(), datagram.data(), DATAGRAM);
            // Emits no instruction, but makes the compiler assume that the buffer is read here, so
            // it can't drop or merge the repeated copies.
            asm volatile("" : : "r"(out.data()) : "memory");
        }
        for (size_t i = 0; i < BATCH; ++i) {
            std::memcpy(in.data(), datagram.data(), DATAGRAM);
            asm volatile("" : : "r"(in.data()) : "memory");
            // BATCH is smaller than DATAGRAM, so the index runs from 0 to 1023 and stays inside
            // the buffer.
            sink = in[i % DATAGRAM];
        }
    }
    double s = seconds_since(start);
    (void)sink;
    return double(rounds * BATCH) / s;
}

}  // namespace

int main(int argc, char** argv) {
    // strtoul gives 0 for text that is not a number. Both uploads then skip their loops and report
    // a rate of 0.
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    size_t total = mib << 20;
    double codec = codec_upload(total);
    double bare = bare_upload(total);
    // A failed upload returns 0, so the test on bare prints a ratio of 0 instead of dividing by
    // zero.
    std::printf("CONNECT upload %zu MiB: codec %8.1f MiB/s   bare nghttp2 %8.1f MiB/s   ratio %.2f (goal >= 0.8)\n",
                mib, codec, bare, bare > 0 ? codec / bare : 0);
    size_t rounds = 2000;
    double frames = frame_rate(rounds);
    double copies = copy_rate(rounds);
    std::printf("UDP frames of %zu bytes: encode+read %10.0f /s   plain copies %10.0f /s   ratio %.2f (goal >= 0.3)\n",
                DATAGRAM, frames, copies, copies > 0 ? frames / copies : 0);
    return 0;
}
