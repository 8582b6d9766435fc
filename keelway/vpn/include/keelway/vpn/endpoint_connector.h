// Endpoint connectors: open the endpoint session of one freshly made upstream (the
// single connector) or of the first of two that succeeds (the fallback connector,
// whose second upstream starts after a delay or as soon as the first fails), and hand
// the opened upstream or the error to a result callback. Event-loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "keelway/common/enum_names.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/vpn_error.h"
#include "keelway/vpn/server_upstream.h"

namespace hc {

class VpnClient;

// The single connector's states and events.
enum State : int32_t {
    S_DISCONNECTED = 0,
    S_CONNECTING = 1,
    S_DISCONNECTING = 2,
};
HC_ENUM_NAMES(State, S_DISCONNECTED, S_CONNECTING, S_DISCONNECTING)

enum Event : int32_t {
    E_RUN_CONNECT = 0,
    E_DISCONNECT = 1,
    E_DEFERRED_DISCONNECT = 2,
    E_SESSION_OPENED = 3,
    E_SESSION_CLOSED = 4,
    E_SESSION_ERROR = 5,
    E_HEALTH_CHECK_ERROR = 6,
};
HC_ENUM_NAMES(Event, E_RUN_CONNECT, E_DISCONNECT, E_DEFERRED_DISCONNECT, E_SESSION_OPENED, E_SESSION_CLOSED,
              E_SESSION_ERROR, E_HEALTH_CHECK_ERROR)

// The opened upstream (the callee owns it) or why none was opened.
using EndpointConnectResult = std::variant<std::unique_ptr<ServerUpstream>, VpnError>;

struct EndpointConnectorResultHandler {
    void (*func)(void* arg, EndpointConnectResult* result) = nullptr;
    void* arg = nullptr;
};

struct EndpointConnectorParameters {
    VpnEventLoop* ev_loop = nullptr;
    VpnClient* vpn = nullptr;               // given to the upstream's init
    ServerHandler upstream_handler;         // installed into the upstream as it is handed over
    EndpointConnectorResultHandler result;  // exactly one call per successful connect, unless disconnected
};

class EndpointConnector {
public:
    explicit EndpointConnector(const EndpointConnectorParameters& parameters) : parameters_(parameters) {}
    virtual ~EndpointConnector() = default;
    EndpointConnector(const EndpointConnector&) = delete;
    EndpointConnector& operator=(const EndpointConnector&) = delete;

    // Starts opening; the result arrives through the result callback.
    virtual VpnError connect(std::optional<std::chrono::milliseconds> timeout) = 0;
    // Abandons the attempt; no result is delivered afterwards.
    virtual void disconnect() = 0;
    virtual void handle_sleep() = 0;
    virtual void handle_wake() = 0;

    const EndpointConnectorParameters& parameters() const { return parameters_; }

protected:
    EndpointConnectorParameters parameters_;
};

class SingleUpstreamConnector : public EndpointConnector {
public:
    SingleUpstreamConnector(const EndpointConnectorParameters& parameters, std::unique_ptr<ServerUpstream> upstream);
    ~SingleUpstreamConnector() override;

    VpnError connect(std::optional<std::chrono::milliseconds> timeout) override;
    void disconnect() override;
    void handle_sleep() override;
    void handle_wake() override;

    State state() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class FallbackableUpstreamConnector : public EndpointConnector {
public:
    FallbackableUpstreamConnector(const EndpointConnectorParameters& parameters, std::unique_ptr<ServerUpstream> main,
                                  std::unique_ptr<ServerUpstream> fallback, std::chrono::milliseconds fallback_delay);
    ~FallbackableUpstreamConnector() override;

    VpnError connect(std::optional<std::chrono::milliseconds> timeout) override;
    void disconnect() override;
    void handle_sleep() override;
    void handle_wake() override;

    // The fallback's timeout when it starts `elapsed` after connect: the larger of a
    // tenth of the timeout and what is left of it.
    static std::chrono::milliseconds fallback_timeout(std::chrono::milliseconds timeout,
                                                      std::chrono::milliseconds elapsed);

private:
    enum Which { MAIN, FALLBACK };

    static void on_main_result(void* arg, EndpointConnectResult* result);
    static void on_fallback_result(void* arg, EndpointConnectResult* result);
    void post_result(Which which, EndpointConnectResult* result);
    void start_fallback();
    void handle_connect_result(Which which, EndpointConnectResult result);

    std::unique_ptr<SingleUpstreamConnector> main_;
    bool main_finished_ = false;
    std::chrono::steady_clock::time_point start_time_{};
    event_loop::ScopedTaskId main_result_task_;
    std::unique_ptr<SingleUpstreamConnector> fallback_;
    std::chrono::milliseconds fallback_delay_{0};
    bool fallback_started_ = false;
    bool fallback_finished_ = false;
    event_loop::ScopedTaskId fallback_start_task_;
    event_loop::ScopedTaskId fallback_result_task_;
    std::optional<std::chrono::milliseconds> timeout_;
    uint32_t id_ = 0;
};

}  // namespace hc
