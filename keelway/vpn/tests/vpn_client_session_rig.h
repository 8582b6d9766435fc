// The engine double of the client session tests: a session on its own loop thread that
// answers connect requests with the default action and records the session's events.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "keelway/net/network_manager.h"
#include "keelway/net/socket_manager.h"
#include "keelway/vpn/vpn_client_session.h"
#include "net_test_support.h"
#include "test_endpoint.h"
#include "test_support.h"
#include "tunnel_e2e_rig.h"

namespace hc::test {

namespace vc = vpn_client;

// Runs a client session on a loop thread and lets a test drive it from its own thread.
// Construction, calls and teardown go through loop.run, which hands results back by reference,
// while the session's callbacks append to a list that tests read as a copy. Connect requests are
// answered by a task queued on the same loop. A test calls init, then connect, then waits for the
// event it expects; the destructor does the teardown.
struct Seen {
    int what;
    int code = 0;
    std::string text;
};

// The count includes the descriptor that the directory iterator itself holds, so compare two
// counts with each other instead of reading one as an absolute number.
inline int open_fd_count() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// The engine double: a client session on its own loop, its events recorded.
class SessionRig {
public:
    SessionRig() : network_(vpn_network_manager_create()) {
        loop.run([&] {
            VpnClient::Parameters p;
            p.ev_loop = loop.get();
            p.network_manager = network_;
            p.handler = {&SessionRig::on_event, this};
            p.cert_verify_handler = {&accept_test_endpoint, nullptr};
            session = std::make_unique<VpnClientSession>(p);
        });
    }
    ~SessionRig() {
        // The session goes first, while the network manager it was given still exists; the
        // manager's sockets are cleared next and the manager itself is destroyed last.
        loop.run([&] {
            session->disconnect();
            session->finalize_disconnect();
            session->deinit();
            session.reset();
            socket_manager_clear(network_->socket);
            vpn_network_manager_destroy(network_);
        });
    }
    // The session keeps this as its callback argument and the destructor destroys network_, so a
    // copy would be destroying the same manager a second time.
    SessionRig(const SessionRig&) = delete;
    SessionRig& operator=(const SessionRig&) = delete;

    VpnError init(VpnSettings settings = {}) {
        VpnError e;
        loop.run([&] { e = session->init(settings); });
        return e;
    }
    static VpnClientUpstreamConfig config_for(const vpn::test::TestEndpoint& endpoint, int type) {
        VpnClientUpstreamConfig c;
        c.main_protocol = VpnUpstreamProtocolConfig{};
        c.main_protocol.type = type;
        c.main_protocol.session_count = 1;
        VpnEndpoint e{};
        e.name = endpoint.options().host.c_str();
        // Type 1 takes the HTTP/3 address and every other value, an unknown one such as 7
        // included, takes the plain address. So a test can pass a bad type and still have a
        // complete config.
        SocketAddress a = type == 1 ? endpoint.http3_address() : endpoint.address();
        std::memcpy(&e.address, a.c_sockaddr(), a.c_socklen());
        vpn_endpoint_clone(c.endpoint.get(), &e);
        c.username = endpoint.options().username;
        c.password = endpoint.options().password;
        c.timeout = std::chrono::seconds(10);
        return c;
    }
    VpnError connect(VpnClientUpstreamConfig c) {
        VpnError e;
        loop.run([&] { e = session->connect(std::move(c)); });
        return e;
    }
    vc::State state() {
        vc::State s{};
        loop.run([&] { s = session->state(); });
        return s;
    }
    std::vector<Seen> seen() {
        std::vector<Seen> out;
        loop.run([&] { out = events; });
        return out;
    }
    // An event recorded before the call also counts, so a test that reuses the rig for a second
    // round has to clear events first.
    bool wait_for_event(int what) {
        return testsupport::wait_until([&] {
            for (const Seen& s : seen()) {
                if (s.what == what) {
                    return true;
                }
            }
            return false;
        });
    }

    LoopThread loop;
    std::unique_ptr<VpnClientSession> session;
    std::vector<Seen> events;  // loop thread

private:
    static void on_event(void* arg, int what, void* data) {
        auto* self = static_cast<SessionRig*>(arg);
        switch (what) {
            case VCE_PROTECT_SOCKET:
                static_cast<VpnProtectSocketEvent*>(data)->result = 0;
                return;
            case VCE_CONNECT_REQUEST: {
                uint64_t id = static_cast<VpnConnectRequestEvent*>(data)->id;
                // Answered from a queued task, not inside the callback. Only the id is captured,
                // so nothing reads the event's data after the callback has returned.
                self->tasks_.insert(event_loop::submit(self->loop.get(), [self, id] {
                    self->session->complete_connect_request(VpnConnectRequestResult{id, VPN_CA_DEFAULT, nullptr, 0});
                }));
                return;
            }
            case VCE_ERROR: {
                auto* e = static_cast<VpnError*>(data);
                // The text is copied into a string, with null stored as empty, so a test can read
                // it after the callback's data is gone.
                self->events.push_back({what, e->code, e->text != nullptr ? e->text : ""});
                return;
            }
            case VCE_CONNECTED:
            case VCE_DISCONNECTED:
            case VCE_DNS_UPSTREAM_UNAVAILABLE:
                self->events.push_back({what});
                return;
            default:
                return;
        }
    }

    VpnNetworkManager* network_;
    // Declared after loop, so the ids of queued answers are destroyed while the loop they belong
    // to still exists.
    std::set<event_loop::ScopedTaskId> tasks_;
};

}  // namespace hc::test
