// The engine's per-session client object as the client listeners see it. The engine
// adds its own members to this class; the listeners read only these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "keelway/common/socket_address.h"

namespace hc {

struct VpnEventLoop;
struct VpnNetworkManager;

// A counter of connection ids: a listener takes next, then adds step to it.
struct ConnectionIdCounter {
    uint64_t step = 1;
    uint64_t next = 1;

    uint64_t take() {
        uint64_t id = next;
        next += step;
        return id;
    }
};

// The client-event sink given by the engine handle: event 0 carries a socket's
// protect record, 4 and 5 a client output and a connect request.
struct VpnClientHandler {
    void (*func)(void* arg, int what, void* data) = nullptr;
    void* arg = nullptr;
};

struct VpnClientListenerSettings {
    std::chrono::milliseconds timeout{0};
};

class VpnClient {
public:
    // What the engine stores for a listener timeout of 0: seven days.
    static constexpr std::chrono::milliseconds DEFAULT_LISTENER_TIMEOUT{604'800'000};

    explicit VpnClient(VpnClientHandler handler = {}) : handler(handler) {}

    // Stores the listener settings, a timeout of 0 meaning seven days.
    void set_listener_settings(VpnClientListenerSettings settings) {
        if (settings.timeout.count() == 0) {
            settings.timeout = DEFAULT_LISTENER_TIMEOUT;
        }
        listener_settings = settings;
    }

    VpnEventLoop* ev_loop = nullptr;
    VpnNetworkManager* network_manager = nullptr;
    VpnClientListenerSettings listener_settings{DEFAULT_LISTENER_TIMEOUT};
    std::optional<std::string> buffer_directory;  // overflow buffers of tunnel streams
    size_t buffer_memory_limit = 0;
    SocketAddress listening_address;  // the last successfully started SOCKS listener's
    ConnectionIdCounter listener_client_id{1, 1};
    ConnectionIdCounter server_connection_id{1, 1};
    VpnClientHandler handler;
};

}  // namespace hc
