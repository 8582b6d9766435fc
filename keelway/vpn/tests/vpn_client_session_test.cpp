// The client session against the test endpoint: its state rows, the connect and
// teardown paths over HTTP/2 and HTTP/3, the settings it derives in init, the SOCKS
// listener with curl reaching a loopback server through the endpoint, the DNS proxy
// listener and health check, buffer files and the packet path.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelway/common/data_buffer.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/socks_listener.h"
#include "keelway/vpn/vpn_client_session.h"
#include "net_test_support.h"
#include "test_endpoint.h"
#include "test_support.h"
#include "tunnel_e2e_rig.h"
#include "vpn_client_session_rig.h"
#include "tunnel_harness.h"

namespace hc::test {
namespace {

using namespace std::chrono_literals;

// Drives one client session through SessionRig and checks its states, its recorded events and the
// fields of its client object. Most tests follow the same path: start an endpoint, init the
// session, connect, wait for an event, then look at the state on the loop thread. Where timing
// matters, a test does several steps inside one loop.run, so no other loop task can come between
// them. Errors and DNS answers are injected by calling the handlers the session registered, which
// avoids having to provoke them over the network.
TEST(VpnClientSession, ConnectsAndDisconnectsOverHttp2AndHttp3) {
    struct Case {
        const char* name;
        int type;
    } cases[] = {{"HTTP/2", 0}, {"HTTP/3", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = e2e_endpoint_options();
        options.http3 = c.type == 1;
        vpn::test::TestEndpoint endpoint(options);
        ASSERT_TRUE(endpoint.start());
        // Counted after the endpoint has started, so its own descriptors are part of the baseline
        // and only what the rig opens can raise the number.
        int fds = open_fd_count();
        {
            SessionRig rig;
            ASSERT_EQ(rig.init().code, VPN_EC_NOERROR);
            // The second round uses the same session, which shows that a disconnected session can
            // connect again without a new init.
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(round);
                // Without this, the wait in round 1 would find the VCE_CONNECTED of round 0 and
                // return at once.
                rig.loop.run([&] { rig.events.clear(); });
                // Until the connector's result task runs, the session is connecting.
                rig.loop.run([&] {
                    // The connect call and the state check share one loop task, so the connector's
                    // result cannot be handled between them.
                    VpnError e = rig.session->connect(SessionRig::config_for(endpoint, c.type));
                    EXPECT_EQ(e.code, VPN_EC_NOERROR);
                    EXPECT_EQ(rig.session->state(), vc::S_CONNECTING);
                });
                ASSERT_TRUE(rig.wait_for_event(VCE_CONNECTED));
                EXPECT_EQ(rig.state(), vc::S_CONNECTED);
                bool connected = false;
                rig.loop.run([&] { connected = rig.session->client().connected; });
                EXPECT_TRUE(connected);

                // A second connect is refused and changes nothing.
                VpnError again = rig.connect(SessionRig::config_for(endpoint, c.type));
                EXPECT_EQ(again.code, VPN_EC_ERROR);
                EXPECT_STREQ(again.text, "Invalid state");
                EXPECT_EQ(rig.state(), vc::S_CONNECTED);

                // disconnect ends in S_DISCONNECTED without an event; a second does nothing.
                rig.loop.run([&] { rig.session->disconnect(); });
                EXPECT_EQ(rig.state(), vc::S_DISCONNECTED);
                rig.loop.run([&] { rig.session->disconnect(); });
                EXPECT_EQ(rig.state(), vc::S_DISCONNECTED);
                for (const Seen& s : rig.seen()) {
                    EXPECT_NE(s.what, VCE_ERROR) << s.text;
                }
            }
        }
        // Polled, because a descriptor may close a little after the rig is gone. Fewer than the
        // baseline is accepted too; only a lasting surplus fails.
        EXPECT_TRUE(testsupport::wait_until([&] { return open_fd_count() <= fds; }))
            << open_fd_count() << " vs " << fds;
    }
}

// Two kinds of failure take two ways out. A refused connection is found only later, so connect
// returns no error and a VCE_ERROR event follows. An unknown protocol type is known at once, so
// connect itself returns the error and the state does not move.
TEST(VpnClientSession, ConnectorFailureReportsItsErrorAndUnknownTypeIsRefused) {
    SessionRig rig;
    ASSERT_EQ(rig.init().code, VPN_EC_NOERROR);
    vpn::test::TestEndpoint endpoint(e2e_endpoint_options());  // never started: its port refuses
    VpnClientUpstreamConfig config = SessionRig::config_for(endpoint, 0);
    // The address in the config is replaced by a loopback port that was just found free, so
    // nothing is listening there and the connection attempt fails.
    SocketAddress closed("127.0.0.1", testsupport::free_port());
    std::memcpy(&config.endpoint->address, closed.c_sockaddr(), closed.c_socklen());
    VpnError e = rig.connect(std::move(config));
    ASSERT_EQ(e.code, VPN_EC_NOERROR) << (e.text ? e.text : "");
    ASSERT_TRUE(rig.wait_for_event(VCE_ERROR));
    EXPECT_EQ(rig.state(), vc::S_DISCONNECTED);
    std::vector<Seen> seen = rig.seen();
    // Exactly one event: a failed connect reports VCE_ERROR without a VCE_CONNECTED before it or a
    // VCE_DISCONNECTED beside it.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].what, VCE_ERROR);
    EXPECT_NE(seen[0].code, VPN_EC_NOERROR);

    VpnClientUpstreamConfig unknown = SessionRig::config_for(endpoint, 7);
    VpnError refused = rig.connect(std::move(unknown));
    EXPECT_EQ(refused.code, VPN_EC_INVALID_SETTINGS);
    EXPECT_EQ(rig.state(), vc::S_DISCONNECTED);
}

TEST(VpnClientSession, InitDerivesSettings) {
    testsupport::TempDir dir("kw-session");
    std::string plain = dir.path().string();
    // With two slashes at the end, the test can tell dropping one from dropping all: for a
    // directory /tmp/x the input is /tmp/x// and the expected result is /tmp/x/.
    std::string slash = plain + "//";
    struct Case {
        const char* name;
        const char* ports;
        const char* directory;
        // The first row gives 7 with no directory and expects the default size; the last gives
        // 4096 with a directory and expects 4096 unchanged. A limit of 0 becomes the default with
        // or without a directory.
        uint32_t memory_limit;
        // A null directory must come out as no value at all, which is different from an empty
        // string.
        std::optional<std::string> want_directory;
        size_t want_memory_limit;
        // Counts ranges, not ports: 1:10 is one entry, a single port such as 443 is also one, and
        // the default list has five.
        size_t want_ranges;
    } cases[] = {
        {"letters only fall back to the default ports", "abc", nullptr, 7, std::nullopt, VPN_DEFAULT_BUFFER_SIZE, 5},
        {"null ports give the default", nullptr, nullptr, 0, std::nullopt, VPN_DEFAULT_BUFFER_SIZE, 5},
        {"one trailing slash dropped, 0 limit is 4 MiB", "1:10", slash.c_str(), 0, dir.path().string() + "/",
         VPN_DEFAULT_BUFFER_SIZE, 1},
        {"a limit kept", "443", plain.c_str(), 4096, plain, 4096, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig;
        VpnSettings s{};
        s.exclusions_scannable_ports = c.ports;
        s.buffer_directory = c.directory;
        s.buffer_memory_limit = c.memory_limit;
        ASSERT_EQ(rig.init(s).code, VPN_EC_NOERROR);
        rig.loop.run([&] {
            const VpnClient& v = rig.session->client();
            EXPECT_EQ(v.buffer_directory, c.want_directory);
            EXPECT_EQ(v.buffer_memory_limit, c.want_memory_limit);
            EXPECT_EQ(v.exclusions_scannable_ports.size(), c.want_ranges);
            EXPECT_EQ(v.exclusions_preresolve_max_queries, VPN_DEFAULT_PRERESOLVE_MAX_QUERIES);
        });
    }
}

// Counts calls through the argument and leaves the bytes alone, since the packets below share
// buffers that the test itself owns.
struct Released {
    static void release(void* arg, const uint8_t*) { ++*static_cast<int*>(arg); }
};

TEST(VpnClientSession, PacketsAreReleasedWithAndWithoutListener) {
    SessionRig rig;
    ASSERT_EQ(rig.init().code, VPN_EC_NOERROR);
    int released = 0;
    uint8_t bytes[4] = {};
    // The middle packet has no release function, so three packets give a count of 2, and the
    // session has to skip the null pointer instead of calling it.
    VpnPacket packets[3] = {{bytes, 4, &Released::release, &released},
                            {bytes, 4, nullptr, nullptr},
                            {bytes, 4, &Released::release, &released}};
    rig.loop.run([&] { rig.session->process_client_packets(packets, 3); });
    // Checked as soon as the loop task is over, so the packets must be released within the call
    // even though no listener is there to take them.
    EXPECT_EQ(released, 2);

    // With a listener the packets are handed on (it copies what it keeps) and released
    // afterwards; one longer than an IP packet is dropped, never truncated, and released.
    rig.loop.run([&] {
        VpnError e = rig.session->listen(std::make_shared<SocksListener>(VpnSocksListenerConfig{}), {});
        EXPECT_EQ(e.code, VPN_EC_NOERROR);
    });
    // An IP packet's length field has 16 bits and ends at 65535, so 70000 bytes cannot be a valid
    // packet.
    std::vector<uint8_t> big(70000);
    released = 0;
    // The oversized packet comes first, so the test also shows that dropping it does not stop the
    // rest of the batch: both releases are counted, again giving 2.
    VpnPacket handed[2] = {{big.data(), big.size(), &Released::release, &released},
                           {bytes, 4, &Released::release, &released}};
    rig.loop.run([&] { rig.session->process_client_packets(handed, 2); });
    EXPECT_EQ(released, 2);
}

TEST(VpnClientSession, CurlThroughSocksListenerBeforeAndAfterConnect) {
    VARDA_REQUIRE_PROGRAM("curl");
    testsupport::TempDir dir("kw-session-http");
    testsupport::write_file(dir / "page", "through the endpoint\n", 0644);
    uint16_t port = testsupport::free_port();
    testsupport::Child http({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path().string(),
                             std::to_string(port)});
    ASSERT_TRUE(testsupport::wait_for_port(port));
    auto options = e2e_endpoint_options();
    // Only the endpoint's host table knows target.test, so the request can succeed only if the
    // name itself travels through the tunnel and is resolved there.
    options.hosts["target.test"] = SocketAddress("127.0.0.1", port);
    vpn::test::TestEndpoint endpoint(options);
    ASSERT_TRUE(endpoint.start());

    // Each order gets a new rig, so the second pass cannot profit from a listener or connection
    // left by the first.
    for (bool listen_first : {true, false}) {
        SCOPED_TRACE(listen_first ? "listen before connect" : "listen after connect");
        SessionRig rig;
        ASSERT_EQ(rig.init().code, VPN_EC_NOERROR);
        auto socks = std::make_shared<SocksListener>(VpnSocksListenerConfig{});
        auto do_listen = [&] {
            VpnError e;
            VpnClientListenerSettings ls;
            rig.loop.run([&] {
                e = rig.session->listen(socks, ls);
                // The settings passed in are default-constructed, so the timeout found in the
                // client afterwards is the one the session filled in.
                EXPECT_EQ(rig.session->client().listener_settings.timeout, VpnClient::DEFAULT_LISTENER_TIMEOUT);
            });
            ASSERT_EQ(e.code, VPN_EC_NOERROR) << (e.text ? e.text : "");
        };
        if (listen_first) {
            do_listen();
        }
        ASSERT_EQ(rig.connect(SessionRig::config_for(endpoint, 0)).code, VPN_EC_NOERROR);
        ASSERT_TRUE(rig.wait_for_event(VCE_CONNECTED));
        if (!listen_first) {
            do_listen();
        }
        SocketAddress proxy;
        // Asked for only once listen has run in either order, and on the loop thread, where the
        // listener was started.
        rig.loop.run([&] { proxy = socks->get_listen_address(); });
        size_t streams = endpoint.streams();
        // The socks5h scheme makes curl pass the host name to the proxy. With plain socks5 it
        // would look up target.test locally and fail.
        auto curl = testsupport::run({"curl", "-sS", "--max-time", "30", "-x", "socks5h://" + proxy.str(),
                                      "http://target.test:" + std::to_string(port) + "/page"});
        ASSERT_EQ(curl.status, 0) << curl.err;
        EXPECT_EQ(curl.out, "through the endpoint\n");
        // Shows that the page came through the endpoint: the web server is on loopback, so a
        // direct connection would have returned the same text.
        EXPECT_GT(endpoint.streams(), streams);
    }
}

TEST(VpnClientSession, BufferFilesRemovedByListenAndTeardown) {
    testsupport::TempDir dir("kw-session-buffers");
    // Named by the same helper the session's buffer files use, as a file that an earlier run could
    // have left for id 1.
    std::string leftover = make_buffer_file_path(dir.path().c_str(), 1);
    testsupport::write_file(leftover, "stale", 0600);
    ASSERT_TRUE(std::filesystem::exists(leftover));
    SessionRig rig;
    // Init drops one trailing slash, so the session ends up with the same directory the helper was
    // given above.
    std::string path = dir.path().string() + "/";
    VpnSettings s{};
    s.buffer_directory = path.c_str();
    ASSERT_EQ(rig.init(s).code, VPN_EC_NOERROR);
    rig.loop.run([&] {
        VpnError e = rig.session->listen(std::make_shared<SocksListener>(VpnSocksListenerConfig{}), {});
        EXPECT_EQ(e.code, VPN_EC_NOERROR);
    });
    EXPECT_FALSE(std::filesystem::exists(leftover));

    // Written after listen has done its own removal, so its disappearance has to come from the
    // teardown step below.
    std::string during = make_buffer_file_path(dir.path().c_str(), 2);
    testsupport::write_file(during, "left by a stream", 0600);
    rig.loop.run([&] {
        rig.session->handle_sleep();  // S_DISCONNECTED: only logged
        EXPECT_EQ(rig.session->state(), vc::S_DISCONNECTED);
        // Called here directly although the rig's destructor calls it again, so it has to bear a
        // second call on a session that never connected.
        rig.session->finalize_disconnect();
    });
    EXPECT_FALSE(std::filesystem::exists(during));
}

// The length check is needed on its own account: an empty string has no wrong character either and
// would otherwise pass.
bool is_lower_hex(const std::string& s, size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The argument points to the test's shared pointer, not to the resolver. Returning a copy lets
// session and test share one resolver, so the test can read what was asked. The pointer must stay
// valid for as long as the session may call this.
std::shared_ptr<VpnDnsResolver> make_recording_resolver(void* arg) {
    return *static_cast<std::shared_ptr<RecordingResolver>*>(arg);
}

TEST(VpnClientSession, SessionAndConnectionErrors) {
    vpn::test::TestEndpoint endpoint(e2e_endpoint_options());
    ASSERT_TRUE(endpoint.start());
    struct Case {
        const char* name;
        // Selects what is injected. NON_ID makes the error a session-level one, 5 names a single
        // connection, and NON_ID - 1 is a marker of this table meaning that no SERVER_EVENT_ERROR
        // is raised at all.
        uint64_t connection_id;
        bool then_health_error;
        vc::State want_state;
        std::optional<std::string> want_error;
        bool session_closed = false;
    } cases[] = {
        {"session closed: disconnected at once without error", NON_ID - 1, false, vc::S_DISCONNECTED, std::nullopt,
         true},
        {"connection-level error changes nothing", 5, false, vc::S_CONNECTED, std::nullopt},
        {"session error, then a health-check error: the first reported", NON_ID, true, vc::S_DISCONNECTED,
         "session failure"},
        {"health-check error alone", NON_ID - 1, true, vc::S_DISCONNECTED, "health failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig;
        ASSERT_EQ(rig.init().code, VPN_EC_NOERROR);
        ASSERT_EQ(rig.connect(SessionRig::config_for(endpoint, 0)).code, VPN_EC_NOERROR);
        ASSERT_TRUE(rig.wait_for_event(VCE_CONNECTED));
        rig.loop.run([&] {
            // The session's own handler is called as the upstream would call it, on the loop
            // thread. Both errors of the third row are raised within this one task, so they arrive
            // before any task queued by the first can run.
            const ServerHandler& h = rig.session->client().endpoint_upstream->handler();
            if (c.connection_id != NON_ID - 1) {
                ServerError e{c.connection_id, {VPN_EC_ERROR, "session failure"}};
                h.func(h.arg, SERVER_EVENT_ERROR, &e);
            }
            if (c.then_health_error) {
                VpnError e{VPN_EC_ERROR, "health failure"};
                h.func(h.arg, SERVER_EVENT_HEALTH_CHECK_ERROR, &e);
            }
            if (c.session_closed) {
                h.func(h.arg, SERVER_EVENT_SESSION_CLOSED, nullptr);
                // Checked in the same task as the event, so the state must change inside the
                // handler call and not in a later task. The events list can be read directly here
                // because this is the loop thread.
                EXPECT_EQ(rig.session->state(), vc::S_DISCONNECTED);
                EXPECT_EQ(rig.events.back().what, VCE_DISCONNECTED);
            }
        });
        if (c.want_error.has_value()) {
            ASSERT_TRUE(rig.wait_for_event(VCE_ERROR));
        }
        // The rows without an error have no event to wait for. Running four empty tasks gives
        // follow-up work already queued on the loop a chance to finish, so a late error or state
        // change would be seen.
        for (int i = 0; i < 4; ++i) {
            rig.loop.run([] {});
        }
        EXPECT_EQ(rig.state(), c.want_state);
        std::vector<std::string> errors;
        for (const Seen& s : rig.seen()) {
            if (s.what == VCE_ERROR) {
                errors.push_back(s.text);
            }
        }
        if (c.want_error.has_value()) {
            // The whole list is compared, so for the third row a health failure reported after the
            // session failure would also fail the test.
            EXPECT_EQ(errors, std::vector<std::string>{*c.want_error});
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

TEST(VpnClientSession, DnsProxyListenerAndHealthCheck) {
    vpn::test::TestEndpoint endpoint(e2e_endpoint_options());
    ASSERT_TRUE(endpoint.start());

    // The password: 32 lower-case hexadecimal digits, drawn anew for every listener.
    {
        SessionRig rig;
        ASSERT_EQ(rig.init().code, VPN_EC_NOERROR);
        std::vector<std::string> passwords;
        for (int i = 0; i < 2; ++i) {
            rig.loop.run([&] {
                VpnError e = rig.session->start_dns_proxy_listener();
                ASSERT_EQ(e.code, VPN_EC_NOERROR) << e.text;
                VpnClient& v = rig.session->client();
                passwords.push_back(v.dns_proxy_listener_password);
                EXPECT_TRUE(v.dns_proxy_listener_address.is_loopback()) << v.dns_proxy_listener_address.str();
                EXPECT_NE(v.dns_proxy_listener_address.port(), 0);
                // The listener is stopped and dropped by hand so that the next round starts a new
                // one, which is what makes the two passwords comparable.
                v.dns_proxy_listener->deinit();
                v.dns_proxy_listener.reset();
            });
        }
        ASSERT_EQ(passwords.size(), 2u);
        EXPECT_TRUE(is_lower_hex(passwords[0], 32)) << passwords[0];
        EXPECT_TRUE(is_lower_hex(passwords[1], 32)) << passwords[1];
        EXPECT_NE(passwords[0], passwords[1]);
    }

    // With a resolver: listen while connected starts the proxy listener once and asks
    // the DNS64 discovery name; a failed answer reports the DNS upstream unavailable.
    {
        // Declared before the rig, so it outlives the session, which holds its address through the
        // makers.
        auto resolver = std::make_shared<RecordingResolver>();
        SessionRig rig;
        rig.loop.run([&] {
            rig.session->set_dns_makers(TunnelDnsMakers{&make_recording_resolver, nullptr, &resolver});
        });
        ASSERT_EQ(rig.init().code, VPN_EC_NOERROR);
        ASSERT_EQ(rig.connect(SessionRig::config_for(endpoint, 0)).code, VPN_EC_NOERROR);
        ASSERT_TRUE(rig.wait_for_event(VCE_CONNECTED));
        VpnClientListenerSettings ls;
        ls.dns_upstreams = {"127.0.0.1:53"};
        std::shared_ptr<ClientListener> first;
        std::shared_ptr<ClientListener> first_client;
        // The second listen replaces the client listener but must leave the DNS proxy listener in
        // place, which is checked by comparing the pointers.
        for (int i = 0; i < 2; ++i) {
            rig.loop.run([&] {
                if (i == 1) {
                    // Kept because the second listen puts another listener in its place in the
                    // client; the test needs the pointer to deinit the old one at the end.
                    first_client = rig.session->client().client_listener;
                }
                VpnError e = rig.session->listen(std::make_shared<SocksListener>(VpnSocksListenerConfig{}), ls);
                EXPECT_EQ(e.code, VPN_EC_NOERROR) << (e.text ? e.text : "");
                if (i == 0) {
                    first = rig.session->client().dns_proxy_listener;
                    ASSERT_NE(first, nullptr);
                } else {
                    EXPECT_EQ(rig.session->client().dns_proxy_listener, first);
                }
            });
        }
        rig.loop.run([&] {
            size_t health = 0;
            for (const auto& a : resolver->asked) {
                if (a.name == "ipv4only.arpa") {
                    ++health;
                    EXPECT_EQ(a.queue, VDRQ_FOREGROUND);
                    EXPECT_EQ(a.types, VDR_RECORD_A);
                }
            }
            // Counted over both listen calls, so 1 means that the second listen did not ask the
            // discovery name again.
            EXPECT_EQ(health, 1u);
            EXPECT_TRUE(rig.session->client().dns_health_check_pending);
            const auto& asked = resolver->asked.back();
            // Answers the latest question by hand with an error. The pending flag has to fall
            // within this call, while the event for the application is waited for below.
            asked.handler.func(asked.handler.arg, asked.id, VpnDnsResolveError{2, "no answer"});
            EXPECT_FALSE(rig.session->client().dns_health_check_pending);
        });
        EXPECT_TRUE(rig.wait_for_event(VCE_DNS_UPSTREAM_UNAVAILABLE));
        // A failed DNS health check is only reported; the connection itself stays up.
        EXPECT_EQ(rig.state(), vc::S_CONNECTED);
        rig.loop.run([&] { first_client->deinit(); });
    }

    // Without a resolver the health check cannot start: listen fails and the session is
    // torn down without a stored error.
    {
        // No DNS makers are set on this rig, and that is the only difference in setup from the
        // block above.
        SessionRig rig;
        ASSERT_EQ(rig.init().code, VPN_EC_NOERROR);
        ASSERT_EQ(rig.connect(SessionRig::config_for(endpoint, 0)).code, VPN_EC_NOERROR);
        ASSERT_TRUE(rig.wait_for_event(VCE_CONNECTED));
        VpnClientListenerSettings ls;
        ls.dns_upstreams = {"127.0.0.1:53"};
        VpnError e;
        rig.loop.run([&] { e = rig.session->listen(std::make_shared<SocksListener>(VpnSocksListenerConfig{}), ls); });
        EXPECT_EQ(e.code, VPN_EC_ERROR);
        EXPECT_STREQ(e.text, "Failed to start DNS upstream health check");
        // The teardown shows as VCE_DISCONNECTED, while the cause is given only in what listen
        // returned.
        ASSERT_TRUE(rig.wait_for_event(VCE_DISCONNECTED));
        EXPECT_EQ(rig.state(), vc::S_DISCONNECTED);
    }
}

// The application's listener may come after the connector's result (which saw no DNS
// upstreams yet) and before the result's task made the session connected (so listen does
// not start the DNS side either). The DNS proxy listener and its health check must still
// start once the session is up, or every query to the DNS upstreams goes unanswered.
TEST(VpnClientSession, ListenBetweenTheConnectorsResultAndItsTaskStillStartsTheDnsSide) {
    vpn::test::TestEndpoint endpoint(e2e_endpoint_options());
    ASSERT_TRUE(endpoint.start());
    auto resolver = std::make_shared<RecordingResolver>();
    SessionRig rig;
    rig.loop.run([&] { rig.session->set_dns_makers(TunnelDnsMakers{&make_recording_resolver, nullptr, &resolver}); });
    ASSERT_EQ(rig.init().code, VPN_EC_NOERROR);
    VpnClientListenerSettings ls;
    ls.dns_upstreams = {"127.0.0.1:53"};
    // Set on the loop thread and polled from the test thread, so it is atomic. It is written last
    // in the task, so once it reads true the listen error and the state beside it can be read
    // without a lock.
    std::atomic<bool> listened{false};
    VpnError listen_error;
    // Stays -1 if the task never gets as far as calling listen.
    int state_at_listen = -1;
    // A task that keeps one copy of itself queued until the connector's result is in: the
    // result's own task is queued after it, so listen runs in between.
    std::function<void()> poll = [&] {
        VpnClient& v = rig.session->client();
        // The endpoint upstream is null until the connector's result is in, so this is the sign to
        // wait for. The copy queued here refers to the test's locals and to poll itself, so all of
        // them must outlive it.
        if (v.endpoint_upstream == nullptr) {
            // Releasing the id lets the task stay queued; otherwise the temporary that holds it
            // would end with this statement.
            event_loop::submit(v.ev_loop, poll).release();
            return;
        }
        state_at_listen = rig.session->state();
        listen_error = rig.session->listen(std::make_shared<SocksListener>(VpnSocksListenerConfig{}), ls);
        listened = true;
    };
    rig.loop.run([&] {
        VpnError e = rig.session->connect(SessionRig::config_for(endpoint, 0));
        EXPECT_EQ(e.code, VPN_EC_NOERROR);
        // Queued in the same loop task as connect, so polling begins before the loop can go on to
        // anything that arrives later.
        event_loop::submit(rig.session->client().ev_loop, poll).release();
    });
    ASSERT_TRUE(rig.wait_for_event(VCE_CONNECTED));
    ASSERT_TRUE(testsupport::wait_until([&] { return listened.load(); }));
    // Proves that the intended moment was hit. Had listen run once the session was connected, the
    // checks below would pass without testing anything new.
    EXPECT_EQ(state_at_listen, vc::S_CONNECTING);
    EXPECT_EQ(listen_error.code, VPN_EC_NOERROR) << (listen_error.text ? listen_error.text : "");
    std::shared_ptr<ClientListener> client_listener;
    rig.loop.run([&] {
        VpnClient& v = rig.session->client();
        client_listener = v.client_listener;
        EXPECT_NE(v.dns_proxy_listener, nullptr);
        EXPECT_TRUE(v.dns_proxy_listener_address.is_loopback()) << v.dns_proxy_listener_address.str();
        size_t health = 0;
        for (const auto& a : resolver->asked) {
            health += a.name == "ipv4only.arpa" ? 1 : 0;
        }
        // Exactly one: the connected step has to start the check that listen could not, and must
        // not start it twice.
        EXPECT_EQ(health, 1u);
        EXPECT_TRUE(v.dns_health_check_pending);
    });
    EXPECT_EQ(rig.state(), vc::S_CONNECTED);
    rig.loop.run([&] { client_listener->deinit(); });
}

}  // namespace
}  // namespace hc::test
