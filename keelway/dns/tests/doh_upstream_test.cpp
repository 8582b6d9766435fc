#include "keelway/dns/upstream/doh_upstream.h"

#include <chrono>
#include <atomic>
#include <fstream>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/doh_h3_front.h"
#include "keelway/dns/tests/support/dns_queries.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "keelway/dns/tests/support/upstream_fixture.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "keelway/http/tests/h2_hostile_peer.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

using test::answers;

ldns_pkt_ptr make_query(const std::string& name, uint16_t id) {
    return test::a_query(name, id);
}

// The code of an error's cause, -1 without one.
int cause_code(const Error<DnsError>& error) {
    const auto* cause = dynamic_cast<const ErrorImpl<DnsError>*>(error->cause().get());
    return cause != nullptr ? static_cast<int>(cause->code()) : -1;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// nghttpx (TLS, HTTP/2 and HTTP/1.1, optionally HTTP/3) in front of our plain HTTP/1.1
// DoH backend, which forwards to a DNS server and has fault knobs in its paths.
class DohFront {
public:
    DohFront(const std::filesystem::path& dir, uint16_t dns_port, const std::string& alpn_list, bool quic) {
        log_ = dir / ("backend-" + std::to_string(backend_port_) + ".log");
        const auto script = testsupport::source_dir() / "keelway/dns/tests/support/doh_backend.py";
        backend_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
            "python3", script.string(), std::to_string(backend_port_), std::to_string(dns_port), log_.string()});
        std::string frontend = "--frontend=127.0.0.1," + std::to_string(port_);
        std::vector<std::string> argv{"nghttpx",
                                      "--conf=/dev/null",
                                      frontend,
                                      "--backend=127.0.0.1," + std::to_string(backend_port_),
                                      "--workers=1",
                                      "--no-ocsp",
                                      "--no-via",
                                      "--npn-list=" + alpn_list,
                                      "--errorlog-file=/dev/stderr",
                                      "--log-level=WARN",
                                      "--backend-read-timeout=120s",
                                      "--frontend-read-timeout=120s"};
        if (quic) {
            argv.push_back("--frontend=127.0.0.1," + std::to_string(port_) + ";quic");
        }
        argv.push_back((dir / "key.pem").string());
        argv.push_back((dir / "cert.pem").string());
        front_ = std::make_unique<testsupport::Child>(argv);
        ready_ = testsupport::wait_for_port(backend_port_) && testsupport::wait_for_port(port_);
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    std::string log() const { return read_file(log_); }
    std::string errors() const { return front_->err() + backend_->err(); }

private:
    uint16_t backend_port_ = testsupport::free_port();
    uint16_t port_ = testsupport::free_port();
    std::filesystem::path log_;
    std::unique_ptr<testsupport::Child> backend_;
    std::unique_ptr<testsupport::Child> front_;
    bool ready_ = false;
};

class DohUpstreamTest : public test::UpstreamTest {
protected:
    void SetUp() override {
        for (const char* program : {"unbound", "nghttpx", "python3"}) {
            if (!testsupport::have_program(program)) {
                GTEST_SKIP() << "needs " << program;
            }
        }
        LoopTest::SetUp();
        pki_.write(dir_.path());
        https_port_ = testsupport::free_port();
        unbound_ = std::make_unique<test::Unbound>(
            std::vector<test::ARecord>{{"one.test", "192.0.2.1"}},
            test::UnboundTls{dir_.path() / "key.pem", dir_.path() / "cert.pem"},
            test::UnboundExtra{.server_lines = {"interface: 127.0.0.1@" + std::to_string(https_port_),
                                                "https-port: " + std::to_string(https_port_)}});
        ASSERT_TRUE(unbound_->ready()) << unbound_->log();
        ASSERT_TRUE(testsupport::wait_for_port(https_port_)) << unbound_->log();
        make_factory();
    }

