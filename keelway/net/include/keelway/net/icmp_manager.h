// ICMP echo requests and replies as they travel between the TUN side and the
// upstreams, and the bookkeeping of outstanding requests: duplicates refused,
// replies matched, unanswered requests reported as timed out (type 84).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"

struct event;

namespace hc {

struct VpnEventLoop;

// The key of a request or reply: identifier, then sequence number.
using IcmpEchoKey = std::pair<uint16_t, uint16_t>;

struct IcmpEchoRequest {
    SocketAddress peer;
    uint16_t id = 0;
    uint16_t seqno = 0;
    uint8_t ttl = 0;
    uint16_t data_size = 0;

    IcmpEchoKey key() const { return {id, seqno}; }
    bool operator<(const IcmpEchoRequest& other) const { return key() < other.key(); }
};

struct IcmpEchoReply {
    SocketAddress peer;
    uint16_t id = 0;
    uint16_t seqno = 0;
    uint8_t type = 0;
    uint8_t code = 0;

    IcmpEchoKey key() const { return {id, seqno}; }
    bool operator<(const IcmpEchoReply& other) const { return key() < other.key(); }
};

// Marks a report of the manager for a request that got no answer in time.
inline constexpr uint8_t ICMP_MANAGER_TIMEOUT_TYPE = 84;

struct IcmpManagerParameters {
    VpnEventLoop* ev_loop = nullptr;
    std::optional<std::chrono::milliseconds> timeout;
};

struct IcmpManagerHandler {
    void (*func)(void* arg, const IcmpEchoReply& reply) = nullptr;
    void* arg = nullptr;
};

// Used on its event loop's thread only.
class IcmpManager {
public:
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{3000};

    IcmpManager();
    ~IcmpManager();
    IcmpManager(const IcmpManager&) = delete;
    IcmpManager& operator=(const IcmpManager&) = delete;

    bool init(IcmpManagerParameters parameters, IcmpManagerHandler handler);
    void deinit();
    // 0 registered; 1 a request with the same identifier and sequence number is outstanding.
    int register_request(const IcmpEchoRequest& request);
    // 0 matched (and removed); 1 nothing to match. An error answer takes the sequence
    // number of the oldest outstanding request of its identifier.
    int register_reply(IcmpEchoReply& reply);

private:
    struct Pending {
        uint16_t seqno;
        int64_t deadline_ns;
    };
    struct Entry {
        SocketAddress peer;
        std::vector<Pending> items;
    };

    static void timer_callback(int fd, short what, void* arg);

    std::map<uint16_t, Entry> requests_;
    IcmpManagerParameters parameters_;
    IcmpManagerHandler handler_;
    event* timer_ = nullptr;
    Logger log_{"ICMP"};
    int id_;
};

}  // namespace hc

template <>
struct fmt::formatter<hc::IcmpEchoRequest> : fmt::formatter<std::string_view> {
    auto format(const hc::IcmpEchoRequest& r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(
            fmt::format("peer={}, id={}, seqno={}, ttl={}, data_size={}", r.peer.host_str(true), r.id, r.seqno, r.ttl,
                        r.data_size),
            ctx);
    }
};

template <>
struct fmt::formatter<hc::IcmpEchoReply> : fmt::formatter<std::string_view> {
    auto format(const hc::IcmpEchoReply& r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(
            fmt::format("peer={}, id={}, seqno={}, type={}, code={}", r.peer.host_str(true), r.id, r.seqno, r.type,
                        r.code),
            ctx);
    }
};
