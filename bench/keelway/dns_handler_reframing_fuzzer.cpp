// The DNS handler's upstream face fed an arbitrary TCP stream in arbitrary segments:
// the queries it cuts out must be those a reader of the whole stream finds, in order,
// and every answer must leave with its 2-byte length in front.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/dns/dns_handler_server_upstream_base.h"
#include "length_prefixed_stream.h"

namespace {

using Message = std::vector<uint8_t>;

class Face final : public hc::DnsHandlerServerUpstreamBase {
public:
    Face() : DnsHandlerServerUpstreamBase(1) {}
    bool initialize(hc::VpnClient*, hc::ServerHandler, hc::ClientHandler) override { return true; }
    bool update_parameters(const hc::DnsHandlerParameters&) override { return true; }
    void on_network_change() override {}
    std::shared_ptr<hc::ClientListener> listener_side() const override { return nullptr; }
    bool is_vpn_resolver_connection(uint64_t) const override { return false; }
    void close_listener_connection_by_upstream_conn_id(uint64_t) override {}
    void on_dns_request(const ConnectionInfo& info, const uint8_t* data, size_t length) override {
        requests.emplace_back(data, data + length);
        // Answered at once with the query itself.
        send_response(info.id, data, length);
    }
    void on_dns_response(uint64_t, const uint8_t*, size_t) override {}

    std::vector<Message> requests;
};

struct Sink {
    static void entry(void* arg, hc::ServerEvent what, void* data) {
        if (what == hc::SERVER_EVENT_READ) {
            auto* event = static_cast<hc::ServerReadEvent*>(data);
            auto* self = static_cast<Sink*>(arg);
            self->out.insert(self->out.end(), event->data, event->data + event->length);
            event->result = int(event->length);
        }
    }
    Message out;
};

}  // namespace

// The first byte seeds the segment sizes; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static hc::VpnEventLoop* loop = hc::vpn_event_loop_create();
    uint32_t seed = data[0] | 1u;
    const uint8_t* stream = data + 1;
    size_t stream_size = size - 1;

    hc::VpnClient client;
    client.ev_loop = loop;
    Sink sink;
    {
        Face face;
        face.init(&client, {&Sink::entry, &sink});
        uint64_t id = face.open_connection({hc::SocketAddress("10.0.0.2", 1000), hc::SocketAddress("10.0.0.1", 53)},
                                           IPPROTO_TCP, "fuzz");
        hc::fuzz::feed_in_pieces(stream, stream_size, seed, 300, [&](const uint8_t* piece, size_t length) {
            if (face.send(id, piece, length) != ssize_t(length)) {
                abort();
            }
        });
        if (face.requests != hc::fuzz::split_length_prefixed(stream, stream_size)) {
            abort();
        }
        // The answers are the queries again, so the output is the stream's whole messages.
        size_t whole = 0;
        for (const Message& m : face.requests) {
            whole += 2 + m.size();
        }
        if (sink.out.size() != whole || !std::equal(sink.out.begin(), sink.out.end(), stream)) {
            abort();
        }
    }
    return 0;
}
