// All UDP flows of an endpoint session in one "_udp2" stream: the stream is opened
// with the first flow, every datagram travels in a UDP tunnel frame naming its flow by
// its two addresses, and flows idle for five minutes are closed. Towards the Tunnel a
// flow is a connection of the owning upstream and raises that upstream's events.
// Event-loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/http/http_codec.h"
#include "keelway/vpn/server_upstream.h"
#include "keelway/vpn/tunnel_stream_hooks.h"
#include "keelway/vpn/udp_frame.h"

namespace hc {

struct UdpMultiplexerTiming {
    static constexpr std::chrono::seconds DEFAULT_IDLE_TIMEOUT{300};
    static constexpr std::chrono::seconds DEFAULT_SWEEP_PERIOD{15};

    std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
    std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
    std::chrono::milliseconds sweep_period = DEFAULT_SWEEP_PERIOD;
};

class UdpMultiplexer {
public:
    // Events go out through the handler `upstream` has at that moment; the event loop is
    // its client session's.
    UdpMultiplexer(ServerUpstream& upstream, TunnelStreamHooks hooks, UdpMultiplexerTiming timing = {});
    ~UdpMultiplexer();
    UdpMultiplexer(const UdpMultiplexer&) = delete;
    UdpMultiplexer& operator=(const UdpMultiplexer&) = delete;

    // Registers a flow (opening the stream if there is none); it is announced as opened
    // from a posted task. False when the destination is no address, the id is taken, or
    // the stream cannot be opened.
    bool open_connection(uint64_t id, const TunnelAddressPair& addresses, std::string_view app_name);
    // The payload length when its frame was queued on the stream, -1 otherwise.
    ssize_t send(uint64_t id, const uint8_t* data, size_t length);
    void close_connection(uint64_t id, bool async);
    bool contains(uint64_t id) const { return flows_.contains(id); }
    std::optional<uint64_t> stream_id() const { return stream_open_ ? std::optional{stream_id_} : std::nullopt; }
    size_t connection_count() const { return flows_.size(); }
    // Datagrams for a flow whose reading is off are dropped.
    void set_read_enabled(uint64_t id, bool on);

    // The answer to the stream's CONNECT: anything but 200 is remembered for its flows.
    void handle_response(const HttpHeaders& response);
    // Bytes that arrived on the stream, in any chunking.
    int process_read_event(const uint8_t* data, size_t length);
    // The stream ended (its error) or the session closes (code 0): every flow ends, with
    // the refusal of the stream's CONNECT if there was one, else with a non-zero error.
    void close(VpnError error);
    // SERVER_EVENT_DATA_SENT for every flow that sent since the last report.
    void report_sent();

    uint32_t id() const { return id_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Flow {
        bool read_enabled = false;
        SocketAddress client;
        SocketAddress remote;
        std::string app_name;
        uint64_t sent_since_report = 0;
        Clock::time_point deadline;
        event_loop::ScopedTaskId announce_task;
        event_loop::ScopedTaskId close_task;
    };
    struct PairHash {
        size_t operator()(const std::pair<SocketAddress, SocketAddress>& p) const {
            return size_t(hash_combine(p.first.hash(), p.second.hash()));
        }
    };

    VpnEventLoop* loop() const;
    void raise(ServerEvent what, void* data) const;
    void complete_udp_connection(uint64_t id);
    void clean_connection_data(uint64_t id);
    void sweep();
    void arm_sweep();

    static std::optional<uint64_t> on_frame_head(void* arg, const UdpReplyHead& head);
    static void on_payload_progress(void* arg, uint64_t flow);
    static void on_datagram(void* arg, uint64_t flow, Uint8View payload);
    static void on_bad_length(void* arg, uint32_t length);

    ServerUpstream& upstream_;
    TunnelStreamHooks hooks_;
    UdpMultiplexerTiming timing_;
    const uint32_t id_;
    bool stream_open_ = false;
    uint64_t stream_id_ = 0;
    UdpFrameReader reader_;
    std::unordered_map<uint64_t, Flow> flows_;
    std::unordered_map<std::pair<SocketAddress, SocketAddress>, uint64_t, PairHash> addresses_;
    std::optional<VpnError> close_error_;
    Uint8Vector frame_;  // the frame being sent
    // The idle sweep: armed with the first flow of a stream, again after each run, until
    // the stream ends. Last member: it goes first, so no sweep runs on a half-destroyed
    // multiplexer.
    event_loop::ScopedTaskId sweep_task_;
};

}  // namespace hc
