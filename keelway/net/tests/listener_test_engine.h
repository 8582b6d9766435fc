// The test engine of the client-listener tests: a VpnClient filled by the test (its
// own loop thread, network manager, listener timeout, buffer settings, id counters)
// and a handler that plays the tunnel's part. It answers every connect request from a
// per-test rule, relays TCP and UDP to loopback targets with the library's own
// sockets, and keeps the listener flow-control contract: reading is turned by the
// other side's room, partial READ results leave the rest with the listener, what is
// passed on is consumed, DATA_SENT reopens the way back, and closes towards the
// listener are graceful and asynchronous.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/net/udp_socket.h"
#include "keelway/net/vpn_client.h"
#include "net_test_support.h"

namespace hc::test {

// How the engine answers one connect request.
struct ConnectRule {
    enum When { AT_ONCE, LATER, NEVER };
    ClientConnectResult result = CCR_PASS;
    // AT_ONCE: inside the request's handler; LATER: from a loop task; NEVER: the
    // test answers with ListenerTestEngine::complete. A passed TCP request with a
    // reachable target is answered once the target connection is up, whatever this says.
    When when = LATER;
    // A passed request is relayed to its destination; without, its data is taken and
    // recorded (see reads) and nothing goes back.
    bool relay = true;
};

// What a listener told the engine, as the tests look at it.
struct EngineEvent {
    ClientEvent what;
    uint64_t id = 0;
    bool operator==(const EngineEvent& o) const { return what == o.what && id == o.id; }
};

struct ConnectRecord {
    uint64_t id = 0;
    int protocol = 0;
    SocketAddress source;
    TunnelAddress destination;
    std::string app_name;
    bool dns_bypass = false;
};

// What an engine gives a listener under test: a loop thread with a network manager and the VPN
// client the listener is initialised with. The owner starts and stops the listener through it.
class ListenerHost {
public:
    ListenerHost() {
        loop_.run([this] {
            manager_ = vpn_network_manager_create();
            client_.ev_loop = loop_.get();
            client_.network_manager = manager_;
        });
    }
    ~ListenerHost() {
        loop_.run([this] {
            socket_manager_clear(manager_->socket);
            vpn_network_manager_destroy(manager_);
        });
    }
    ListenerHost(const ListenerHost&) = delete;
    ListenerHost& operator=(const ListenerHost&) = delete;

    // Change before start.
    VpnClient& client() { return client_; }
    LoopThread& loop() { return loop_; }

protected:
    // Inits `listener` on the loop with the owner's handler.
    ClientListener::InitResult init_listener(ClientListener& listener, ClientHandler handler) {
        listener_ = &listener;
        ClientListener::InitResult result = ClientListener::InitResult_FAILURE;
        loop_.run([&] { result = listener.init(&client_, handler); });
        if (result != ClientListener::InitResult_SUCCESS) {
            listener_ = nullptr;  // a failed init has undone itself: nothing to deinit
        }
        return result;
    }
    // Deinits a started listener on the loop, then lets `drop` end the owner's flows there.
    void deinit_listener(const std::function<void()>& drop) {
        if (listener_ == nullptr) {
            return;
        }
        loop_.run([&] {
            listener_->deinit();
            drop();
        });
        listener_ = nullptr;
    }

    LoopThread loop_;
    VpnNetworkManager* manager_ = nullptr;
    VpnClient client_;
    ClientListener* listener_ = nullptr;
};

class ListenerTestEngine : public ListenerHost {
public:
    using Rules = std::function<ConnectRule(const ConnectRecord&)>;

    ListenerTestEngine() = default;
    ~ListenerTestEngine() { stop(); }

    // Change before start.
    void set_rules(Rules rules) {
        std::scoped_lock lock(mutex_);
        rules_ = std::move(rules);
    }
    // Where a host name of a request goes; "localhost" and IP literals resolve by themselves.
    void map_name(const std::string& name, const SocketAddress& target) {
        std::scoped_lock lock(mutex_);
        names_[name] = target;
    }

    // Where requests for an address go instead (a TUN client's destination to a loopback server).
    void map_address(const SocketAddress& destination, const SocketAddress& target) {
        std::scoped_lock lock(mutex_);
        addresses_[destination.str()] = target;
    }

