// Packets from the TUN side into the stack in packet mode: the input hooks, reassembly and the three
// managers on arbitrary bytes. Each input is a list of packets (two length bytes, then the packet)
// and a byte that picks the owner's answer to every connect request; the owner echoes what it reads
// and answers every echo request. The stack is opened and closed per input so that leaks show.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/tcpip/tcpip.h"

namespace {

struct Owner {
    hc::TcpipCtx* ctx = nullptr;
    uint64_t next_id = 1;
    std::vector<uint64_t> requests;
    std::vector<hc::IcmpEchoRequest> echoes;
};

void handler(void* arg, hc::TcpipEvent event, void* data) {
    auto* owner = static_cast<Owner*>(arg);
    switch (event) {
        case hc::TCPIP_EVENT_GENERATE_CONN_ID:
            static_cast<hc::TcpipConnDescriptor*>(data)->id = owner->next_id++;
            break;
        case hc::TCPIP_EVENT_CONNECT_REQUEST:
            owner->requests.push_back(static_cast<hc::TcpipConnectRequest*>(data)->id);
            break;
        case hc::TCPIP_EVENT_READ: {
            auto* r = static_cast<hc::TcpipReadEvent*>(data);
            size_t n = 0;
            for (size_t i = 0; i < r->count; ++i) {
                n += r->chunks[i].iov_len;
            }
            if (r->count > 0) {
                hc::tcpip_send(owner->ctx, r->id, static_cast<const uint8_t*>(r->chunks[0].iov_base),
                               r->chunks[0].iov_len);
            }
            hc::tcpip_consume(owner->ctx, r->id, n);
            break;
        }
        case hc::TCPIP_EVENT_ICMP_ECHO_REQUEST:
            owner->echoes.push_back(static_cast<hc::IcmpEchoRequestEvent*>(data)->request);
            break;
        default:
            break;
    }
}

void release(void*, uint8_t* data) {
    delete[] data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        hc::Logger::set_callback([](hc::LogLevel, std::string_view) {});
        return true;
    }();
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    static hc::VpnEventLoop* loop = hc::vpn_event_loop_create();
    Owner owner;
    hc::TcpipParameters params;
    params.event_loop = loop;
    params.handler = handler;
    params.handler_arg = &owner;
    owner.ctx = hc::tcpip_open(&params);
    if (owner.ctx == nullptr) {
        return 0;
    }
    const auto action = static_cast<hc::TcpipAction>(data[0] % 4);
    for (size_t at = 1; at + 2 <= size;) {
        const size_t len = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
        at += 2;
        auto* bytes = new uint8_t[len == 0 ? 1 : len];
        std::memcpy(bytes, data + at, len);
        at += len;
        hc::TcpipPacket packet{bytes, static_cast<uint16_t>(len), release, nullptr};
        hc::TcpipPacketList list{&packet, 1};
        hc::tcpip_tun_input(owner.ctx, &list);
        for (uint64_t id : std::exchange(owner.requests, {})) {
            hc::tcpip_complete_connect_request(owner.ctx, id, action);
        }
        for (const hc::IcmpEchoRequest& request : std::exchange(owner.echoes, {})) {
            hc::IcmpEchoReply reply;
            reply.peer = request.peer;
            reply.id = request.id;
            reply.seqno = request.seqno;
            reply.type = static_cast<uint8_t>(action == hc::TCPIP_ACT_FORWARD ? 0 : 11);
            hc::tcpip_process_icmp_reply(owner.ctx, &reply);
        }
    }
    hc::tcpip_close(owner.ctx);
    return 0;
}
