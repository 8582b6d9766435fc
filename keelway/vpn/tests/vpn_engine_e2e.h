// The whole engine through the vpn_ functions against the test endpoint: an application
// double that answers connect requests with the default action, accepts the endpoint's
// certificate by name and records the session's states.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "keelway/vpn/vpn.h"
#include "keelway/vpn/vpn_engine.h"
#include "test_endpoint.h"
#include "test_support.h"
#include "tunnel_e2e_rig.h"

namespace hc::test {

// Drives the engine only through its vpn_ functions, as an application would, and records what it
// reports. An EngineApp opens the engine when it is built; a test then calls connect and a listen
// method and waits for the state it expects. Events come in through one static callback, which
// answers the requests that need an answer and stores state changes and connection counts. Because
// tests read from another thread, the states are guarded by a mutex and the counters are atomic.
// The script at the end is a sender that closes its writing half first and prints how many bytes
// came back.
struct AppState {
    VpnSessionState state;
    int32_t code = 0;
    std::string text;
};

class EngineApp {
public:
    struct Options {
        bool http3 = false;
        bool killswitch = false;
        std::string exclusions;
        // Given back unchanged as the answer to each certificate request, so a non-zero value lets
        // a test play an application that refuses the endpoint.
        int verify_result = 0;
        std::string password;  // empty: the endpoint's
        uint32_t connection_timeout_ms = 5000;
        int retry_mode = 0;
        int attempts = 1;
    };

    EngineApp(vpn::test::TestEndpoint& endpoint, Options options) : endpoint_(endpoint), options_(options) {
        VpnSettings settings;
        settings.handler = {&EngineApp::on_event, this};
        settings.killswitch_enabled = options.killswitch;
        // Points into the member options_, not into the constructor's parameter, which is gone
        // when the constructor returns. The length is passed separately.
        settings.exclusions.data = options_.exclusions.c_str();
        settings.exclusions.size = uint32_t(options_.exclusions.size());
        vpn = vpn_open(&settings);
    }
    ~EngineApp() {
        if (vpn != nullptr) {
            // Stopped before it is closed. The members are destroyed only after this body, so a
            // state change reported during the stop still finds the mutex and the list.
            vpn_stop(vpn);
            vpn_close(vpn);
        }
    }

    VpnError connect() {
        VpnEndpoint e{};
        e.name = endpoint_.options().host.c_str();
        SocketAddress a = options_.http3 ? endpoint_.http3_address() : endpoint_.address();
        std::memcpy(&e.address, a.c_sockaddr(), a.c_socklen());
        e.protocol = options_.http3 ? 1 : 0;
        VpnConnectParameters p;
        // A reference into p, so filling in c fills the parameters that are passed to vpn_connect
        // at the end.
        VpnUpstreamConfig& c = p.upstream_config;
        c.protocol = options_.http3 ? VPN_UP_HTTP3 : VPN_UP_HTTP2;
        c.location.location_id = "e2e";
        c.location.endpoints = &e;
        c.location.endpoints_num = 1;
        c.username = endpoint_.options().username.c_str();
        // A password in the options replaces the endpoint's own, which lets a test log in with a
        // wrong one. An empty string cannot be tried this way, as it selects the endpoint's.
        c.password = options_.password.empty() ? endpoint_.options().password.c_str() : options_.password.c_str();
        c.ping_timeout_ms = 2000;
        c.connection_timeout_ms = options_.connection_timeout_ms;
        c.health_check_timeout_ms = 2000;
        c.max_recovery_time_ms = 60000;
        c.max_recovery_attempts = 50;
        p.retry_mode = options_.retry_mode;
        p.connection_attempts = options_.attempts;
        return vpn_connect(vpn, &p);
    }
    VpnError listen_socks() {
        VpnSocksListenerConfig config;
        // Port 0 lets the system choose a free port, so the real address is read back after
        // vpn_listen and kept in socks for the clients.
        config.listen_address = SocketAddress("127.0.0.1", 0);
        VpnListenConfig listen;
        VpnError e = vpn_listen(vpn, vpn_create_socks_listener(vpn, &config), &listen);
        socks = vpn_get_socks_listener_address(vpn);
        return e;
    }
    // The descriptor stays the caller's concern: this class stores no copy of it and does not
    // close it.
    VpnError listen_tun(int fd) {
        VpnTunListenerConfig config;
        config.fd = fd;
        VpnListenConfig listen;
        return vpn_listen(vpn, vpn_create_tun_listener(vpn, &config), &listen);
    }