    ClientListener::InitResult start(ClientListener& listener) { return init_listener(listener, {handler, this}); }
    void stop() {
        deinit_listener([this] {
            for (auto& [id, flow] : flows_) {
                destroy_target(*flow);
            }
            flows_.clear();
        });
    }

    // Answers a request held with ConnectRule::NEVER.
    void complete(uint64_t id, ClientConnectResult result) {
        loop_.run([&] { listener_->complete_connect_request(id, result); });
    }

    Journal<EngineEvent> events;

    std::vector<ConnectRecord> requests() const {
        std::scoped_lock lock(mutex_);
        return requests_;
    }
    bool wait_event(ClientEvent what, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return events.wait(
            [&](const std::vector<EngineEvent>& v) {
                return size_t(std::count_if(v.begin(), v.end(),
                                            [&](const EngineEvent& e) { return e.what == what; })) >= n;
            },
            timeout);
    }
    size_t count(ClientEvent what) const {
        auto v = events.events();
        return size_t(std::count_if(v.begin(), v.end(), [&](const EngineEvent& e) { return e.what == what; }));
    }
    // Payloads of READ events of one id without a TCP target, each as it came.
    std::vector<std::string> reads(uint64_t id) const {
        std::scoped_lock lock(mutex_);
        auto it = reads_.find(id);
        return it != reads_.end() ? it->second : std::vector<std::string>{};
    }
    // Flows the engine still relays (loop thread state, read through the loop).
    size_t open_flows() {
        size_t n = 0;
        loop_.run([&] { n = flows_.size(); });
        return n;
    }

private:
    struct Flow {
        ListenerTestEngine* engine = nullptr;
        uint64_t id = 0;
        int protocol = 0;
        TcpSocket* tcp = nullptr;
        UdpSocket* udp = nullptr;
        bool answered = false;
        bool waiting_room = false;  // client reading is off until the target can take more
        bool target_done = false;   // the target ended; the close towards the client is posted
        event_loop::ScopedTaskId answer_task;
    };

    static void handler(void* arg, ClientEvent what, void* data) {
        static_cast<ListenerTestEngine*>(arg)->on_event(what, data);
    }

    static uint64_t id_of(ClientEvent what, void* data) {
        switch (what) {
            case CLIENT_EVENT_CONNECT_REQUEST:
                return static_cast<ClientConnectRequestEvent*>(data)->id;
            case CLIENT_EVENT_CONNECTION_CLOSED:
                return static_cast<ClientConnectionClosedEvent*>(data)->id;
            case CLIENT_EVENT_READ:
                return static_cast<ClientReadEvent*>(data)->id;
            case CLIENT_EVENT_DATA_SENT:
                return static_cast<ClientDataSentEvent*>(data)->id;
            case CLIENT_EVENT_CONNECTION_ACCEPTED:
            case CLIENT_EVENT_READ_SHUTDOWN:
                return *static_cast<uint64_t*>(data);
            default:
                return 0;
        }
    }

    Flow* find(uint64_t id) {
        auto it = flows_.find(id);
        return it != flows_.end() ? it->second.get() : nullptr;
    }

    std::optional<SocketAddress> resolve(const TunnelAddress& destination) {
        if (const auto* address = std::get_if<SocketAddress>(&destination)) {
            std::scoped_lock lock(mutex_);
            if (auto it = addresses_.find(address->str()); it != addresses_.end()) {
                return it->second;
            }
            return address->valid() ? std::optional<SocketAddress>{*address} : std::nullopt;
        }
        const auto& [name, port] = std::get<NamePort>(destination);
        std::scoped_lock lock(mutex_);
        if (auto it = names_.find(name); it != names_.end()) {
            return it->second;
        }
        if (name == "localhost") {
            return SocketAddress{"127.0.0.1", port};
        }
        SocketAddress literal{name, port};
        return literal.valid() ? std::optional<SocketAddress>{literal} : std::nullopt;
    }

    void answer(uint64_t id, ClientConnectResult result) {
        if (Flow* flow = find(id); flow != nullptr) {
            flow->answered = true;
            if (result != CCR_PASS) {
                destroy_target(*flow);
                flows_.erase(id);
            }
        }
        listener_->complete_connect_request(id, result);
    }

