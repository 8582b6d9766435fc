/*
 * Puts a SOCKS5 server behind the engine's client listener interface. Server events arrive in one
 * static callback, which repacks or forwards them to the engine's handler, and the engine's
 * answers travel back through methods that address a connection by its id. These methods share
 * server_, and while it is null they do nothing or return a failure or empty value. Deferred
 * closes run on the engine's event loop and are tracked in pending_closes_, so that deinit can
 * drop those still waiting.
 */
#include "keelway/net/socks_listener.h"

#include <string_view>
#include <utility>

#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"

namespace hc {

namespace {

// The engine's answer indexed into the server's result.
constexpr Socks5ConnectResult RESULT_BY_ANSWER[] = {S5CR_SUCCESS, S5CR_DROP, S5CR_REJECT, S5CR_UNREACH};

// Heap-allocated argument of a deferred close. The task's second callback frees it, so the action
// itself must not.
struct CloseTask {
    SocksListener* listener;
    uint64_t id;
    bool graceful;
};

std::optional<std::string> copy(const char* s) {
    return s != nullptr ? std::optional<std::string>{s} : std::nullopt;
}

// The view borrows from the optional, which must outlive it unchanged. An absent string gives a
// null data pointer, while a present but empty one gives a non-null pointer with length zero.
std::string_view view(const std::optional<std::string>& s) {
    return s.has_value() ? std::string_view{*s} : std::string_view{};
}

}  // namespace

SocksListener::SocksListener(const VpnSocksListenerConfig& config)
    : listen_address_(config.listen_address), username_(copy(config.username)), password_(copy(config.password)) {}

SocksListener::~SocksListener() = default;

// Both failure paths go through deinit, so a failed init leaves server_ null. A start result of 1
// is reported as address in use, any other non-zero value as a plain failure.
ClientListener::InitResult SocksListener::init(VpnClient* engine, ClientHandler handler) {
    ClientListener::init(engine, handler);
    Socks5ListenerConfig config;
    config.ev_loop = engine->ev_loop;
    config.listen_address = listen_address_;
    config.timeout = engine->listener_settings.timeout;
    config.socket_manager = engine->network_manager != nullptr ? engine->network_manager->socket : nullptr;
    config.read_threshold = engine->buffer_directory.has_value() ? engine->buffer_memory_limit : 0;
    // The credentials are views into this object's own strings, so they stay valid after the local
    // config is gone.
    config.username = view(username_);
    config.password = view(password_);
    // The server keeps this as the callback argument, so the listener must not move or die while
    // the server exists.
    server_ = socks5_listener_create(config, {on_server_event, this});
    if (server_ == nullptr) {
        errlog(log_, "Failed to create SOCKS listener");
        deinit();
        return InitResult_FAILURE;
    }
    if (int result = socks5_listener_start(server_); result != 0) {
        errlog(log_, "Failed to start SOCKS listener");
        deinit();
        return result == 1 ? InitResult_ADDR_IN_USE : InitResult_FAILURE;
    }
    engine->listening_address = socks5_listener_get_listen_address(server_);
    return InitResult_SUCCESS;
}

// Can be repeated, since a second call finds server_ null. The pointer is cleared before the
// destroy call, so a method reached from a callback during destruction sees no server.
void SocksListener::deinit() {
    if (server_ != nullptr) {
        socks5_listener_stop(server_);
        Socks5Listener* server = std::exchange(server_, nullptr);
        socks5_listener_destroy(server);
    }
    // Comes last to catch closes queued while the server was stopping. Dropping the handles
    // cancels tasks that would otherwise run with a pointer to this listener.
    pending_closes_.clear();
}

void SocksListener::complete_connect_request(uint64_t id, ClientConnectResult result) {
    auto index = size_t(result);
    // The table order must match the numeric values of ClientConnectResult. Value 2 gives
    // S5CR_REJECT from the table; value 4 is past its end and falls back to S5CR_REJECT too.
    Socks5ConnectResult translated = index < std::size(RESULT_BY_ANSWER) ? RESULT_BY_ANSWER[index] : S5CR_REJECT;
    if (server_ != nullptr) {
        socks5_listener_complete_connect_request(server_, id, translated);
    }
}

void SocksListener::close_connection(uint64_t id, bool graceful, bool async) {
    if (server_ == nullptr) {
        return;
    }
    if (!async) {
        socks5_listener_close_connection(server_, id, graceful);
        return;
    }
    VpnEventLoopTask task{
        new CloseTask{this, id, graceful},
        [](void* arg, TaskId task_id) {
            auto* t = static_cast<CloseTask*>(arg);
            t->listener->run_close(task_id, t->id, t->graceful);
        },
        [](void* arg) { delete static_cast<CloseTask*>(arg); },
    };
    event_loop::ScopedTaskId handle = event_loop::submit(engine_->ev_loop, task);
    // An empty handle means there is no queued task to track.
    if (handle.has_value()) {
        pending_closes_.insert(std::move(handle));
    }
}

void SocksListener::run_close(TaskId task, uint64_t id, bool graceful) {
    // The running task leaves the set first; its handle must not cancel it.
    if (auto node = pending_closes_.extract(event_loop::ScopedTaskId{task}); !node.empty()) {
        node.value().release();
    }
    // Checked again because this runs later than the check in close_connection.
    if (server_ != nullptr) {
        socks5_listener_close_connection(server_, id, graceful);
    }
}

void SocksListener::close_connection_unreachable(uint64_t id) {
    // The server gets an ordinary abrupt close without the reason, deferred so that it does not
    // happen inside the caller's stack.
    close_connection(id, false, true);
}

// All or nothing: for 1500 bytes the result is 1500 or -1, never a partial count.
ssize_t SocksListener::send(uint64_t id, const uint8_t* data, size_t length) {
    if (server_ == nullptr) {
        return -1;
    }
    return socks5_listener_send_data(server_, id, data, length) == 0 ? ssize_t(length) : -1;
}

void SocksListener::consume(uint64_t, size_t) {}

TcpFlowCtrlInfo SocksListener::flow_control_info(uint64_t id) {
    return server_ != nullptr ? socks5_listener_flow_ctrl_info(server_, id) : TcpFlowCtrlInfo{};
}

void SocksListener::turn_read(uint64_t id, bool on) {
    if (server_ != nullptr) {
        socks5_listener_turn_read(server_, id, on);
    }
}

int SocksListener::process_client_packets(ClientPackets) {
    return -1;
}

void SocksListener::handle_icmp_echo_reply(const IcmpEchoReply&) {}

SocketAddress SocksListener::get_listen_address() const {
    return server_ != nullptr ? socks5_listener_get_listen_address(server_) : SocketAddress{};
}

// The type behind data depends on the event. For some events it also carries the answer back, so
// those cases must write to it before returning.
void SocksListener::on_server_event(void* arg, Socks5ListenerEvent what, void* data) {
    auto* self = static_cast<SocksListener*>(arg);
    switch (what) {
        case SOCKS5L_EVENT_GENERATE_CONN_ID:
            *static_cast<uint64_t*>(data) = self->engine_->listener_client_id.take();
            break;
        case SOCKS5L_EVENT_CONNECT_REQUEST: {
            const auto* request = static_cast<Socks5ConnectRequestEvent*>(data);
            const Socks5Destination& dst = *request->destination;
            // Kind 1 is a name with a port and kind 0 an address. Any other kind yields an empty
            // address, and the request is still raised.
            TunnelAddress destination = dst.kind == 1   ? TunnelAddress{NamePort{dst.name, dst.port}}
                                        : dst.kind == 0 ? TunnelAddress{dst.address}
                                                        : TunnelAddress{SocketAddress{}};
            // The event points to the local destination, so a handler must copy whatever it needs
            // after raise returns.
            ClientConnectRequestEvent event{request->id,  request->protocol, request->source,
                                            &destination, request->app_name, false};
            self->raise(CLIENT_EVENT_CONNECT_REQUEST, &event);
            break;
        }
        case SOCKS5L_EVENT_CONNECTION_ACCEPTED:
            self->raise(CLIENT_EVENT_CONNECTION_ACCEPTED, data);
            break;
        case SOCKS5L_EVENT_READ: {
            auto* read = static_cast<ClientReadEvent*>(data);
            ClientReadEvent event{read->id, read->data, read->length, 0};
            self->raise(CLIENT_EVENT_READ, &event);
            // The handler's result is copied back for the server to see; it stays 0 if the handler
            // leaves it alone.
            read->result = event.result;
            break;
        }
        case SOCKS5L_EVENT_DATA_SENT: {
            auto* sent = static_cast<ClientDataSentEvent*>(data);
            ClientDataSentEvent event{sent->id, sent->length};
            self->raise(CLIENT_EVENT_DATA_SENT, &event);
            break;
        }
        case SOCKS5L_EVENT_CONNECTION_CLOSED:
            self->raise(CLIENT_EVENT_CONNECTION_CLOSED, data);
            break;
        case SOCKS5L_EVENT_READ_SHUTDOWN:
            self->raise(CLIENT_EVENT_READ_SHUTDOWN, data);
            break;
        case SOCKS5L_EVENT_PROTECT_SOCKET:
            // Calls the engine's own handler directly instead of using raise, and passes data
            // through unchanged. With no handler set, the event is dropped.
            if (self->engine_->handler.func != nullptr) {
                self->engine_->handler.func(self->engine_->handler.arg, 0, data);
            }
            break;
    }
}

}  // namespace hc
