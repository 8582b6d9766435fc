// The client object without a running session: the expansion of the configured
// addresses into the engine's records, the certificate decision, the connect-request
// answer and the run's callbacks.
#include "keelway/client/client.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/client/certificate.h"
#include "keelway/client/client_run.h"
#include "keelway/client/connect_answer.h"
#include "keelway/client/endpoint_expansion.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/net/network_manager.h"
#include "log_capture.h"
#include "wizard_certs.h"

namespace hc {
namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

// The explicit string_view picks the constructor that parses text with an optional port, not one
// that takes a sockaddr.
SocketAddress addr(const char* text) {
    return SocketAddress(std::string_view{text});
}

// Turns the engine's raw address storage back into text, so that a mismatch prints as a readable
// address.
std::string text_of(const VpnSocketAddressStorage& storage) {
    return SocketAddress(reinterpret_cast<const sockaddr*>(&storage)).str();
}

// Copies by size and not up to a zero byte, so a mask such as ff00 keeps both bytes. A null
// pointer and a zero size both read as empty.
std::string bytes_of(VpnBytes b) {
    return b.data == nullptr ? std::string{} : std::string(reinterpret_cast<const char*>(b.data), b.size);
}

EndpointSettings endpoint_with(std::vector<EndpointAddress> addresses) {
    EndpointSettings e;
    e.addresses = std::move(addresses);
    return e;
}

// ---- address expansion ------------------------------------------------------------

struct ExpansionCase {
    const char* what;
    // Each entry is the hostname, the address and the custom_sni, in that order. A pipe at the
    // start of the address marks a relay.
    std::vector<EndpointAddress> addresses;
    // One list for each entry of addresses, in the same order. An empty list means that the lookup
    // found nothing.
    std::vector<std::vector<SocketAddress>> resolved;
    bool refused;  // custom_sni together with the "name|id" form
    // "address name remote_id" per endpoint record, "address" per relay record.
    std::vector<std::string> endpoints;
    std::vector<std::string> relays;
    // The kind of the entry and its address without the relay marker.
    std::vector<std::pair<std::string, std::string>> unresolved;
};

// The lookup results are given by the table, so the expansion is tested without a resolver. Names
// such as three.test are never looked up.
TEST(EndpointExpansion, Table) {
    const ExpansionCase cases[] = {
        {"a plain name",
         {{"ep.test", "10.0.0.1:443", ""}},
         {{addr("10.0.0.1:443")}},
         false,
         {"10.0.0.1:443 ep.test "},
         {},
         {}},
        {"the name|id form",
         {{"sni.test|cert.test", "10.0.0.1:443", ""}},
         {{addr("10.0.0.1:443")}},
         false,
         {"10.0.0.1:443 sni.test cert.test"},
         {},
         {}},
        {"custom_sni names the server, the hostname the certificate",
         {{"cert.test", "10.0.0.1:443", "front.test"}},
         {{addr("10.0.0.1:443")}},
         false,
         {"10.0.0.1:443 front.test cert.test"},
         {},
         {}},
        {"custom_sni with the name|id form", {{"a|b", "10.0.0.1:443", "front.test"}}, {}, true, {}, {}, {}},
        {"one name, three addresses: three records with the same names",
         {{"ep.test", "three.test:443", ""}},
         {{addr("10.0.0.1:443"), addr("[fd00::1]:443"), addr("10.0.0.3:443")}},
         false,
         {"10.0.0.1:443 ep.test ", "[fd00::1]:443 ep.test ", "10.0.0.3:443 ep.test "},
         {},
         {}},
        {"a relay takes its first address only; an endpoint beside it",
         {{"ep.test", "|relay.test:443", ""}, {"ep.test", "10.0.0.9:443", ""}},
         {{addr("10.1.0.1:443"), addr("10.1.0.2:443")}, {addr("10.0.0.9:443")}},
         false,
         {"10.0.0.9:443 ep.test "},
         {"10.1.0.1:443"},
         {}},
        {"unresolved entries are reported, the rest goes on",
         {{"ep.test", "gone.test:443", ""}, {"ep.test", "|gone-relay.test:443", ""}, {"ep.test", "10.0.0.1:1", ""}},
         {{}, {}, {addr("10.0.0.1:1")}},
         false,
         {"10.0.0.1:1 ep.test "},
         {},
         {{"endpoint", "gone.test:443"}, {"relay", "gone-relay.test:443"}}},
        {"only relays", {{"ep.test", "|10.1.0.1:443", ""}}, {{addr("10.1.0.1:443")}}, false, {}, {"10.1.0.1:443"}, {}},
    };
    for (const ExpansionCase& c : cases) {
        SCOPED_TRACE(c.what);
        EndpointSettings e = endpoint_with(c.addresses);
        auto entries = endpoint_entries(e);
        // Checked before the entries are used: a refused configuration yields no value, and
        // reading it would be undefined.
        ASSERT_EQ(!entries.has_value(), c.refused);
        if (c.refused) {
            continue;
        }
        // The relay marker never reaches the resolver.
        for (const EndpointEntry& entry : *entries) {
            EXPECT_NE(entry.address.front(), '|');
        }
        // The second and third arguments are matched by position, which is why the table lists an
        // empty result for an unresolved entry and does not leave it out.
        LocationRecords r = build_location_records(e, *entries, c.resolved);
        std::vector<std::string> endpoints;
        for (const VpnEndpoint& ep : r.endpoints) {
            endpoints.push_back(text_of(ep.address) + " " + ep.name + " " + ep.remote_id);
        }
        std::vector<std::string> relays;
        for (const VpnRelay& relay : r.relays) {
            relays.push_back(text_of(relay.address));
        }
        EXPECT_EQ(endpoints, c.endpoints);
        EXPECT_EQ(relays, c.relays);
        EXPECT_EQ(r.unresolved, c.unresolved);
    }
}

TEST(EndpointExpansion, HexBlobsAndFlags) {
    struct BlobCase {
        const char* prefix;
        const char* mask;
        const char* key;
        // Strings with a length and not C strings, because the expected mask holds a zero byte.
        std::string want_prefix, want_mask, want_key;
    };
    const BlobCase cases[] = {
        {"a0b1", "ff00", "0102", "\xa0\xb1", std::string("\xff\x00", 2), "\x01\x02"},
        {"", "", "", "", "", ""},
        {"abc", "zz", "0g", "", "", ""},  // odd length, not hexadecimal
    };
    // Text that is not valid hexadecimal gives an empty blob and does not stop the expansion:
    // "abc" has three digits and "zz" has none that count, yet both records are still built.
    for (const BlobCase& c : cases) {
        // One endpoint and one relay under the same settings, so that both kinds of record are
        // checked against the same blobs.
        EndpointSettings e = endpoint_with({{"ep.test", "10.0.0.1:443", ""}, {"ep.test", "|10.1.0.1:443", ""}});
        e.client_random_prefix = c.prefix;
        e.client_random_mask = c.mask;
        e.client_random_auth_key = c.key;
        e.has_ipv6 = false;
        e.tls_profile = tls::FIREFOX;
        auto entries = endpoint_entries(e);
        LocationRecords r = build_location_records(e, *entries, {{addr("10.0.0.1:443")}, {addr("10.1.0.1:443")}});
        ASSERT_EQ(r.endpoints.size(), 1u);
        ASSERT_EQ(r.relays.size(), 1u);
        const VpnEndpoint& ep = r.endpoints[0];
        EXPECT_EQ(bytes_of(ep.client_random_prefix), c.want_prefix);
        EXPECT_EQ(bytes_of(ep.client_random_mask), c.want_mask);
        EXPECT_EQ(bytes_of(ep.client_random_auth_key), c.want_key);
        // Only the prefix, mask and key come from the configuration. The record's own
        // client_random stays empty.
        EXPECT_EQ(bytes_of(ep.client_random), "");
        EXPECT_FALSE(ep.has_ipv6);
        EXPECT_EQ(ep.protocol, 0);
        EXPECT_EQ(ep.tls_profile, tls::FIREFOX);
        const VpnRelay& relay = r.relays[0];
        EXPECT_EQ(bytes_of(relay.client_random_prefix), c.want_prefix);
        EXPECT_EQ(bytes_of(relay.client_random_auth_key), c.want_key);
        EXPECT_EQ(relay.tls_profile, tls::FIREFOX);
    }
}

// ---- certificate decision ---------------------------------------------------------

struct Pki {
    wizard::test::WizardCerts certs;
    std::string good, expired, foreign;
    Pki() {
        // The three certificates share one subject, so the name cannot be what tells them apart.
        // The validity limits are fixed times and not days from now: the clock must lie inside
        // those of good and past those of expired.
        good = certs.with_validity("good", "/CN=endpoint.test", "20250101000000Z", "20400101000000Z");
        expired = certs.with_validity("expired", "/CN=endpoint.test", "20200101000000Z", "20210101000000Z");
        // Signed by its own key and not by the CA, so it fails against a store that holds only the
        // CA.
        foreign = certs.self_signed("foreign", "/CN=endpoint.test");
    }
};

// The BIO reads the string in place without copying it, so pem must stay alive until the
// certificate is parsed. Text that holds no certificate gives null, which the caller checks.
bssl::UniquePtr<X509> read_pem(const std::string& pem) {
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return bssl::UniquePtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// An empty ca_pem leaves ca_store unset, which sends verification to the system's anchors. The
// trace level lets the debug lines that the tests compare through.
KeelwayConfig config_with(bool skip, const std::string& ca_pem) {
    KeelwayConfig c;
    c.loglevel = LOG_LEVEL_TRACE;
    c.endpoint.skip_verification = skip;
    if (!ca_pem.empty()) {
        c.endpoint.ca_store = load_certificate(ca_pem);
    }
    c.endpoint.addresses = {{"endpoint.test", "127.0.0.1:1", ""}};
    return c;
}

// The protect callback is made from the configuration, so this has to be called before the
// configuration is moved into the client.
ClientCallbacks run_callbacks(const KeelwayConfig& config) {
    ClientCallbacks cb;
    cb.protect_socket = get_protect_socket_callback(config);
    cb.verify_certificate = get_verify_certificate_callback();
    cb.state_changed = get_state_changed_callback();
    cb.connection_info = get_connection_info_callback();
    return cb;
}

// The handler is called directly with a made-up event, so no session is needed to see which rule
// decides and what is logged.
TEST(ClientHandler, CertificateTable) {
    Pki pki;
    const std::string client_skip = "KEELWAY_CLIENT vpn_handler: Skipping certificate verification";
    const std::string client_ok = "KEELWAY_CLIENT vpn_handler: Certificate verified successfully";
    const std::string client_fail = "KEELWAY_CLIENT vpn_handler: Failed to verify certificate: ";
    // The two failure texts tell who decided: vpn_handler checks against the configured store,
    // while the application's callback asks the system's anchors.
    const std::string app_fail = "KEELWAY_CLIENT_APP operator(): Failed to verify certificate: ";
    struct CertCase {
        int endpoint_flag;
        bool skip;
        bool store;
        const std::string* cert;
        // 0 is a verified certificate, -1 a refused one and 100 a check that was skipped.
        int result;
        LogLevel level;
        std::string line;  // the line's start
    };
    const CertCase cases[] = {
        // The endpoint's own session: skip wins over everything.
        {1, true, true, &pki.good, 100, LOG_LEVEL_DEBUG, client_skip},
        {1, true, false, &pki.expired, 100, LOG_LEVEL_DEBUG, client_skip},
        {1, true, true, &pki.foreign, 100, LOG_LEVEL_DEBUG, client_skip},
        // The configured certificate's store.
        {1, false, true, &pki.good, 0, LOG_LEVEL_DEBUG, client_ok},
        {1, false, true, &pki.expired, -1, LOG_LEVEL_ERROR, client_fail},
        {1, false, true, &pki.foreign, -1, LOG_LEVEL_ERROR, client_fail},
        // No store: the system anchors, which know none of these.
        {1, false, false, &pki.good, -1, LOG_LEVEL_ERROR, app_fail},
        {1, false, false, &pki.expired, -1, LOG_LEVEL_ERROR, app_fail},
        {1, false, false, &pki.foreign, -1, LOG_LEVEL_ERROR, app_fail},
        // Other sessions (DNS upstreams): always the system anchors, skip or store aside.
        {0, true, true, &pki.good, -1, LOG_LEVEL_ERROR, app_fail},
        {0, false, true, &pki.good, -1, LOG_LEVEL_ERROR, app_fail},
        {0, true, false, &pki.expired, -1, LOG_LEVEL_ERROR, app_fail},
        {0, false, false, &pki.foreign, -1, LOG_LEVEL_ERROR, app_fail},
    };
    for (const CertCase& c : cases) {
        // The table points at the strings in pki, so comparing addresses is enough to name the
        // certificate in a failure message.
        SCOPED_TRACE(testing::Message() << "flag " << c.endpoint_flag << " skip " << c.skip << " store " << c.store
                                        << " cert "
                                        << (c.cert == &pki.good      ? "good"
                                            : c.cert == &pki.expired ? "expired"
                                                                     : "foreign"));
        // Built for each row, as the client takes the configuration and its store by move.
        KeelwayConfig config = config_with(c.skip, c.store ? pki.certs.pem("ca") : "");
        ClientCallbacks cb = run_callbacks(config);
        KeelwayClient client(std::move(config), std::move(cb));
        bssl::UniquePtr<X509> leaf = read_pem(*c.cert);
        ASSERT_NE(leaf, nullptr);
        // Left empty: with the CA in the store, good verifies without an intermediate.
        bssl::UniquePtr<STACK_OF(X509)> chain(sk_X509_new_null());
        VpnVerifyCertificateEvent event;
        // The event only borrows the leaf and the chain. Both owners live until the end of the
        // row, after the handler has returned.
        event.cert = leaf.get();
        event.chain = chain.get();
        event.endpoint = c.endpoint_flag;
        // Opened after the client is made, so lines logged during the setup do not count.
        test::LogCapture capture;
        client.vpn_handler(VPN_EVENT_VERIFY_CERTIFICATE, &event);
        EXPECT_EQ(event.result, c.result);
        // Only the client's lines: its loop thread may log meanwhile.
        Lines lines;
        for (const auto& line : capture.lines()) {
            if (line.second.rfind("KEELWAY_CLIENT", 0) == 0) {
                lines.push_back(line);
            }
        }
        // Exactly one line: a check made against the store must not be followed by one from the
        // application's callback, or the other way round.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, c.level);
        // Only the start is compared, because the failure texts go on with the reason given by the
        // verification.
        EXPECT_EQ(lines[0].second.rfind(c.line, 0), 0u) << lines[0].second;
    }
}

// ---- connect requests -------------------------------------------------------------

TEST(ClientHandler, ConnectRequestAnswer) {
    struct NameCase {
        const char* app_name;
        const char* answered;
    };
    // A missing name and an empty one both fall back to the client's own name, while "curl" is
    // passed on as it is.
    const NameCase cases[] = {{nullptr, "keelway_client"}, {"", "keelway_client"}, {"curl", "curl"}};
    for (const NameCase& c : cases) {
        VpnConnectRequestEvent event;
        event.id = 42;
        event.app_name = c.app_name;
        // The null is the engine. The task carries a ConnectAnswer of its own in arg, which is
        // what the test looks into.
        VpnEventLoopTask task = make_connect_answer_task(event, nullptr);
        auto* answer = static_cast<ConnectAnswer*>(task.arg);
        EXPECT_EQ(answer->appname, c.answered);
        EXPECT_EQ(answer->result.id, 42u);
        EXPECT_EQ(answer->result.action, VPN_CA_DEFAULT);
        EXPECT_EQ(answer->result.uid, 0);
        task.action(task.arg, 0);  // no engine: nothing to answer
        // This releases the answer, so it comes last and `answer` must not be used after it. The
        // action before it leaves the answer alive.
        task.finalize(task.arg);
    }
}

// The loop is never run here, so the probe's task stays queued until the stop finalises it.
TEST(ClientHandler, ConnectRequestFinalisedOnceWhenTheLoopRefuses) {
    VpnEventLoop* loop = vpn_event_loop_create();
    // While a stop finalises the queued tasks the loop refuses new ones: the answer
    // submitted from there is refused and finalised at once.
    struct Probe {
        // answer_id starts at 0, so the final check fails both when the finaliser never ran and
        // when the loop took the task.
        VpnEventLoop* loop;
        TaskId answer_id = 0;
    } probe{loop};
    // The action does nothing, as the work sits in the finaliser: only there is the loop already
    // stopping while the submission is made.
    vpn_event_loop_submit(loop, VpnEventLoopTask{&probe, [](void*, TaskId) {},
                                                 [](void* arg) {
                                                     auto* p = static_cast<Probe*>(arg);
                                                     VpnConnectRequestEvent event;
                                                     event.id = 7;
                                                     p->answer_id = vpn_event_loop_submit(
                                                         p->loop, make_connect_answer_task(event, nullptr));
                                                 }});
    // Freed by the refusal (the leak checker sees a missing or a second free).
    vpn_event_loop_stop(loop);
    // A negative id is the loop's refusal. The caller then has nothing left to free.
    EXPECT_LT(probe.answer_id, 0);
    vpn_event_loop_destroy(loop);
}

TEST(ClientHandler, ConnectRequestThroughTheHandler) {
    KeelwayConfig config = config_with(false, "");
    ClientCallbacks cb = run_callbacks(config);
    auto client = std::make_unique<KeelwayClient>(std::move(config), std::move(cb));
    // Many requests in a row make it likely that some are answered by the loop thread and others
    // are still queued when the client goes. The outcome has to be the same for both.
    for (uint64_t id = 1; id <= 100; ++id) {
        // The event ends with each pass while its task may still wait, so a task that pointed back
        // at it would read dead memory.
        VpnConnectRequestEvent event;
        event.id = id;
        client->vpn_handler(VPN_EVENT_CONNECT_REQUEST, &event);
    }
    // Tasks still queued are finalised with the loop.
    client.reset();
}

// ---- callbacks ----------------------------------------------------------------------

TEST(ClientCallbacks, ConnectionInfoLines) {
    // The lines are logged at debug level, so the level is set here and does not depend on which
    // test ran before.
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    SocketAddress src4 = addr("10.0.0.2:5555");
    SocketAddress src6 = addr("[fd00::2]:5555");
    SocketAddress dst4 = addr("192.0.2.7:443");
    SocketAddress dst6 = addr("[fd00::9]:53");
    struct InfoCase {
        const SocketAddress* src;
        const SocketAddress* dst;
        const char* domain;
        int protocol;
        // Kept as an int so that a row can hold 7, a value with no name to print.
        int action;
        std::string line;
    };
    // The ports are left out and IPv6 addresses stand in brackets. A destination is the domain,
    // the address in parentheses, or the domain followed by both. Protocol 6 reads as TCP and the
    // other numbers here as UDP, even 1, and an unknown action leaves its name empty.
    const InfoCase cases[] = {
        {&src4, nullptr, "origin.lab", 6, VPN_FCA_TUNNEL, "TCP, 10.0.0.2 -> origin.lab. Action: VPN_FCA_TUNNEL"},
        {&src6, &dst6, nullptr, 17, VPN_FCA_BYPASS, "UDP, [fd00::2] -> ([fd00::9]). Action: VPN_FCA_BYPASS"},
        {&src4, &dst4, "origin.lab", 6, VPN_FCA_REJECT,
         "TCP, 10.0.0.2 -> origin.lab(192.0.2.7). Action: VPN_FCA_REJECT"},
        {&src4, &dst4, nullptr, 1, 7, "UDP, 10.0.0.2 -> (192.0.2.7). Action: "},
    };
    auto cb = get_connection_info_callback();
    for (const InfoCase& c : cases) {
        VpnConnectionInfoEvent event;
        event.src = c.src;
        event.dst = c.dst;
        event.domain = c.domain;
        event.protocol = c.protocol;
        event.action = static_cast<VpnFinalConnectionAction>(c.action);
        test::LogCapture capture;
        cb(&event);
        EXPECT_EQ(capture.lines(), (Lines{{LOG_LEVEL_DEBUG, "KEELWAY_CLIENT_APP operator(): " + c.line}}));
    }
}

TEST(ClientCallbacks, StateLines) {
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    auto cb = get_state_changed_callback();
    {
        VpnStateChangedEvent e;
        e.state = VPN_SS_WAITING_RECOVERY;
        e.waiting_recovery_info.time_to_next_ms = 1300;
        e.waiting_recovery_info.error = {VPN_EC_ERROR, "Endpoint gone"};
        test::LogCapture capture;
        cb(&e);
        // A null message must not be printed as a string. The line then ends after the error
        // number and its space.
        e.waiting_recovery_info.error = {VPN_EC_ERROR, nullptr};
        cb(&e);
        e.state = VPN_SS_CONNECTED;
        cb(&e);
        // This state logs nothing, so four calls leave three lines.
        e.state = VPN_SS_CONNECTING;
        cb(&e);
        EXPECT_EQ(capture.lines(),
                  (Lines{{LOG_LEVEL_INFO,
                          "KEELWAY_CLIENT_APP operator(): Waiting recovery: to next=1300ms error=1 "
                          "Endpoint gone"},
                         {LOG_LEVEL_INFO, "KEELWAY_CLIENT_APP operator(): Waiting recovery: to next=1300ms error=1 "},
                         {LOG_LEVEL_INFO, "KEELWAY_CLIENT_APP operator(): Successfully connected to endpoint"}}));
        // Waiting, connecting and being connected leave the run going. This block comes before
        // those that end the run, as the flag is shared by the process.
        EXPECT_TRUE(g_running.load());
    }
    // The disconnected state ends the run; with an error the run fails, unless a stop
    // came first. (One process makes one run: the test starts each case afresh.)
    auto disconnected = [&](VpnError error) {
        VpnStateChangedEvent e;
        e.state = VPN_SS_DISCONNECTED;
        e.error = error;
        // Waits the way the program's main thread would, so join() returns only if the callback
        // clears the flag and wakes the waiter. If the callback is faster, the condition already
        // holds and there is no wait. A missing wake-up would show as a hang.
        std::thread waiter([] {
            std::unique_lock lock(g_stop_mutex);
            g_stop_cv.wait(lock, [] { return !g_running.load(); });
        });
        cb(&e);
        waiter.join();
    };
    {
        // Without an error: nothing logged, and the run ends orderly.
        g_running = true;
        // Both flags are set back for each case, since the case before leaves g_running false and
        // may leave g_run_failed true.
        g_run_failed = false;
        test::LogCapture capture;
        disconnected({});
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_FALSE(g_running.load());
        EXPECT_FALSE(g_run_failed.load());
    }
    {
        g_running = true;
        g_run_failed = false;
        test::LogCapture capture;
        disconnected({VPN_EC_AUTH_REQUIRED, "Proxy authentication required"});
        // The error is logged as its number and its text, and the same error also marks the run as
        // failed below.
        EXPECT_EQ(capture.lines(),
                  (Lines{{LOG_LEVEL_ERROR, "KEELWAY_CLIENT_APP operator(): Error: 5 Proxy authentication required"}}));
        EXPECT_FALSE(g_running.load());
        EXPECT_TRUE(g_run_failed.load());
    }
    {
        // A stop signal, then the session's end with an error: still an orderly end.
        g_running = true;
        g_run_failed = false;
        // The stop has to come before the callback: the same kind of error on a run still going
        // would set g_run_failed, as the case above shows.
        request_stop();
        VpnStateChangedEvent e;
        e.state = VPN_SS_DISCONNECTED;
        e.error = {VPN_EC_ERROR, "Endpoint gone"};
        // Called without the waiter thread, because g_running is already false and there is no
        // wake-up to prove.
        cb(&e);
        EXPECT_FALSE(g_running.load());
        EXPECT_FALSE(g_run_failed.load());
    }
}

// Sets up what makes the TUN callback refuse, a tunnel that is up with no outbound interface, and
// expects the SOCKS one to accept it.
TEST(ClientCallbacks, SocksNeverRefusesASocket) {
    KeelwayConfig config;
    config.listener = SocksListenerSettings{};
    auto cb = get_protect_socket_callback(config);
    uint64_t token = vpn_network_manager_acquire_tunnel_activity();
    vpn_network_manager_set_outbound_interface(0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    // The descriptor is invalid on purpose: an attempt to bind it would fail, so a result of 0
    // also shows that it was left alone.
    SocketProtectEvent e{-1, reinterpret_cast<const sockaddr*>(&peer), 0};
    cb(&e);
    EXPECT_EQ(e.result, 0);
    // The activity is counted for the whole process and would otherwise reach later tests.
    vpn_network_manager_release_tunnel_activity(token);
}

// Without a connect there is no engine, so disconnect and the notices have to cope with a null
// one, in any number of calls.
TEST(ClientObject, DisconnectTwiceWithoutConnect) {
    KeelwayConfig config = config_with(false, "");
    ClientCallbacks cb = run_callbacks(config);
    KeelwayClient client(std::move(config), std::move(cb));
    client.disconnect();
    client.disconnect();
    // Notices without an engine do nothing.
    client.notify_network_change(VPN_NS_NOT_CONNECTED);
    client.notify_sleep();
    client.notify_wake();
    EXPECT_EQ(client.engine(), nullptr);
}

// ---- connect on the engine, without a reachable endpoint ------------------------------

struct ConnectCase {
    const char* what;
    std::vector<EndpointAddress> addresses;
    // The SOCKS settings used in the table end in the listen address. Port 0 in it lets the system
    // choose a free port, so a row cannot fail on a port already in use.
    ListenerConfig listener;
    // Hands the client a descriptor in place of AutoSetup, which a SOCKS listener does not accept.
    bool tun_fd;
    std::string error;                  // the connect error's message
    std::vector<std::string> warnings;  // the client's warning lines, in order
    std::vector<std::string> errors;    // the client's error lines, in order
    // The method named in the error's location, without its class. It tells failures found while
    // connecting to the server from those found in vpn_runner. Like the field below it has a
    // default, so most rows leave it out.
    std::string location = "connect_to_server";
    std::vector<std::string> dns_upstreams = {};
};

// Each row fails at another check, and the empty warning lists matter too: a row whose addresses
// cannot resolve but which expects no resolve warning shows that the earlier check came first.
// Names under .invalid are reserved and never resolve, so no real server is asked.
TEST(ClientObject, ConnectFailures) {
    const ConnectCase cases[] = {
        {"custom_sni with the name|id form: no lookup at all",
         {{"a.test|b.test", "unresolvable.invalid:443", "front.test"}},
         SocksListenerSettings{"", "", "127.0.0.1:0"},
         false,
         "Both custom_sni and pipe syntax in hostname are specified, use only one",
         {},
         {}},
        {"nothing resolves: one warning each",
         {{"ep.test", "nosuch-a.invalid:443", ""}, {"ep.test", "|nosuch-b.invalid:443", ""}},
         SocksListenerSettings{"", "", "127.0.0.1:0"},
         false,
         "Failed to resolve any endpoint or relay addresses. Check network connectivity and configuration.",
         {"KEELWAY_CLIENT connect_to_server: Failed to resolve endpoint address: nosuch-a.invalid:443",
          "KEELWAY_CLIENT connect_to_server: Failed to resolve relay address: nosuch-b.invalid:443"},
         {}},
        {"only relays: the engine refuses",
         {{"ep.test", "|127.0.0.1:9", ""}},
         SocksListenerSettings{"", "", "127.0.0.1:0"},
         false,
         "Failed to initiate endpoint connection: At least one endpoint must be specified "
         "(VPN_EC_INVALID_SETTINGS)",
         {},
         {}},
        {"a descriptor for a SOCKS listener",
         {{"ep.test", "127.0.0.1:9", ""}},
         SocksListenerSettings{"", "", "127.0.0.1:0"},
         true,
         "Failed to create listener",
         {},
         {"KEELWAY_CLIENT make_socks_listener: Socks listener can only be created with `AutoSetup` setting!"},
         "vpn_runner"},
        {"an endpoint address without a port: no lookup at all",
         {{"ep.test", "127.0.0.1:9", ""}, {"ep.test", "10.0.0.1", ""}},
         SocksListenerSettings{"", "", "127.0.0.1:0"},
         false,
         "The port is missing in the endpoint address: 10.0.0.1",
         {},
         {}},
        {"a relay without a port",
         {{"ep.test", "127.0.0.1:9", ""}, {"ep.test", "|relay.test", ""}},
         SocksListenerSettings{"", "", "127.0.0.1:0"},
         false,
         "The port is missing in the relay address: relay.test",
         {},
         {}},
        {"a SOCKS address that is no address",
         {{"ep.test", "127.0.0.1:9", ""}},
         SocksListenerSettings{"", "", "not-an-address"},
         false,
         "Failed to create listener",
         {},
         {"KEELWAY_CLIENT make_socks_listener: Invalid SOCKS listener address (an IP address and a port are "
          "needed): not-an-address"},
         "vpn_runner"},
        {"a SOCKS address without a port",
         {{"ep.test", "127.0.0.1:9", ""}},
         SocksListenerSettings{"", "", "[::1]"},
         false,
         "Failed to create listener",
         {},
         {"KEELWAY_CLIENT make_socks_listener: Invalid SOCKS listener address (an IP address and a port are "
          "needed): [::1]"},
         "vpn_runner"},
        {"an invalid DNS upstream: refused before the endpoint is asked",
         {{"ep.test", "nosuch-a.invalid:443", ""}},
         SocksListenerSettings{"", "", "127.0.0.1:0"},
         false,
         "Invalid DNS upstream: garbage://x",
         {},
         {},
         "vpn_runner",
         {"8.8.8.8:53", "garbage://x"}},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.what);
        KeelwayConfig config = config_with(false, "");
        // Debug and info lines stay out of the capture, so what is not a warning below is an
        // error.
        config.loglevel = LOG_LEVEL_WARN;
        config.endpoint.addresses = c.addresses;
        config.endpoint.username = "u";
        config.endpoint.password = "p";
        config.listener = c.listener;
        config.dns_upstreams = c.dns_upstreams;
        // Made while the configuration is still whole, since the next line moves it into the
        // client.
        ClientCallbacks cb = run_callbacks(config);
        KeelwayClient client(std::move(config), std::move(cb));
        test::LogCapture capture;
        ListenerSettings settings = AutoSetup{};
        if (c.tun_fd) {
            // A duplicate of standard input is handed over, so the test's own descriptor stays
            // open if the client closes the one it got.
            settings = TunFd(dup(0));
        }
        auto error = client.connect(std::move(settings));
        // A null result means that the connect succeeded. The test stops there, as the next lines
        // read the error.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->message(), c.error);
        // The full text is built from the class and the method, for example
        // "hc::KeelwayClient::vpn_runner".
        EXPECT_EQ(error->location(), "hc::KeelwayClient::" + c.location) << error->location();
        // The engine is closed again.
        EXPECT_EQ(client.engine(), nullptr);
        std::vector<std::string> warnings;
        std::vector<std::string> errors;
        for (const auto& [level, line] : capture.lines()) {
            // The space at the end of the prefix matters: it also leaves out the lines that start
            // with KEELWAY_CLIENT_APP, together with those of the engine.
            if (line.rfind("KEELWAY_CLIENT ", 0) != 0) {
                continue;
            }
            (level == LOG_LEVEL_WARN ? warnings : errors).push_back(line);
        }
        // Warnings are compared in order, so the unresolved endpoint has to be reported before the
        // relay, as they stand in the configuration.
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(errors, c.errors);
        // A failed connect has already closed the engine, so disconnect finds nothing to close,
        // and a second call must be just as harmless.
        client.disconnect();
        client.disconnect();
    }
}

}  // namespace
}  // namespace hc
