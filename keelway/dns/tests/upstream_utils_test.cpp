#include "keelway/dns/upstream/upstream_utils.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/doq_server.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

std::atomic<std::thread::id> g_body_thread;
std::atomic<bool> g_body_done{false};

coro::Task<Error<UpstreamUtilsError>> waiting_body(EventLoop& loop, UpstreamOptions options, Millis timeout,
                                                   bool ipv6_available, OnCertificateVerificationFn callback,
                                                   bool offline) {
    (void)callback;
    g_body_thread = std::this_thread::get_id();
    co_await test::sleep_for(loop, std::chrono::duration_cast<Micros>(timeout));
    g_body_done = true;
    co_return make_error(UUE_WRONG_ANSWER_COUNT,
                         options.address + (ipv6_available ? " v6" : " v4") + (offline ? " offline" : " online"));
}

TEST(UpstreamTest, BlocksOnAPrivateLoopAndReturnsTheBodysResult) {
    // A first call lets the runtime start whatever threads of its own it keeps (a
    // sanitizer's, for one); after that every call must leave the count as it found it.
    UpstreamOptions warm_up;
    (void)run_upstream_test(&waiting_body, warm_up, 1ms, true, {}, true);
    const size_t before = testsupport::thread_count();
    for (int i = 0; i < 2; ++i) {
        g_body_done = false;
        UpstreamOptions options;
        options.address = "tls://dns.example";
        Error<UpstreamUtilsError> error = run_upstream_test(&waiting_body, options, 200ms, i == 0, {}, i == 1);
        // The caller was blocked until the body ended, on another thread.
        EXPECT_TRUE(g_body_done.load());
        EXPECT_NE(g_body_thread.load(), std::this_thread::get_id());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), UUE_WRONG_ANSWER_COUNT);
        EXPECT_EQ(error->message(), i == 0 ? "tls://dns.example v6 online" : "tls://dns.example v4 offline");
        // A joined thread leaves /proc/self/task a moment after the join returns.
        EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::thread_count() == before; }))
            << testsupport::thread_count() << " threads, " << before << " before";
    }
}

// The dnspython server of the test support in one of its modes; it logs every query.
class CountingServer {
public:
    explicit CountingServer(const std::string& mode) : port_(test::free_dns_port()) {
        const auto script = testsupport::source_dir() / "keelway/dns/tests/support/dnspython_server.py";
        child_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"/usr/bin/python3", script.string(), std::to_string(port_), mode});
        ready_ = testsupport::wait_until([&] { return child_->out().find("ready") != std::string::npos; });
    }
    bool ready() const { return ready_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The logged queries: kind ("U" or "T"), id and name.
    struct Query {
        char kind;
        uint16_t id;
        std::string name;
    };
    std::vector<Query> queries() const {
        std::vector<Query> out;
        std::istringstream lines{child_->out()};
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields{line};
            Query q{};
            unsigned id = 0;
            if (fields >> q.kind >> id >> q.name) {
                q.id = static_cast<uint16_t>(id);
                out.push_back(q);
            }
        }
        return out;
    }

private:
    uint16_t port_;
    bool ready_ = false;
    std::unique_ptr<testsupport::Child> child_;
};

UpstreamOptions options_for(const std::string& address) {
    UpstreamOptions options;
    options.address = address;
    return options;
}

// Every chain the test returns carries the operation's error as its cause.
template <typename Cause>
Error<Cause> cause_of(const Error<UpstreamUtilsError>& error) {
    return error == nullptr ? nullptr : std::dynamic_pointer_cast<const ErrorImpl<Cause>>(error->cause());
}

class HealthTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::have_program("/usr/bin/python3")) {
            GTEST_SKIP() << "needs python3";
        }
    }
};