    void make_factory(Millis timeout = 5000ms, bool http3 = false) {
        set_factory(
            [&] {
                return SocketFactory::Parameters{
                    .loop = loop(),
                    .verifier = std::make_unique<DefaultVerifier>(dir_.path() / "ca.pem"),
                };
            },
            timeout, http3);
    }
    UpstreamFactory::CreateResult create(const std::string& address, std::vector<IpAddress> known = {}) {
        UpstreamOptions options;
        options.address = address;
        options.known_addresses = std::move(known);
        return UpstreamTest::create(options);
    }
    std::shared_ptr<DohUpstream> doh(const std::string& address, std::vector<IpAddress> known = {}) {
        UpstreamFactory::CreateResult result = create(address, std::move(known));
        EXPECT_TRUE(result.has_value()) << result.error()->str();
        return result.has_value() ? std::dynamic_pointer_cast<DohUpstream>(result.value()) : nullptr;
    }
    Upstream::ExchangeResult exchange(Upstream* upstream, const std::string& name = "one.test.", uint16_t id = 0x4321) {
        return run(exchange_task(upstream, make_query(name, id)));
    }
    // Three exchanges in a row, each answered with its own id and one.test's address.
    void expect_three_answers(Upstream* upstream) {
        for (uint16_t id : {1, 2, 3}) {
            Upstream::ExchangeResult reply = exchange(upstream, "one.test.", id);
            ASSERT_TRUE(reply.has_value()) << reply.error()->str();
            EXPECT_EQ(ldns_pkt_id(reply->get()), id);
            EXPECT_EQ(answers(reply->get()), std::vector<std::string>{"192.0.2.1"});
        }
    }
    std::string unbound_url(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(https_port_) + "/dns-query";
    }

    testsupport::TempDir dir_{"keelway-doh-upstream"};
    test::TestPki pki_;
    uint16_t https_port_ = 0;
    std::unique_ptr<test::Unbound> unbound_;
};

