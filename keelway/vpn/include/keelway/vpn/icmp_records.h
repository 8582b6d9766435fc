// The records of the "_icmp" stream: a 23-byte echo request from the client and a
// 22-byte echo reply from the endpoint, integers big-endian, addresses in the 16-byte
// form of the UDP tunnel frame.
//
// request: identifier(2), peer address(16), sequence number(2), TTL(1), data size(2)
// reply:   identifier(2), peer address(16), ICMP type(1), ICMP code(1), sequence number(2)
#pragma once

#include <array>
#include <cstdint>

#include "keelway/net/icmp_manager.h"

namespace hc {

inline constexpr size_t ICMP_REQUEST_RECORD_SIZE = 23;
inline constexpr size_t ICMP_REPLY_RECORD_SIZE = 22;

using IcmpRequestRecord = std::array<uint8_t, ICMP_REQUEST_RECORD_SIZE>;
using IcmpReplyRecord = std::array<uint8_t, ICMP_REPLY_RECORD_SIZE>;

IcmpRequestRecord encode_icmp_echo_request(const IcmpEchoRequest& request);
IcmpEchoRequest decode_icmp_echo_request(const uint8_t* record);
IcmpReplyRecord encode_icmp_echo_reply(const IcmpEchoReply& reply);
// The reply's peer gets port 0.
IcmpEchoReply decode_icmp_echo_reply(const uint8_t* record);

}  // namespace hc
