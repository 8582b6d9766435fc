// The VPN DNS client's TCP answer path on arbitrary streams cut at arbitrary points:
// every frame of two bytes or more whose id is in flight is delivered once, whole, with
// the caller's id restored, in stream order, whatever the chunking; nothing else is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/socket_manager.h"
#include "keelway/vpn/dns/dns_client.h"
#include "length_prefixed_stream.h"

namespace hc {

struct DnsClientFuzzAccess {
    static void feed(DnsClient& client, Uint8View bytes) { client.on_tcp_read(bytes); }
};

}  // namespace hc

namespace {

constexpr uint16_t kInFlight = 64;  // client ids 0..63 are in flight, caller ids 0x4000 + id

struct Delivered {
    uint16_t id;
    std::vector<uint8_t> data;
    bool operator==(const Delivered& o) const { return id == o.id && data == o.data; }
};

std::vector<Delivered> g_delivered;

void on_event(void* /*arg*/, hc::DnsClientEvent what, void* data) {
    if (what == hc::DNS_CLIENT_EVENT_RESPONSE) {
        const auto* r = static_cast<const hc::DnsClientResponse*>(data);
        g_delivered.push_back({r->id, std::vector<uint8_t>(r->data, r->data + r->length)});
    }
}

std::vector<Delivered> reference(const uint8_t* data, size_t size) {
    std::vector<Delivered> out;
    std::set<uint16_t> answered;
    for (std::vector<uint8_t>& restored : hc::fuzz::split_length_prefixed(data, size)) {
        if (restored.size() < 2) {
            continue;
        }
        auto id = static_cast<uint16_t>((restored[0] << 8) | restored[1]);
        if (id >= kInFlight || !answered.insert(id).second) {
            continue;
        }
        restored[0] = static_cast<uint8_t>((0x4000 + id) >> 8);
        restored[1] = static_cast<uint8_t>((0x4000 + id) & 0xff);
        out.push_back({id, std::move(restored)});
    }
    return out;
}

}  // namespace

// The first byte seeds the chunk sizes; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static hc::VpnEventLoop* loop = hc::vpn_event_loop_create();
    static hc::SocketManager* manager = hc::socket_manager_create();

    hc::DnsClient::Parameters p;
    p.ev_loop = loop;
    p.socket_manager = manager;
    p.handler = {&on_event, nullptr};
    p.tcp_server = hc::SocketAddress{"127.0.0.1", 9};
    p.udp_server = hc::SocketAddress{"127.0.0.1", 9};
    p.timeout_ms = 60000;
    p.name = "fuzz";
    auto client = std::make_unique<hc::DnsClient>(std::move(p));
    if (!client->init()) {
        std::abort();
    }
    for (uint16_t i = 0; i < kInFlight; ++i) {
        uint8_t query[12] = {static_cast<uint8_t>((0x4000 + i) >> 8), static_cast<uint8_t>((0x4000 + i) & 0xff)};
        if (!client->send(query, sizeof(query), false).accepted) {
            std::abort();
        }
    }

    g_delivered.clear();
    uint32_t seed = data[0] | 1u;
    const uint8_t* stream = data + 1;
    size_t stream_size = size - 1;
    hc::fuzz::feed_in_pieces(stream, stream_size, seed, 300, [&](const uint8_t* piece, size_t length) {
        hc::DnsClientFuzzAccess::feed(*client, {piece, length});
    });
    if (g_delivered != reference(stream, stream_size)) {
        std::abort();
    }
    client.reset();
    return 0;
}