TEST_F(HealthTest, OfflineCreatesTheUpstreamAndSendsNothing) {
    CountingServer server{"answer"};
    ASSERT_TRUE(server.ready());
    for (const std::string& address : {server.address(), "udp://" + server.address(), "tcp://" + server.address(),
                                       "tls://" + server.address(), std::string{"system://"}}) {
        SCOPED_TRACE(address);
        Error<UpstreamUtilsError> error = test_upstream(options_for(address), 0ms, true, {}, true);
        EXPECT_EQ(error, nullptr) << error->str();
    }
    // An online test afterwards is seen, so the offline ones above really sent nothing.
    EXPECT_EQ(test_upstream(options_for(server.address()), 2000ms, true, {}, false), nullptr);
    ASSERT_TRUE(testsupport::wait_until([&] { return !server.queries().empty(); }));
    EXPECT_EQ(server.queries().size(), 1U);
}

TEST_F(HealthTest, RejectedAddressesAreFactoryErrorsInBothModes) {
    struct Case {
        UpstreamOptions options;
        UpstreamFactory::UpstreamCreateError cause;
    };
    UpstreamOptions bad_pin = options_for("tls://127.0.0.1");
    bad_pin.fingerprints = {"not base64!"};
    UpstreamOptions no_bootstrap = options_for("tls://dns.example");
    const Case cases[] = {
        {options_for("sdns://AAAA"), UpstreamFactory::UCE_INVALID_STAMP},
        {bad_pin, UpstreamFactory::UCE_INVALID_FINGERPRINT},
        {no_bootstrap, UpstreamFactory::UCE_INIT_FAILED},
        {options_for("tcp://[::1"), UpstreamFactory::UCE_INIT_FAILED},
    };
    for (const Case& c : cases) {
        for (bool offline : {true, false}) {
            SCOPED_TRACE(c.options.address + (offline ? " offline" : " online"));
            Error<UpstreamUtilsError> error = test_upstream(c.options, 500ms, true, {}, offline);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code(), UUE_FACTORY_ERROR);
            auto cause = cause_of<UpstreamFactory::UpstreamCreateError>(error);
            ASSERT_NE(cause, nullptr) << error->str();
            EXPECT_EQ(cause->code(), c.cause) << error->str();
            EXPECT_NE(error->str().find(std::string{code_text(c.cause)}), std::string::npos) << error->str();
        }
    }
}

TEST_F(HealthTest, RepliesWithoutAnswersAndSilentServersFail) {
    for (const char* mode : {"nxdomain", "nodata"}) {
        SCOPED_TRACE(mode);
        CountingServer server{mode};
        ASSERT_TRUE(server.ready());
        Error<UpstreamUtilsError> error = test_upstream(options_for(server.address()), 2000ms, true, {}, false);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), UUE_WRONG_ANSWER_COUNT);
        EXPECT_EQ(error->message(), "");
        EXPECT_EQ(error->short_str(), "DNS upstream returned reply with wrong number of answers");
    }
    CountingServer silent{"silent"};
    ASSERT_TRUE(silent.ready());
    Error<UpstreamUtilsError> error = test_upstream(options_for(silent.address()), 300ms, true, {}, false);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), UUE_EXCHANGE_ERROR);
    auto cause = cause_of<DnsError>(error);
    ASSERT_NE(cause, nullptr) << error->str();
    EXPECT_EQ(cause->code(), DE_TIMED_OUT) << error->str();
    EXPECT_NE(error->short_str().find("Upstream exchange error. Timed out"), std::string::npos) << error->str();
}