TEST_F(DohUpstreamTest, InitBuildsTheRequestTemplate) {
    struct Case {
        std::string address;
        bool http3_allowed;
        std::optional<uint32_t> forced;
        std::string authority;
        std::string path;
        std::string authorization;  // empty: no such header
    } cases[] = {
        {"https://127.0.0.1:8443/dns-query", false, http::HTTP_2_0, "127.0.0.1", "/dns-query", ""},
        {"https://127.0.0.1/dns-query?x=1", true, std::nullopt, "127.0.0.1", "/dns-query", ""},
        {"H3://127.0.0.1:8443/q", false, http::HTTP_3_0, "127.0.0.1", "/q", ""},
        {"h3://127.0.0.1/q", true, http::HTTP_3_0, "127.0.0.1", "/q", ""},
        {"https://[::1]:8443/dns-query", false, http::HTTP_2_0, "[::1]", "/dns-query", ""},
        {"https://user:p%40ss@127.0.0.1/dns-query", false, http::HTTP_2_0, "127.0.0.1", "/dns-query",
         "Basic " + utils::encode_base64(Uint8View{reinterpret_cast<const uint8_t*>("user:p@ss"), 9}, false)},
    };
    std::mutex mutex;
    std::string logged;
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    Logger::set_callback([&](LogLevel, std::string_view line) {
        std::scoped_lock lock(mutex);
        logged.append(line).push_back('\n');
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        make_factory(5000ms, c.http3_allowed);
        std::shared_ptr<DohUpstream> upstream = doh(c.address);
        ASSERT_NE(upstream, nullptr);
        EXPECT_EQ(upstream->forced_version(), c.forced);
        const http::Request& t = upstream->request_template();
        EXPECT_EQ(t.method(), "GET");
        EXPECT_EQ(t.scheme(), "https");
        EXPECT_EQ(t.authority(), c.authority);
        EXPECT_EQ(upstream->path(), c.path);
        EXPECT_EQ(t.headers().get("accept"), "application/dns-message");
        EXPECT_EQ(std::string{t.headers().get("Authorization")}, c.authorization);
    }
    Logger::set_callback(nullptr);
    Logger::set_default_level(LOG_LEVEL_INFO);
    EXPECT_NE(logged.find("Authorization: ***"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("p@ss"), std::string::npos);
    EXPECT_EQ(logged.find(utils::encode_base64(Uint8View{reinterpret_cast<const uint8_t*>("user:p@ss"), 9}, false)),
              std::string::npos);

    // A host name without bootstrap servers or known addresses cannot be resolved.
    UpstreamFactory::CreateResult refused = create("https://doh.test/dns-query");
    ASSERT_TRUE(refused.has_error());
    EXPECT_NE(refused.error()->str().find("Bootstrap should not be empty"), std::string::npos)
        << refused.error()->str();
}

TEST(DohUpstreamAddresses, FirstIpv4AndFirstIpv6AddressTakeCandidates) {
    const SocketAddress v4a{"192.0.2.1:443"}, v4b{"192.0.2.2:443"}, v6a{"[2001:db8::1]:443"}, v6b{"[2001:db8::2]:443"},
        mapped{"[::ffff:192.0.2.9]:443"};
    struct Case {
        std::vector<AddressVariant> all;
        std::vector<std::string> taken;
    } cases[] = {
        {{v4a, v4b, v6a, v6b}, {v4a.str(), v6a.str()}},
        {{v6a, v6b, v4b, v4a}, {v6a.str(), v4b.str()}},
        {{mapped, v4a, v6a}, {mapped.str()}},
        {{v4a, v4b}, {v4a.str()}},
        {{NamePort{"doh.test", 443}}, {"doh.test:443"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> taken;
        for (const AddressVariant& a : DohUpstream::pick_addresses(c.all)) {
            if (const auto* name = std::get_if<NamePort>(&a)) {
                taken.push_back(name->name + ":" + std::to_string(name->port));
            } else {
                taken.push_back(std::get<SocketAddress>(a).str());
            }
        }
        EXPECT_EQ(taken, c.taken);
    }
    EXPECT_EQ(address_variant_text(NamePort{"doh.test", 443}), "variant(doh.test:443)");
    EXPECT_EQ(http2_error_name(0), "NO_ERROR");
    EXPECT_EQ(http2_error_name(8), "CANCEL");
    EXPECT_EQ(http2_error_name(13), "HTTP_1_1_REQUIRED");
    EXPECT_EQ(http2_error_name(14), "unknown");
}

TEST_F(DohUpstreamTest, AnswersOverHttp2AndHttp1) {
    DohFront h2_front{dir_.path(), unbound_->port(), "h2,http/1.1", false};
    DohFront h1_front{dir_.path(), unbound_->port(), "http/1.1", false};
    ASSERT_TRUE(h2_front.ready()) << h2_front.errors();
    ASSERT_TRUE(h1_front.ready()) << h1_front.errors();
    const IpAddress loopback = Ipv4Address{127, 0, 0, 1};
    struct Case {
        std::string address;
        std::vector<IpAddress> known;
        std::string name;
        uint32_t version;
    } cases[] = {
        {unbound_url(), {}, "h2", http::HTTP_2_0},
        {unbound_url("dot.test"), {loopback}, "h2", http::HTTP_2_0},
        {h2_front.url("/dns-query"), {}, "h2", http::HTTP_2_0},
        {h1_front.url("/dns-query"), {}, "http/1.1", http::HTTP_1_1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::shared_ptr<DohUpstream> upstream = doh(c.address, c.known);
        ASSERT_NE(upstream, nullptr);
        ASSERT_NO_FATAL_FAILURE(expect_three_answers(upstream.get()));
        on_loop([&] {
            ASSERT_NE(upstream->connection(), nullptr);
            EXPECT_EQ(upstream->connection()->name(), c.name);
            EXPECT_EQ(upstream->request_template().version(), c.version);
            EXPECT_EQ(upstream->state(), DohUpstream::CONNECTED);
        });
    }

    // Two queries that differ only in id send the same request path; the URL's query is dropped.
    std::shared_ptr<DohUpstream> upstream =
        doh("https://user:p%40ss@127.0.0.1:" + std::to_string(h1_front.port()) + "/dns-query?ignored=1");
    ASSERT_NE(upstream, nullptr);
    ASSERT_TRUE(exchange(upstream.get(), "one.test.", 0x1111).has_value());
    ASSERT_TRUE(exchange(upstream.get(), "one.test.", 0x2222).has_value());
    ldns_pkt_ptr zero = make_query("one.test.", 0);
    uint8_t* wire = nullptr;
    size_t size = 0;
    ASSERT_EQ(ldns_pkt2wire(&wire, zero.get(), &size), LDNS_STATUS_OK);
    const std::string expected_path = "/dns-query?dns=" + utils::encode_base64(Uint8View{wire, size}, true);
    free(wire);
    const std::string expected_line =
        expected_path + " Basic " +
        utils::encode_base64(Uint8View{reinterpret_cast<const uint8_t*>("user:p@ss"), 9}, false) + "\n";
    const std::string log = h1_front.log();
    EXPECT_NE(log.find(expected_line + expected_line), std::string::npos) << log << "\nwanted " << expected_line;
    EXPECT_EQ(expected_path.find('='), expected_path.find("?dns=") + 4);  // unpadded

    // kdig as a cross-check of the servers.
    if (testsupport::have_program("kdig")) {
        for (uint16_t port : {https_port_, h2_front.port()}) {
            testsupport::Child kdig{{"kdig", "@127.0.0.1", "-p", std::to_string(port), "+https=/dns-query",
                                     "+https-get", "+tls-ca=" + (dir_.path() / "ca.pem").string(),
                                     "+tls-hostname=dot.test", "+short", "one.test", "A"}};
            EXPECT_EQ(kdig.wait(), 0) << kdig.err();
            EXPECT_NE(kdig.out().find("192.0.2.1"), std::string::npos) << kdig.out() << kdig.err();
        }
    }
}

TEST_F(DohUpstreamTest, FaultsOfTheServer) {
    make_factory(1500ms);
    DohFront front{dir_.path(), unbound_->port(), "h2,http/1.1", false};
    ASSERT_TRUE(front.ready()) << front.errors();
    struct Case {
        std::string path;
        DnsError code;
        std::string message;  // a part of the error text
        int cause;            // the cause's code, -1 for none
    } cases[] = {
        {"/status404", DE_UPSTREAM_EXCHANGE_ERROR, "Bad response status: 404", -1},
        {"/garbage/300", DE_UPSTREAM_EXCHANGE_ERROR, "Can't decode reply", DE_DECODE_ERROR},
        {"/garbage/70000", DE_UPSTREAM_EXCHANGE_ERROR, "Response body exceeds 65535 bytes", DE_DECODE_ERROR},
        {"/delay/4000", DE_TIMED_OUT, "Timed out", -1},
        {"/headonly", DE_TIMED_OUT, "Timed out", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::shared_ptr<DohUpstream> upstream = doh(front.url(c.path));
        ASSERT_NE(upstream, nullptr);
        Upstream::ExchangeResult reply = exchange(upstream.get());
        ASSERT_TRUE(reply.has_error());
        EXPECT_EQ(reply.error()->code(), c.code) << reply.error()->str();
        EXPECT_NE(reply.error()->str().find(c.message), std::string::npos) << reply.error()->str();
        EXPECT_EQ(cause_code(reply.error()), c.cause) << reply.error()->str();
        // The connection carries on: its stream was reset, not the session.
        on_loop([&] { EXPECT_EQ(upstream->state(), DohUpstream::CONNECTED); });
    }
}

TEST_F(DohUpstreamTest, ConnectionBeforeAndAfterItsSession) {
    std::shared_ptr<DohUpstream> upstream = doh(unbound_url());
    ASSERT_NE(upstream, nullptr);
    on_loop([&] {
        // Before its session a TLS connection calls itself "h?" and HTTP/2.
        Http1Or2Connection connection{upstream.get()};
        EXPECT_EQ(connection.name(), "h?");
        EXPECT_EQ(connection.version(), http::HTTP_2_0);
        Result<uint64_t, DnsError> none = connection.submit_request(upstream->request_template());
        ASSERT_TRUE(none.has_error());
        EXPECT_NE(none.error()->str().find("No HTTP client available"), std::string::npos);

        struct Case {
            std::optional<std::string> alpn;
            std::string name;
            uint32_t version;
            std::string error;
        } cases[] = {
            {std::nullopt, "http/1.1", http::HTTP_1_1, ""},
            {"http/1.1", "http/1.1", http::HTTP_1_1, ""},
            {"h2", "h2", http::HTTP_2_0, ""},
            {"dot", "h?", http::HTTP_2_0, "Unexpected ALPN: dot"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.alpn.value_or("(none)"));
            Http1Or2Connection made{upstream.get()};
            Error<DnsError> error = made.make_session(c.alpn);
            if (c.error.empty()) {
                EXPECT_EQ(error, nullptr) << error->str();
            } else {
                ASSERT_NE(error, nullptr);
                EXPECT_NE(error->str().find(c.error), std::string::npos) << error->str();
            }
            EXPECT_EQ(made.name(), c.name);
            EXPECT_EQ(made.version(), c.version);
            if (c.name == "http/1.1") {
                // HTTP/1.1 has no stream resets and nothing to flush.
                EXPECT_EQ(made.reset_stream(1), nullptr);
                EXPECT_EQ(made.flush(), nullptr);
            }
            if (error == nullptr) {
                // A connection with a session is not established again.
                Error<DnsError> again;
                coro::detach(made.establish("dot.test", SocketAddress{"127.0.0.1", https_port_}),
                             [&](Error<DnsError> e) { again = std::move(e); });
                ASSERT_NE(again, nullptr);
                EXPECT_NE(again->str().find("Unreachable"), std::string::npos) << again->str();
            }
        }
    });
}

TEST_F(DohUpstreamTest, SilentConnectionIsResetAsStale) {
    make_factory(1000ms);
    DohFront front{dir_.path(), unbound_->port(), "h2,http/1.1", false};
    ASSERT_TRUE(front.ready()) << front.errors();
    std::shared_ptr<DohUpstream> upstream = doh(front.url("/headonly"));
    ASSERT_NE(upstream, nullptr);
    Upstream::ExchangeResult reply = exchange(upstream.get());
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error()->code(), DE_TIMED_OUT);
    // The last exchange timed out: the stale-connection task stays armed and, with no
    // bytes arriving, resets the connection after twice the timeout.
    on_loop([&] {
        EXPECT_TRUE(upstream->read_timer().has_value());
        EXPECT_EQ(upstream->state(), DohUpstream::CONNECTED);
    });
    EXPECT_TRUE(
        testsupport::wait_until([&] { return on_loop([&] { return upstream->state() == DohUpstream::IDLE; }); }, 10s));
    on_loop([&] { EXPECT_FALSE(upstream->read_timer().has_value()); });

    // A successful exchange that leaves none under way disarms the task.
    std::shared_ptr<DohUpstream> fine = doh(front.url("/dns-query"));
    ASSERT_TRUE(exchange(fine.get()).has_value());
    on_loop([&] { EXPECT_FALSE(fine->read_timer().has_value()); });
}

TEST_F(DohUpstreamTest, ConnectFailuresAndShutdown) {
    make_factory(2000ms);
    // Nothing listens: every candidate fails with a socket error, the procedure retries and
    // gives up within the budget.
    const uint16_t closed = testsupport::free_port();
    std::shared_ptr<DohUpstream> refused = doh("https://127.0.0.1:" + std::to_string(closed) + "/dns-query");
    ASSERT_NE(refused, nullptr);
    auto next_connection_id = [&] { return on_loop([&] { return Http1Or2Connection{refused.get()}.id(); }); };
    const int32_t first = next_connection_id();
    Upstream::ExchangeResult reply = exchange(refused.get());
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error()->code(), DE_RETRY_CONNECTION) << reply.error()->str();
    // One TLS candidate per attempt (HTTP/3 is not allowed): the first and five retries.
    EXPECT_EQ(next_connection_id() - first - 1, 6);
    EXPECT_NE(reply.error()->str().find("None of the protocols have connected successfully"), std::string::npos);
    on_loop([&] { EXPECT_EQ(refused->state(), DohUpstream::IDLE); });

    // A certificate for another name: the secured socket's connect fails, so it counts as a
    // socket error too; the verifier's reason is in the text.
    std::shared_ptr<DohUpstream> wrong_name = doh(unbound_url("other.test"), {Ipv4Address{127, 0, 0, 1}});
    ASSERT_NE(wrong_name, nullptr);
    reply = exchange(wrong_name.get());
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error()->code(), DE_RETRY_CONNECTION) << reply.error()->str();
    EXPECT_NE(reply.error()->str().find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << reply.error()->str();

    // Destroying the upstream ends the exchange under way with "Shutting down".
    DohFront front{dir_.path(), unbound_->port(), "h2,http/1.1", false};
    ASSERT_TRUE(front.ready()) << front.errors();
    make_factory(20000ms);
    std::shared_ptr<DohUpstream> silent = doh(front.url("/silent"));
    ASSERT_NE(silent, nullptr);
    std::mutex mutex;
    std::optional<Upstream::ExchangeResult> ended;
    ldns_pkt_ptr query = make_query("one.test.", 7);
    on_loop([&] {
        coro::detach(exchange_task(silent.get(), make_query("one.test.", 7)), [&](Upstream::ExchangeResult result) {
            std::scoped_lock lock(mutex);
            ended = std::move(result);
        });
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return on_loop([&] { return silent->reply_waiters().size() == 1; }); }));
    on_loop([&] {
        upstreams_.clear();
        silent.reset();
    });
    ASSERT_TRUE(testsupport::wait_until([&] {
        std::scoped_lock lock(mutex);
        return ended.has_value();
    }));
    ASSERT_TRUE(ended->has_error());
    EXPECT_EQ(ended->error()->code(), DE_SHUTTING_DOWN);
}

// A hostile HTTP/2 server, one fault per row. A connection error ends the query in flight
// at once and the connection with it (nghttp2 only queues its GOAWAY: the socket stays
// open unless we close it); an oversized header list resets only its stream; the
// server's orderly GOAWAY lets the queries it took finish and the ones above its last
// stream id go again over a fresh connection. The next query succeeds, and memory stays
// bounded whatever the header block decodes to.
TEST_F(DohUpstreamTest, HostileHttp2Server) {
    // Well above a second, so that a fault that waits out the time limit cannot pass.
    make_factory(8000ms);
    constexpr auto kPrompt = 3s;
    struct Case {
        std::string fault;
        bool query_fails;      // the first query fails (else both sent together are answered)
        bool ends_connection;  // the first connection is closed by us, within kPrompt
    } cases[] = {
        {"rst-idle", true, true},       {"data-idle", true, true},     {"window-overflow", true, true},
        {"initial-window", true, true}, {"max-frame", true, true},     {"push-promise", true, true},
        {"hpack-bomb", true, false},    {"goaway-drain", false, true}, {"goaway-zero", false, true},
    };
    // A failed row ends only itself.
    auto row = [&](const Case& c) {
        http::test::HostileH2Server server{dir_.path(), "doh", c.fault};
        ASSERT_TRUE(server.ready());
        std::shared_ptr<DohUpstream> upstream =
            doh("https://127.0.0.1:" + std::to_string(server.port()) + "/dns-query");
        ASSERT_NE(upstream, nullptr);
        const size_t rss_before = http::test::resident_kib();
        const auto start = std::chrono::steady_clock::now();
        if (c.query_fails) {
            Upstream::ExchangeResult reply = exchange(upstream.get());
            ASSERT_TRUE(reply.has_error());
            EXPECT_EQ(reply.error()->code(), DE_UPSTREAM_EXCHANGE_ERROR) << reply.error()->str();
        } else {
            Outcome first = detach_exchange([&] { return exchange_task(upstream.get(), make_query("one.test.", 1)); });
            Outcome second = detach_exchange([&] { return exchange_task(upstream.get(), make_query("one.test.", 2)); });
            ASSERT_TRUE(wait_ended(first));
            ASSERT_TRUE(wait_ended(second));
            for (const Outcome& o : {first, second}) {
                ASSERT_TRUE(o->has_value());
                ASSERT_TRUE(o->value().has_value()) << o->value().error()->str();
                EXPECT_EQ(answers(o->value()->get()), std::vector<std::string>{"192.0.2.1"});
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
        if (c.ends_connection) {
            ASSERT_TRUE(server.wait_closed_after_fault(0)) << server.log();
            EXPECT_LT(*server.closed_after_fault(0), 3.0) << server.log();
        }
        // The next query is answered, over a fresh connection when the first one ended.
        Upstream::ExchangeResult next = exchange(upstream.get(), "one.test.", 3);
        ASSERT_TRUE(next.has_value()) << next.error()->str() << "\n" << server.log();
        EXPECT_EQ(answers(next->get()), std::vector<std::string>{"192.0.2.1"});
        EXPECT_EQ(server.events("conn", 1).empty(), !c.ends_connection) << server.log();
        // 400 MB of decoded fields never got here.
        EXPECT_LT(http::test::resident_kib(), rss_before + 32 * 1024);
        on_loop([&] { EXPECT_EQ(upstream->draining_count(), 0U); });
        drop(upstream);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        row(c);
    }
}

TEST_F(DohUpstreamTest, AnswersOverHttp3) {
    test::H3Front front{pki_, unbound_->port()};
    const std::string port = std::to_string(front.port());
    // "h3://" in any case forces HTTP/3, also with HTTP/3 disallowed.
    for (bool allowed : {false, true}) {
        make_factory(5000ms, allowed);
        std::shared_ptr<DohUpstream> upstream = doh("H3://127.0.0.1:" + port + "/dns-query");
        ASSERT_NE(upstream, nullptr);
        ASSERT_NO_FATAL_FAILURE(expect_three_answers(upstream.get()));
        on_loop([&] {
            ASSERT_NE(upstream->connection(), nullptr);
            EXPECT_EQ(upstream->connection()->name(), "h3");
            EXPECT_EQ(upstream->request_template().version(), http::HTTP_3_0);
        });
    }

    std::shared_ptr<DohUpstream> missing = doh("h3://127.0.0.1:" + port + "/status404");
    ASSERT_NE(missing, nullptr);
    Upstream::ExchangeResult reply = exchange(missing.get());
    ASSERT_TRUE(reply.has_error());
    EXPECT_NE(reply.error()->str().find("Bad response status: 404"), std::string::npos) << reply.error()->str();

    // "https://" with HTTP/3 allowed races an HTTP/3 and a TLS candidate; only HTTP/3
    // answers on this port, so it wins.
    std::shared_ptr<DohUpstream> raced = doh("https://127.0.0.1:" + port + "/dns-query");
    ASSERT_NE(raced, nullptr);
    reply = exchange(raced.get());
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    on_loop([&] { EXPECT_EQ(raced->connection()->name(), "h3"); });

    // A host name reaches the HTTP/3 candidate unresolved only through a proxy that takes
    // names; the candidate refuses it.
    on_loop([&] {
        Http3Connection connection{raced.get()};
        Error<DnsError> error;
        coro::detach(connection.establish("dot.test", NamePort{"dot.test", 443}),
                     [&](Error<DnsError> e) { error = std::move(e); });
        ASSERT_NE(error, nullptr);
        EXPECT_NE(error->str().find("Unsupported peer address: variant(dot.test:443)"), std::string::npos)
            << error->str();
    });
}

}  // namespace
}  // namespace hc::dns