    void on_event(ClientEvent what, void* data) {
        uint64_t id = id_of(what, data);
        events.add({what, id});
        switch (what) {
            case CLIENT_EVENT_CONNECT_REQUEST:
                on_request(*static_cast<ClientConnectRequestEvent*>(data));
                break;
            case CLIENT_EVENT_CONNECTION_ACCEPTED:
                listener_->turn_read(id, true);
                break;
            case CLIENT_EVENT_READ:
                on_read(*static_cast<ClientReadEvent*>(data));
                break;
            case CLIENT_EVENT_DATA_SENT:
                if (Flow* flow = find(id); flow != nullptr && flow->tcp != nullptr && !flow->target_done) {
                    tcp_socket_set_read_enabled(flow->tcp, true);
                }
                break;
            case CLIENT_EVENT_READ_SHUTDOWN:
                if (Flow* flow = find(id); flow != nullptr && flow->tcp != nullptr) {
                    tcp_socket_shutdown_write(flow->tcp);
                }
                break;
            case CLIENT_EVENT_CONNECTION_CLOSED:
                if (Flow* flow = find(id); flow != nullptr) {
                    destroy_target(*flow);
                    flows_.erase(id);
                }
                break;
            default:
                break;
        }
    }

    void on_request(const ClientConnectRequestEvent& event) {
        ConnectRecord record{event.id,
                             event.protocol,
                             event.source != nullptr ? *event.source : SocketAddress{},
                             *event.destination,
                             std::string{event.app_name},
                             event.dns_bypass};
        ConnectRule rule;
        {
            std::scoped_lock lock(mutex_);
            requests_.push_back(record);
            if (rules_) {
                rule = rules_(record);
            }
        }
        auto flow = std::make_unique<Flow>();
        flow->engine = this;
        flow->id = event.id;
        flow->protocol = event.protocol;
        Flow* f = flow.get();
        flows_[event.id] = std::move(flow);
        std::optional<SocketAddress> target =
            rule.result == CCR_PASS && rule.relay ? resolve(*event.destination) : std::nullopt;
        if (target.has_value() && event.protocol == 6) {
            TcpSocketParameters p;
            p.ev_loop = loop_.get();
            p.handler = {target_tcp_handler, f};
            p.socket_manager = manager_->socket;
            f->tcp = tcp_socket_create(p);
            TcpSocketConnectParameters c;
            c.peer = &*target;
            if (tcp_socket_connect(f->tcp, c).code != 0) {
                destroy_target(*f);
                rule.result = CCR_REJECT;
            } else {
                return;  // answered when the target connection is up
            }
        } else if (target.has_value() && event.protocol == 17) {
            UdpSocketParameters p;
            p.ev_loop = loop_.get();
            p.handler = {target_udp_handler, f};
            p.peer = *target;
            p.socket_manager = manager_->socket;
            f->udp = udp_socket_create(p);
            if (f->udp == nullptr) {
                rule.result = CCR_REJECT;
            }
        }
        if (rule.when == ConnectRule::AT_ONCE) {
            answer(event.id, rule.result);
        } else if (rule.when == ConnectRule::LATER) {
            post_answer(*f, rule.result);
        }
    }

    void post_answer(Flow& flow, ClientConnectResult result) {
        uint64_t id = flow.id;
        flow.answer_task = event_loop::submit(loop_.get(), [this, id, result] {
            if (Flow* f = find(id); f != nullptr) {
                f->answer_task.release();  // running: its handle must not cancel it
            }
            answer(id, result);
        });
    }

    void on_read(ClientReadEvent& event) {
        Flow* flow = find(event.id);
        if (flow == nullptr) {
            event.result = -1;
            return;
        }
        if (flow->tcp == nullptr) {
            std::scoped_lock lock(mutex_);
            reads_[event.id].emplace_back(reinterpret_cast<const char*>(event.data), event.length);
        }
        if (flow->udp != nullptr) {
            udp_socket_write(flow->udp, event.data, event.length);
            event.result = int(event.length);
            return;
        }
        if (flow->tcp == nullptr) {
            event.result = int(event.length);  // no target: taken and dropped
            listener_->consume(event.id, event.length);
            return;
        }
        size_t room = tcp_socket_available_to_write(flow->tcp);
        size_t n = std::min(room, event.length);
        if (n > 0 && tcp_socket_write(flow->tcp, event.data, n).code != 0) {
            event.result = -1;
            return;
        }
        event.result = int(n);
        // Passed on: the client's window may open by as much.
        listener_->consume(event.id, n);
        if (n == room) {
            flow->waiting_room = true;
            listener_->turn_read(event.id, false);
        }
    }