TEST_F(HealthTest, TheWellKnownNameOverPlainTlsAndQuic) {
    hc::dns::test::TestPki pki;
    testsupport::TempDir dir;
    pki.write(dir.path());
    test::Unbound unbound{{{"ipv4only.arpa", "192.0.0.170"}},
                          test::UnboundTls{dir.path() / "key.pem", dir.path() / "cert.pem"}};
    ASSERT_TRUE(unbound.ready()) << unbound.log();
    // First, before a session of this server is cached: the system's anchors do not know
    // the test root.
    Error<UpstreamUtilsError> refused =
        test_upstream(options_for("tls://" + unbound.tls_address().str()), 3000ms, true, {}, false);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code(), UUE_EXCHANGE_ERROR) << refused->str();

    std::atomic<int> verified{0};
    OnCertificateVerificationFn accept = [&](const CertificateVerificationEvent& event) -> std::optional<std::string> {
        ++verified;
        if (event.certificate.empty()) {
            return "no certificate";
        }
        return std::nullopt;
    };
    bssl::UniquePtr<STACK_OF(X509)> chain{sk_X509_new_null()};
    X509_up_ref(pki.inter.cert.get());
    sk_X509_push(chain.get(), pki.inter.cert.get());
    test::DoqServer doq{
        {.backend_port = unbound.port(), .cert = pki.leaf.cert.get(), .chain = chain.get(), .key = pki.leaf.key.get()}};
    const std::string addresses[] = {unbound.address().str(), "udp://" + unbound.address().str(),
                                     "tcp://" + unbound.address().str(), "tls://" + unbound.tls_address().str(),
                                     "quic://127.0.0.1:" + std::to_string(doq.port())};
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        Error<UpstreamUtilsError> error = test_upstream(options_for(address), 3000ms, true, accept, false);
        EXPECT_EQ(error, nullptr) << error->str();
    }
    EXPECT_GE(verified.load(), 1);
}

TEST_F(HealthTest, QueriesAskForTheWellKnownNameWithConsecutiveIds) {
    CountingServer server{"answer"};
    ASSERT_TRUE(server.ready());
    const uint16_t first = peek_upstream_test_query_id();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(test_upstream(options_for(server.address()), 2000ms, true, {}, false), nullptr);
        EXPECT_EQ(peek_upstream_test_query_id(), static_cast<uint16_t>(first + i));
    }
    // Offline and failed creations send nothing and take no id.
    EXPECT_EQ(test_upstream(options_for(server.address()), 0ms, true, {}, true), nullptr);
    EXPECT_NE(test_upstream(options_for("sdns://AAAA"), 0ms, true, {}, false), nullptr);
    EXPECT_EQ(peek_upstream_test_query_id(), static_cast<uint16_t>(first + 3));
    ASSERT_TRUE(testsupport::wait_until([&] { return server.queries().size() == 3; }));
    for (const CountingServer::Query& q : server.queries()) {
        EXPECT_EQ(q.kind, 'U');
        EXPECT_EQ(q.name, "ipv4only.arpa.");
    }
}

TEST_F(HealthTest, TwoTestsAtOnceOnTwoThreads) {
    CountingServer server{"answer"};
    ASSERT_TRUE(server.ready());
    constexpr int kRounds = 5;
    std::atomic<int> passed{0};
    auto worker = [&] {
        for (int i = 0; i < kRounds; ++i) {
            if (test_upstream(options_for(server.address()), 2000ms, true, {}, false) == nullptr) {
                ++passed;
            }
        }
    };
    const uint16_t first = peek_upstream_test_query_id();
    std::thread a{worker};
    std::thread b{worker};
    a.join();
    b.join();
    EXPECT_EQ(passed.load(), 2 * kRounds);
    // Every test took its own id from the shared counter.
    EXPECT_EQ(peek_upstream_test_query_id(), static_cast<uint16_t>(first + 2 * kRounds));
    EXPECT_TRUE(testsupport::wait_until([&] { return server.queries().size() == 2 * kRounds; }));
}

TEST(UpstreamErrors, Texts) {
    EXPECT_EQ(code_text(UUE_EXCHANGE_ERROR), "Upstream exchange error");
    EXPECT_EQ(code_text(UUE_WRONG_ANSWER_COUNT), "DNS upstream returned reply with wrong number of answers");
}

}  // namespace
}  // namespace hc::dns