    // Returns a copy made under the lock, so callers can go through the list while the engine's
    // callback adds to it.
    std::vector<AppState> states() {
        std::scoped_lock lock(mutex_);
        return states_;
    }
    // Counts how often a state was reported, not whether it holds now: connected, disconnected,
    // connected gives 2 for connected.
    size_t count(VpnSessionState s) {
        size_t n = 0;
        for (auto& x : states()) {
            n += x.state == s ? 1 : 0;
        }
        return n;
    }
    // Past reports count as well. To wait for a reconnection, ask for times = 2; with the default
    // of 1 the first connection already satisfies it.
    bool wait_state(VpnSessionState s, size_t times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return testsupport::wait_until([&] { return count(s) >= times; }, timeout);
    }
    // Meant for failure messages: each state is written as its name, code and text, so one without
    // an error ends in (0 ) because its text is empty.
    std::string describe() {
        std::string out;
        for (auto& s : states()) {
            out += std::string(enum_name(s.state)) + "(" + std::to_string(s.code) + " " + s.text + ") ";
        }
        return out;
    }
    size_t bypassed_connections() const { return bypassed_.load(); }
    size_t tunnelled_connections() const { return tunnelled_.load(); }

    Vpn* vpn = nullptr;
    SocketAddress socks;

private:
    static void on_event(void* arg, VpnEvent what, void* data) {
        auto* self = static_cast<EngineApp*>(arg);
        switch (what) {
            case VPN_EVENT_PROTECT_SOCKET:
                static_cast<VpnProtectSocketEvent*>(data)->result = 0;
                break;
            case VPN_EVENT_VERIFY_CERTIFICATE:
                static_cast<VpnVerifyCertificateEvent*>(data)->result = self->options_.verify_result;
                break;
            case VPN_EVENT_CONNECT_REQUEST: {
                auto* e = static_cast<VpnConnectRequestEvent*>(data);
                // Unlike the session rig, this completes the request inside the callback, handing
                // back the id and application name it was given.
                VpnConnectRequestResult r{e->id, VPN_CA_DEFAULT, e->app_name, 0};
                vpn_complete_connect_request(self->vpn, &r);
                break;
            }
            case VPN_EVENT_STATE_CHANGED: {
                auto* e = static_cast<VpnStateChangedEvent*>(data);
                std::scoped_lock lock(self->mutex_);
                // The error text is copied, with null stored as empty, so the record does not
                // depend on the event's data after the callback.
                self->states_.push_back({e->state, e->error.code, e->error.text != nullptr ? e->error.text : ""});
                break;
            }
            case VPN_EVENT_CONNECTION_INFO: {
                auto* e = static_cast<VpnConnectionInfoEvent*>(data);
                // Only bypass and tunnel are counted; a connection with another action changes
                // neither number, so their sum can be lower than the number of events.
                if (e->action == VPN_FCA_BYPASS) {
                    ++self->bypassed_;
                } else if (e->action == VPN_FCA_TUNNEL) {
                    ++self->tunnelled_;
                }
                break;
            }
            default:
                break;
        }
    }

    vpn::test::TestEndpoint& endpoint_;
    Options options_;
    std::mutex mutex_;
    std::vector<AppState> states_;
    std::atomic<size_t> bypassed_{0};
    std::atomic<size_t> tunnelled_{0};
};

// Sends the request, ends its sending and reads everything that comes back, through a
// SOCKS5 proxy (no authentication) or directly when the proxy is empty.
inline constexpr const char* kHalfCloseSender = R"PY(
import socket, struct, sys
proxy, host, port, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if proxy:
    ph, pp = proxy.rsplit(':', 1)
    s = socket.create_connection((ph, int(pp)), timeout=30)
    s.sendall(b'\x05\x01\x00')
    assert s.recv(2) == b'\x05\x00'
    s.sendall(b'\x05\x01\x00\x01' + socket.inet_aton(host) + struct.pack('>H', port))
    reply = b''
    while len(reply) < 10:
        reply += s.recv(10 - len(reply))
    assert reply[1] == 0, reply
else:
    s = socket.create_connection((host, port), timeout=30)
s.sendall(b'x' * size)
s.shutdown(socket.SHUT_WR)
got = b''
while True:
    d = s.recv(65536)
    if not d:
        break
    got += d
lines = got.split(b'\n')
print(len(got), lines[0].decode())
)PY";

}  // namespace hc::test