    static void target_tcp_handler(void* arg, int what, void* data) {
        auto* flow = static_cast<Flow*>(arg);
        flow->engine->on_target_tcp(*flow, what, data);
    }

    void on_target_tcp(Flow& flow, int what, void* data) {
        switch (what) {
            case TCP_SOCKET_EVENT_CONNECTED:
                tcp_socket_set_read_enabled(flow.tcp, true);
                answer(flow.id, CCR_PASS);
                break;
            case TCP_SOCKET_EVENT_READABLE:
                pump_to_client(flow);
                break;
            case TCP_SOCKET_EVENT_SENT:
                if (flow.waiting_room && tcp_socket_available_to_write(flow.tcp) > 0) {
                    flow.waiting_room = false;
                    listener_->turn_read(flow.id, true);
                }
                break;
            case TCP_SOCKET_EVENT_ERROR: {
                int code = static_cast<VpnError*>(data)->code;
                if (!flow.answered) {
                    ClientConnectResult result = code == ENETUNREACH || code == EHOSTUNREACH ? CCR_UNREACH
                                                 : code == ETIMEDOUT                         ? CCR_DROP
                                                                                             : CCR_REJECT;
                    post_answer(flow, result);
                } else if (!flow.target_done) {
                    flow.target_done = true;
                    tcp_socket_set_read_enabled(flow.tcp, false);
                    listener_->close_connection(flow.id, false, true);
                }
                break;
            }
            default:
                break;
        }
    }

    void pump_to_client(Flow& flow) {
        for (;;) {
            TcpSocketPeekResult r = tcp_socket_peek(flow.tcp);
            if (r.status == TCP_SOCKET_PEEK_NO_DATA) {
                return;
            }
            if (r.status == TCP_SOCKET_PEEK_EOF) {
                if (!flow.target_done) {
                    flow.target_done = true;
                    listener_->close_connection(flow.id, true, true);
                }
                return;
            }
            size_t room = listener_->flow_control_info(flow.id).send_buffer_size;
            size_t n = std::min(room, r.size);
            ssize_t sent = n > 0 ? listener_->send(flow.id, r.data, n) : 0;
            if (sent < 0) {
                flow.target_done = true;
                listener_->close_connection(flow.id, false, true);
                return;
            }
            if (sent > 0) {
                tcp_socket_drain(flow.tcp, size_t(sent));
            }
            // The listener takes at most what it reported as room; a run longer than that is
            // offered again while room is left, and only a full listener stops the reading.
            if (n == 0 || size_t(sent) < n) {
                tcp_socket_set_read_enabled(flow.tcp, false);  // until DATA_SENT
                return;
            }
        }
    }

    static void target_udp_handler(void* arg, int what, void*) {
        auto* flow = static_cast<Flow*>(arg);
        if (what != UDP_SOCKET_EVENT_READABLE) {
            return;
        }
        uint8_t buffer[65536];
        ListenerTestEngine* engine = flow->engine;
        const uint64_t id = flow->id;
        for (;;) {
            ssize_t n = udp_socket_recv(flow->udp, buffer, sizeof(buffer));
            if (n < 0) {
                return;  // nothing more to read; 0 is an empty datagram
            }
            engine->listener_->send(id, buffer, size_t(n));
            if (engine->find(id) != flow) {
                return;  // the listener closed the flow from inside the send
            }
        }
    }

    void destroy_target(Flow& flow) {
        flow.answer_task.reset();
        if (flow.tcp != nullptr) {
            tcp_socket_destroy(std::exchange(flow.tcp, nullptr));
        }
        if (flow.udp != nullptr) {
            udp_socket_destroy(std::exchange(flow.udp, nullptr));
        }
    }

    mutable std::mutex mutex_;
    Rules rules_;
    std::unordered_map<std::string, SocketAddress> names_;
    std::unordered_map<std::string, SocketAddress> addresses_;
    std::vector<ConnectRecord> requests_;
    std::unordered_map<uint64_t, std::vector<std::string>> reads_;
    std::unordered_map<uint64_t, std::unique_ptr<Flow>> flows_;  // loop thread only
};

}  // namespace hc::test
