/*
 * Translates ICMP echo requests and replies to and from fixed-layout byte records. Each encoder
 * and its decoder use the same offsets, so a layout change has to be made in both.
 */
#include "keelway/vpn/icmp_records.h"

#include "keelway/vpn/udp_frame.h"
#include "wire_bytes.h"

namespace hc {

IcmpRequestRecord encode_icmp_echo_request(const IcmpEchoRequest& request) {
    IcmpRequestRecord out{};
    wire::put16(&out[0], request.id);
    // The peer address fills bytes 2 to 17, so the fields after it start at 18.
    write_tunnel_address(&out[2], request.peer);
    wire::put16(&out[18], request.seqno);
    out[20] = request.ttl;
    wire::put16(&out[21], request.data_size);
    return out;
}

// Reads up to offset 22 with no length argument, so the caller must supply at least 23 bytes.
IcmpEchoRequest decode_icmp_echo_request(const uint8_t* record) {
    IcmpEchoRequest request;
    request.id = wire::get16(record);
    request.peer = read_tunnel_address(record + 2, 0);
    request.seqno = wire::get16(record + 18);
    request.ttl = record[20];
    request.data_size = wire::get16(record + 21);
    return request;
}

IcmpReplyRecord encode_icmp_echo_reply(const IcmpEchoReply& reply) {
    IcmpReplyRecord out{};
    wire::put16(&out[0], reply.id);
    write_tunnel_address(&out[2], reply.peer);
    out[18] = reply.type;
    out[19] = reply.code;
    wire::put16(&out[20], reply.seqno);
    return out;
}

// Needs at least 22 bytes, since the sequence number ends at offset 21.
IcmpEchoReply decode_icmp_echo_reply(const uint8_t* record) {
    IcmpEchoReply reply;
    reply.id = wire::get16(record);
    reply.peer = read_tunnel_address(record + 2, 0);
    reply.type = record[18];
    reply.code = record[19];
    reply.seqno = wire::get16(record + 20);
    return reply;
}

}  // namespace hc
