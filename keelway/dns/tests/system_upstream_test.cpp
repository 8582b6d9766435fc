/*
 * Tests the system upstream and the resolver layer beneath it from three sides: against a real
 * dnsmasq or a mute socket, against a scripted layer, and by reading hand-made replies without any
 * network. Upstreams are made on the event loop's thread, while the test's own thread waits for
 * the result of each exchange. The scripted tests share one global pointer, set on the loop before
 * the upstream is made. Batches are played back through an eventfd, and counters in the script
 * show afterwards how far the resolver read and whether it released its query.
 */
#include "keelway/dns/upstream/system_upstream.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/tests/support/dns_queries.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::make_query;

// ldns ends the text of a record with a newline, which is removed so that the result can be
// compared with a plain literal. The fields stay separated by tabs.
std::string rr_text(const ldns_rr* rr) {
    UniquePtr<char, &free> text{ldns_rr2str(rr)};
    std::string out{text.get()};
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Gives the records in packet order. A null list counts as an empty section.
std::vector<std::string> section(const ldns_rr_list* list) {
    std::vector<std::string> out;
    for (size_t i = 0; list != nullptr && i < ldns_rr_list_rr_count(list); ++i) {
        out.push_back(rr_text(ldns_rr_list_rr(list, i)));
    }
    return out;
}

// A UDP socket on loopback that reads and never answers.
coro::Task<Upstream::ExchangeResult> exchange_task(Upstream* upstream, const ldns_pkt* query) {
    // The task only borrows its arguments. The query in particular has to stay alive until the
    // exchange has ended.
    co_return co_await upstream->exchange(query, nullptr);
}

// The socket is bound but nothing takes datagrams out of it. A query therefore meets neither an
// answer nor a "port unreachable" error, and only a timeout or a shutdown can end it.
class SilentServer {
public:
    SilentServer() : port_(test::free_dns_port()) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        SocketAddress address{"127.0.0.1", port_};
        EXPECT_EQ(::bind(fd_, address.c_sockaddr(), address.c_socklen()), 0);
    }
    ~SilentServer() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    int fd_ = -1;
};

class SystemUpstreamTest : public test::LoopTest {
protected:
    void SetUp() override {
        // The base class goes first, since it provides the loop that the rest of the fixture works
        // with. TearDown also runs after a skip and then finds an empty list.
        LoopTest::SetUp();
        if (!testsupport::have_program("/usr/sbin/dnsmasq")) {
            GTEST_SKIP() << "needs dnsmasq";
        }
    }
    void TearDown() override {
        // The upstreams have to go on the loop's thread, so this comes before the base class's
        // TearDown, while the loop can still run the task.
        on_loop([this] { upstreams_.clear(); });
        LoopTest::TearDown();
    }

    // An upstream that reads `resolver_file_text` and asks the nameservers on `port`.
    std::shared_ptr<SystemUpstream> make(const std::string& resolver_file_text, uint16_t port, Millis timeout = 5000ms,
                                         const std::string& address = "system://") {
        // The number of upstreams made so far goes into the file name, so a second upstream in the
        // same test gets resolv1.conf and leaves resolv0.conf as it was.
        const auto path = dir_.path() / ("resolv" + std::to_string(upstreams_.size()) + ".conf");
        testsupport::write_file(path, resolver_file_text);
        return on_loop([&] {
            config_.emplace(UpstreamFactoryConfig{.loop = loop(), .timeout = timeout});
            UpstreamOptions options;
            options.address = address;
            // Built directly and not by the factory, because the settings have to name the test's
            // own resolver file and port.
            auto upstream = std::make_shared<SystemUpstream>(
                options, *config_, sysres::SrSettings{.resolver_file = path.string(), .port = port});
            Error<Upstream::InitError> error = upstream->init();
            EXPECT_EQ(error, nullptr) << error->str();
            // The fixture keeps a reference of its own. The one returned to the test body ends
            // with that body, so the last one is normally dropped in TearDown, on the loop.
            upstreams_.push_back(upstream);
            return upstream;
        });
    }

    Upstream::ExchangeResult exchange(const std::shared_ptr<Upstream>& upstream, const ldns_pkt* query) {
        // Blocks the test's thread until the exchange has finished, so a temporary query passed by
        // the caller lives long enough.
        return run(exchange_task(upstream.get(), query));
    }

    EventLoop& loop() { return *loop_; }

    testsupport::TempDir dir_{"kw-system-upstream"};
    // Kept in the fixture so that it outlives make(). Each call to make() fills it anew.
    std::optional<UpstreamFactoryConfig> config_;
    std::vector<UpstreamPtr> upstreams_;
};

TEST_F(SystemUpstreamTest, AnswersComeInOrderWithTheReplyFlags) {
    // two.test has two addresses, for the reply with several records, and alias.test points to
    // one.test, for the reply with a chain.
    test::Dnsmasq dnsmasq{{{"one.test", "192.0.2.1"}, {"two.test", "192.0.2.2"}, {"two.test", "192.0.2.3"}},
                          test::DnsmasqArgs{{"--cname=alias.test,one.test", "--local=/test/"}}};
    ASSERT_TRUE(dnsmasq.ready()) << dnsmasq.log();
    auto upstream = make("options timeout:1 attempts:1\nnameserver 127.0.0.1\n", dnsmasq.port());

    struct Case {
        std::string name;
        std::vector<std::string> answers;
    };
    // The alias must come before the address it leads to. The comparison is on whole record texts,
    // so owner, TTL, class and type count as well as the data.
    const Case cases[] = {
        {"one.test.", {"one.test.\t0\tIN\tA\t192.0.2.1"}},
        {"alias.test.", {"alias.test.\t0\tIN\tCNAME\tone.test.", "one.test.\t0\tIN\tA\t192.0.2.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ldns_pkt_ptr query = make_query(c.name, LDNS_RR_TYPE_A, 0x4242);
        // CD and AD are set in the query to show that the reply does not simply repeat them: both
        // are expected clear below, while the id and the question are repeated.
        ldns_pkt_set_cd(query.get(), true);
        ldns_pkt_set_ad(query.get(), true);
        Upstream::ExchangeResult reply = exchange(upstream, query.get());
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        const ldns_pkt* r = reply->get();
        EXPECT_EQ(ldns_pkt_id(r), 0x4242);
        EXPECT_TRUE(ldns_pkt_qr(r));
        EXPECT_FALSE(ldns_pkt_aa(r));
        EXPECT_TRUE(ldns_pkt_rd(r));
        EXPECT_TRUE(ldns_pkt_ra(r));
        EXPECT_FALSE(ldns_pkt_ad(r));
        EXPECT_FALSE(ldns_pkt_cd(r));
        EXPECT_EQ(ldns_pkt_get_rcode(r), LDNS_RCODE_NOERROR);
        EXPECT_EQ(section(ldns_pkt_question(r)), section(ldns_pkt_question(query.get())));
        // dnsmasq gives its host records TTL 0.
        EXPECT_EQ(section(ldns_pkt_answer(r)), c.answers);
        EXPECT_EQ(ldns_pkt_ancount(r), c.answers.size());
        EXPECT_EQ(ldns_pkt_nscount(r), 0);
    }
    ldns_pkt_ptr both = make_query("two.test.", LDNS_RR_TYPE_A, 1);
    Upstream::ExchangeResult reply = exchange(upstream, both.get());
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    // Only the number of addresses is checked, so the order in which dnsmasq lists them does not
    // matter.
    EXPECT_EQ(ldns_pkt_ancount(reply->get()), 2);

    // Nothing listens on the first nameserver: the next one in the file answers.
    auto second_server =
        make("options timeout:1 attempts:1\nnameserver 127.0.0.2\nnameserver 127.0.0.1\n", dnsmasq.port());
    // The temporary query lives until the end of this whole expression, and exchange() returns
    // only when the reply is there.
    Upstream::ExchangeResult second = exchange(second_server, make_query("one.test.", LDNS_RR_TYPE_A, 2).get());
    ASSERT_TRUE(second.has_value()) << second.error()->str();
    EXPECT_EQ(section(ldns_pkt_answer(second->get())), cases[0].answers);
}

TEST_F(SystemUpstreamTest, NegativeRepliesCarryTheMadeUpSoa) {
    test::Dnsmasq dnsmasq{{{"one.test", "192.0.2.1"}}, test::DnsmasqArgs{{"--local=/test/"}}};
    ASSERT_TRUE(dnsmasq.ready()) << dnsmasq.log();
    auto upstream = make("nameserver 127.0.0.1\n", dnsmasq.port());
    struct Case {
        std::string name;
        ldns_rr_type type;
        ldns_pkt_rcode rcode;
    };
    // These are the two kinds of negative reply. nosuch.test does not exist and gives NXDOMAIN,
    // whereas one.test exists with an IPv4 address only, so an AAAA question gives NOERROR without
    // answers. Both need an SOA in the authority section.
    for (const Case& c : {Case{"nosuch.test.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN},
                          Case{"one.test.", LDNS_RR_TYPE_AAAA, LDNS_RCODE_NOERROR}}) {
        SCOPED_TRACE(c.name);
        // The serial is the time at which the reply was made, so it must lie between two clock
        // readings around the exchange.
        const auto before = static_cast<uint32_t>(std::time(nullptr));
        Upstream::ExchangeResult reply = exchange(upstream, make_query(c.name, c.type, 9).get());
        const auto after = static_cast<uint32_t>(std::time(nullptr));
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        const ldns_pkt* r = reply->get();
        EXPECT_EQ(ldns_pkt_get_rcode(r), c.rcode);
        EXPECT_EQ(ldns_pkt_ancount(r), 0);
        ASSERT_EQ(ldns_pkt_nscount(r), 1);
        const ldns_rr* soa = ldns_rr_list_rr(ldns_pkt_authority(r), 0);
        EXPECT_EQ(ldns_rr_get_type(soa), LDNS_RR_TYPE_SOA);
        EXPECT_EQ(ldns_rr_ttl(soa), 300U);
        // The text of a record begins with its owner, so comparing the first characters checks
        // that the SOA belongs to the name that was asked.
        EXPECT_EQ(rr_text(soa).substr(0, c.name.size()), c.name);
        ASSERT_EQ(ldns_rr_rd_count(soa), 7U);
        UniquePtr<char, &free> mname{ldns_rdf2str(ldns_rr_rdf(soa, 0))};
        UniquePtr<char, &free> rname{ldns_rdf2str(ldns_rr_rdf(soa, 1))};
        EXPECT_STREQ(mname.get(), "placeholder.invalid.");
        EXPECT_STREQ(rname.get(), "hostmaster.");
        const uint32_t serial = ldns_rdf2native_int32(ldns_rr_rdf(soa, 2));
        EXPECT_GE(serial, before);
        EXPECT_LE(serial, after);
        // Refresh, retry, expire and minimum, which follow the serial from rdata field 3 on.
        const uint32_t timers[] = {1800, 900, 604800, 86400};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(ldns_rdf2native_int32(ldns_rr_rdf(soa, i + 3)), timers[i]);
        }
    }
}

TEST_F(SystemUpstreamTest, SilentServersTimeOut) {
    SilentServer silent;
    struct Case {
        const char* file;
        Millis timeout;  // the upstream's; the file's options bound the layer
    };
    // Each row lets a different limit strike first. In the first the upstream's 300 ms end the
    // query long before the file's 30 seconds, and in the second the single attempt of one second
    // ends it before the upstream's 20 seconds. The caller sees the same error in both.
    for (const Case& c : {Case{"options timeout:30\nnameserver 127.0.0.1\n", 300ms},
                          Case{"options timeout:1 attempts:1\nnameserver 127.0.0.1\n", 20000ms}}) {
        SCOPED_TRACE(c.file);
        auto upstream = make(c.file, silent.port(), c.timeout);
        Upstream::ExchangeResult reply = exchange(upstream, make_query("one.test.", LDNS_RR_TYPE_A, 3).get());
        ASSERT_TRUE(reply.has_error());
        EXPECT_EQ(reply.error()->code(), DE_TIMED_OUT);
        EXPECT_EQ(reply.error()->message(), "Timed out");
    }
}

TEST_F(SystemUpstreamTest, InterfaceNamesAndQueriesWithoutQuestion) {
    struct Case {
        std::string address;
        std::string interface;
        std::string error;  // empty: init succeeds
    };
    const Case cases[] = {
        {"system://", "", ""},
        {"system://lo", "lo", ""},
        {"system://nosuch0", "nosuch0", "Invalid interface name: nosuch0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        UpstreamOptions options;
        options.address = c.address;
        auto result = on_loop([&] {
            UpstreamFactory factory{UpstreamFactoryConfig{.loop = loop()}};
            return factory.create_upstream(options);
        });
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error()->str();
            auto system = std::dynamic_pointer_cast<SystemUpstream>(result.value());
            ASSERT_NE(system, nullptr);
            EXPECT_EQ(system->interface_name(), c.interface);
            on_loop([&] { result.value().reset(); });
        } else {
            ASSERT_TRUE(result.has_error());
            // The factory reports its own code and wraps the text from init(), so the interface
            // message is searched for inside a longer one.
            EXPECT_EQ(result.error()->code(), UpstreamFactory::UCE_INIT_FAILED);
            EXPECT_NE(result.error()->str().find("Passed server address is not valid: " + c.error), std::string::npos)
                << result.error()->str();
        }
    }
    auto upstream = make("nameserver 127.0.0.1\n", 53);
    // A new packet has no question, so there is no name to look up. The exchange ends with an
    // error before any server matters, which is why port 53 can be given here without a server
    // behind it.
    ldns_pkt_ptr empty{ldns_pkt_new()};
    Upstream::ExchangeResult reply = exchange(upstream, empty.get());
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error()->code(), DE_INTERNAL_ERROR);
    EXPECT_EQ(reply.error()->message(), "Failed to get domain name from question");
}

TEST_F(SystemUpstreamTest, DestroyingTheUpstreamEndsPendingQueries) {
    SilentServer silent;
    // Both limits are far above the 10 seconds that the futures are given below, so a query that
    // ends in time was ended by the destruction and not by a timeout.
    auto upstream = make("options timeout:30\nnameserver 127.0.0.1\n", silent.port(), 60000ms);
    // Counted after the upstream exists, so that the difference below consists of the threads of
    // the pending queries alone.
    const size_t before = testsupport::thread_count();
    ldns_pkt_ptr query = make_query("one.test.", LDNS_RR_TYPE_A, 4);
    std::vector<std::future<Upstream::ExchangeResult>> pending;
    for (int i = 0; i < 3; ++i) {
        pending.push_back(coro::to_future(loop(), exchange_task(upstream.get(), query.get())));
    }
    // Each pending exchange occupies one thread. Waiting until all three are there makes sure that
    // the destruction meets running queries and not some that have yet to start.
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::thread_count() == before + 3; }));
    // The fixture and the test each hold a reference. Both must go for the upstream to be
    // destroyed, and that has to happen on the loop's thread.
    on_loop([&] {
        upstreams_.clear();
        upstream.reset();
    });
    // Every waiting caller must get an error. A future that never becomes ready would mean a
    // coroutine left suspended for good.
    for (auto& f : pending) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        Upstream::ExchangeResult reply = f.get();
        ASSERT_TRUE(reply.has_error());
        EXPECT_EQ(reply.error()->code(), DE_INTERNAL_ERROR);
        EXPECT_EQ(reply.error()->message(), "Shutting down");
    }
    // Once the futures are ready the query threads must be gone too, so none of them can touch the
    // destroyed upstream.
    EXPECT_EQ(testsupport::thread_count(), before);
}

// A layer that replays a script: one batch of reply callbacks per readable turn of its
// descriptor, the next batch only when the resolver polls again.
struct ScriptedReply {
    uint32_t flags = 0;
    // With any other value the callback gets a null name and no data, so the remaining fields need
    // not be filled in.
    int32_t error = sysres::SR_NO_ERROR;
    std::string name;
    ldns_rr_type type = LDNS_RR_TYPE_A;
    std::string data;  // presentation form of the one field; "bad" gives 3 bytes of junk
};
using Batch = std::vector<ScriptedReply>;

// The state of one running query. Its address, cast to SrRef, is the handle that the resolver
// holds. It is created when the query starts and deleted in scripted_free.
struct ScriptedQuery {
    int fd = -1;
    std::vector<Batch> batches;
    // Index of the batch for the next turn. Once it equals the number of batches the script is
    // used up.
    size_t next = 0;
    sysres::SrReplyFn callback = nullptr;
    void* context = nullptr;
    // These two flags delay a release that the resolver asks for from within the callback. Freeing
    // the query at once would destroy the batch that is still being walked through.
    bool delivering = false;
    bool deallocate_requested = false;
};

// Holds what to play and what was observed. The test reads the counters after the upstream is
// gone.
struct Script {
    std::vector<Batch> batches;
    uint32_t flags_seen = 0;
    uint16_t class_seen = 0;
    // Counts the turns that had a batch, including an empty one, and not the single replies.
    size_t delivered = 0;
    int deallocated = 0;
};
Script* g_script = nullptr;  // touched on the loop thread only

Uint8Vector field_wire(const ScriptedReply& reply) {
    if (reply.data == "bad") {
        // An A record has four bytes of data, so three bytes cannot be turned into one.
        return {1, 2, 3};
    }
    ldns_rdf* rdf = nullptr;
    // Types other than A are taken to hold a single domain name, which suits the CNAME rows. A
    // type with another layout would need its own branch.
    if (reply.type == LDNS_RR_TYPE_A) {
        EXPECT_EQ(ldns_str2rdf_a(&rdf, reply.data.c_str()), LDNS_STATUS_OK);
    } else {
        EXPECT_EQ(ldns_str2rdf_dname(&rdf, reply.data.c_str()), LDNS_STATUS_OK);
    }
    // The bytes are copied out before the ldns field is freed.
    Uint8Vector out{ldns_rdf_data(rdf), ldns_rdf_data(rdf) + ldns_rdf_size(rdf)};
    ldns_rdf_deep_free(rdf);
    return out;
}

void scripted_free(ScriptedQuery* q) {
    ::close(q->fd);
    delete q;
    // Counted in the shared script, since the query itself no longer exists. A correct resolver
    // gets here once per query.
    ++g_script->deallocated;
}

// The functions stand in the order in which a query uses them: start it, give its descriptor,
// process one readable turn, release it.
const sysres::SrLayer kScriptedLayer{
    [](sysres::SrRef* ref, uint32_t flags, uint32_t, const char*, uint16_t, uint16_t rrclass,
       sysres::SrReplyFn callback, void* context, const sysres::SrSettings&) -> int32_t {
        g_script->flags_seen = flags;
        g_script->class_seen = rrclass;
        // The eventfd starts at 1 and so is readable at once. The first batch is then delivered in
        // a later turn of the loop and never from within the start function. The batches are
        // copied, so each query walks through its own.
        auto* q = new ScriptedQuery{.fd = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK),
                                    .batches = g_script->batches,
                                    .callback = callback,
                                    .context = context};
        *ref = reinterpret_cast<sysres::SrRef>(q);
        return sysres::SR_NO_ERROR;
    },
    [](sysres::SrRef ref) { return reinterpret_cast<ScriptedQuery*>(ref)->fd; },
    [](sysres::SrRef ref) -> int32_t {
        auto* q = reinterpret_cast<ScriptedQuery*>(ref);
        // Reading sets the counter back to zero, which keeps the descriptor quiet until the next
        // batch is announced. It is non-blocking, so an extra call does not hang.
        uint64_t count = 0;
        (void)!::read(q->fd, &count, sizeof(count));
        // Nothing is left to play: no callback runs and the turn is not counted.
        if (q->next >= q->batches.size()) {
            return sysres::SR_NO_ERROR;
        }
        ++g_script->delivered;
        q->delivering = true;
        // The index moves on before the first callback, so it is already right when the code after
        // the loop compares it with the number of batches.
        for (const ScriptedReply& r : q->batches[q->next++]) {
            // The resolver may release the query as soon as it has what it wants. The remaining
            // replies of the batch must then not reach it.
            if (q->deallocate_requested) {
                break;
            }
            // The bytes live in this local vector and are valid only during the callback.
            Uint8Vector wire = r.error == sysres::SR_NO_ERROR ? field_wire(r) : Uint8Vector{};
            q->callback(ref, r.flags, 0, r.error, r.error == sysres::SR_NO_ERROR ? r.name.c_str() : nullptr,
                        static_cast<uint16_t>(r.type), LDNS_RR_CLASS_IN, static_cast<uint16_t>(wire.size()),
                        wire.data(), 60, q->context);
        }
        q->delivering = false;
        // A release requested during delivery is carried out here, when nothing uses the batch any
        // more. `q` is gone afterwards, so the function must return at once.
        if (q->deallocate_requested) {
            scripted_free(q);
            return sysres::SR_NO_ERROR;
        }
        // The descriptor becomes readable again only if another batch is waiting. After the last
        // one it stays silent, and a resolver that still expects data runs into its timeout.
        if (q->next < q->batches.size()) {
            uint64_t one = 1;
            (void)!::write(q->fd, &one, sizeof(one));
        }
        return sysres::SR_NO_ERROR;
    },
    [](sysres::SrRef ref) {
        auto* q = reinterpret_cast<ScriptedQuery*>(ref);
        // Inside a callback the release is only noted, and the processing function completes it.
        // At any other time it takes effect immediately.
        if (q->delivering) {
            q->deallocate_requested = true;
        } else {
            scripted_free(q);
        }
    },
};

class ScriptedLayerTest : public test::LoopTest {};

TEST_F(ScriptedLayerTest, CacheFlagsMoreComingAndErrors) {
    constexpr uint32_t kMore = sysres::SR_FLAG_MORE_COMING;
    constexpr uint32_t kCache = sysres::SR_FLAG_ANSWERED_FROM_CACHE;
    const ScriptedReply alias{kCache, 0, "alias.test.", LDNS_RR_TYPE_CNAME, "one.test."};
    const ScriptedReply a1{kCache, 0, "one.test.", LDNS_RR_TYPE_A, "192.0.2.1"};
    struct Case {
        const char* what;
        std::vector<Batch> batches;
        size_t delivered;                  // batches the resolver waited for
        std::vector<std::string> answers;  // record data in order
        std::optional<ldns_pkt_rcode> rcode;
        std::string error;  // "Code: message" when the exchange fails
    };
    // The rows fix when the resolver stops listening. A cached alias does not answer an A
    // question, so it waits for the next batch, and of three batches it takes two. The same alias
    // from outside the cache is final and ends after one. While "more coming" is set it keeps
    // collecting, within one turn or across two. A batch without replies decides nothing, so that
    // row ends by timeout.
    const Case cases[] = {
        {"alias from the cache waits for the address",
         {{alias}, {a1}, {a1}},
         2,
         {"one.test.", "192.0.2.1"},
         LDNS_RCODE_NOERROR,
         ""},
        {"asked type from the cache ends at once", {{a1}, {a1}}, 1, {"192.0.2.1"}, LDNS_RCODE_NOERROR, ""},
        {"a final reply outside the cache ends",
         {{{0, 0, "alias.test.", LDNS_RR_TYPE_CNAME, "one.test."}}, {a1}},
         1,
         {"one.test."},
         LDNS_RCODE_NOERROR,
         ""},
        {"more coming in one turn",
         {{{kMore, 0, "one.test.", LDNS_RR_TYPE_A, "192.0.2.1"},
           {kMore, 0, "one.test.", LDNS_RR_TYPE_A, "192.0.2.2"},
           {0, 0, "one.test.", LDNS_RR_TYPE_A, "192.0.2.3"}}},
         1,
         {"192.0.2.1", "192.0.2.2", "192.0.2.3"},
         LDNS_RCODE_NOERROR,
         ""},
        {"more coming over two turns",
         {{{kMore, 0, "one.test.", LDNS_RR_TYPE_A, "192.0.2.1"}}, {{0, 0, "one.test.", LDNS_RR_TYPE_A, "192.0.2.2"}}},
         2,
         {"192.0.2.1", "192.0.2.2"},
         LDNS_RCODE_NOERROR,
         ""},
        {"no such name", {{{0, sysres::SR_ERR_NO_SUCH_NAME}}}, 1, {}, LDNS_RCODE_NXDOMAIN, ""},
        {"no such record", {{{0, sysres::SR_ERR_NO_SUCH_RECORD}}}, 1, {}, LDNS_RCODE_NOERROR, ""},
        {"service time-out", {{{0, sysres::SR_ERR_TIMEOUT}}}, 1, {}, std::nullopt, "Timed out: Timed out"},
        {"other errors", {{{0, -65537}}}, 1, {}, std::nullopt, "Internal error: Other errors from system resolver"},
        {"record data ldns refuses, more announced",
         {{{kMore, 0, "one.test.", LDNS_RR_TYPE_A, "bad"}, {0, 0, "one.test.", LDNS_RR_TYPE_A, "192.0.2.1"}}},
         1,
         {},
         std::nullopt,
         "Internal error: LDNS error"},
        {"an empty final turn", {{}, {}}, 2, {}, std::nullopt, "Timed out: Timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script lives on this iteration's stack and g_script points to it. The upstream
        // therefore has to be gone before the iteration ends, since releasing a query writes to
        // the script.
        Script script{.batches = c.batches};
        on_loop([&] {
            g_script = &script;
            return 0;
        });
        // The short limit is what ends the row whose batches bring no reply. The other rows finish
        // by themselves.
        UpstreamFactoryConfig config{.loop = *loop_, .timeout = 300ms};
        UpstreamOptions options;
        options.address = "system://";
        auto upstream = on_loop([&] {
            // The scripted layer takes the place of the real one, so no resolver file, server or
            // socket is involved.
            auto made = std::make_shared<SystemUpstream>(options, config, sysres::SrSettings{.layer = &kScriptedLayer});
            EXPECT_EQ(made->init(), nullptr);
            return made;
        });
        ldns_pkt_ptr query = make_query("alias.test.", LDNS_RR_TYPE_A, 5);
        Upstream::ExchangeResult reply = run(exchange_task(upstream.get(), query.get()));
        // This drops the only reference, on the loop's thread, and waits until it is done. After
        // that nothing changes the counters any more, so they can be read here without a lock.
        on_loop([&] {
            upstream.reset();
            return 0;
        });
        EXPECT_EQ(script.flags_seen, 0x40411000U);
        EXPECT_EQ(script.class_seen, LDNS_RR_CLASS_IN);
        // A higher count would mean that the resolver went on polling after it had its result, and
        // a lower one that it gave up too early.
        EXPECT_EQ(script.delivered, c.delivered);
        // Exactly one release, whether the row ends with an answer, an error or a timeout. Zero
        // would be a leak and two a double free.
        EXPECT_EQ(script.deallocated, 1);
        if (!c.rcode.has_value()) {
            ASSERT_TRUE(reply.has_error());
            EXPECT_EQ(reply.error()->short_str(), c.error);
            continue;
        }
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_EQ(ldns_pkt_get_rcode(reply->get()), *c.rcode);
        std::vector<std::string> data;
        const ldns_rr_list* answers = ldns_pkt_answer(reply->get());
        for (size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
            UniquePtr<char, &free> text{ldns_rdf2str(ldns_rr_rdf(ldns_rr_list_rr(answers, i), 0))};
            data.emplace_back(text.get());
        }
        EXPECT_EQ(data, c.answers);
        // A reply without answers carries one authority record, whether it is NXDOMAIN or an empty
        // NOERROR. A reply with answers has none.
        EXPECT_EQ(ldns_pkt_nscount(reply->get()), c.answers.empty() ? 1 : 0);
    }
}

// One reply to "one.test. A IN" with id 0x1234, changed by `edit`, in wire form.
Uint8Vector reply_wire(const std::function<void(ldns_pkt*)>& edit) {
    ldns_pkt_ptr packet = make_query("one.test.", LDNS_RR_TYPE_A, 0x1234);
    ldns_pkt_set_qr(packet.get(), true);
    // The change comes after the packet has been turned into a reply, so it can undo that too, as
    // the "not a reply" row does by clearing QR.
    edit(packet.get());
    uint8_t* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&data, packet.get(), &size), LDNS_STATUS_OK);
    Uint8Vector out{data, data + size};
    free(data);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

void add_answer(ldns_pkt* packet, const char* text) {
    ldns_rr* rr = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr), LDNS_STATUS_OK);
    // The packet takes over the record, so it is not freed here.
    ldns_pkt_push_rr(packet, LDNS_SECTION_ANSWER, rr);
}

// Separates datagrams that are not the reply, for which there is no result at all, from replies
// that report an error, for which there is a result with a code.
TEST(SystemLayerAnswers, ReplyReadingTable) {
    struct Case {
        const char* what;
        std::function<void(ldns_pkt*)> edit;
        std::optional<int32_t> error;  // none: the datagram is not the reply
        bool truncated = false;
        bool server_failure = false;
        std::vector<std::string> owners = {};
    };
    // Id, QR, name, type and class must all match. Names are compared without regard to letter
    // case, and the owner is returned as it was sent. SERVFAIL and REFUSED count as a failure of
    // the server, while FORMERR is an error without that mark. A truncated reply without records
    // is no error: only its flag is set, so it is not mistaken for "no such record".
    const Case cases[] = {
        {"answers in order",
         [](ldns_pkt* p) {
             add_answer(p, "one.test. 60 IN CNAME two.test.");
             add_answer(p, "two.test. 60 IN A 192.0.2.1");
         },
         sysres::SR_NO_ERROR,
         false,
         false,
         {"one.test.", "two.test."}},
        {"another id", [](ldns_pkt* p) { ldns_pkt_set_id(p, 0x1235); }, std::nullopt},
        {"not a reply", [](ldns_pkt* p) { ldns_pkt_set_qr(p, false); }, std::nullopt},
        {"another name",
         [](ldns_pkt* p) {
             ldns_rdf* other = ldns_dname_new_frm_str("two.test.");
             // Setting a new owner does not free the one before, so it is released by hand first.
             ldns_rdf_deep_free(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(p), 0)));
             ldns_rr_set_owner(ldns_rr_list_rr(ldns_pkt_question(p), 0), other);
         },
         std::nullopt},
        {"the name in other case",
         [](ldns_pkt* p) {
             ldns_rdf* upper = ldns_dname_new_frm_str("ONE.Test.");
             ldns_rdf_deep_free(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(p), 0)));
             ldns_rr_set_owner(ldns_rr_list_rr(ldns_pkt_question(p), 0), upper);
             add_answer(p, "ONE.Test. 60 IN A 192.0.2.1");
         },
         sysres::SR_NO_ERROR,
         false,
         false,
         {"ONE.Test."}},
        {"another type",
         [](ldns_pkt* p) { ldns_rr_set_type(ldns_rr_list_rr(ldns_pkt_question(p), 0), LDNS_RR_TYPE_AAAA); },
         std::nullopt},
        {"another class",
         [](ldns_pkt* p) { ldns_rr_set_class(ldns_rr_list_rr(ldns_pkt_question(p), 0), LDNS_RR_CLASS_CH); },
         std::nullopt},
        {"NXDOMAIN", [](ldns_pkt* p) { ldns_pkt_set_rcode(p, LDNS_RCODE_NXDOMAIN); }, sysres::SR_ERR_NO_SUCH_NAME},
        {"empty NOERROR", [](ldns_pkt*) {}, sysres::SR_ERR_NO_SUCH_RECORD},
        {"SERVFAIL", [](ldns_pkt* p) { ldns_pkt_set_rcode(p, LDNS_RCODE_SERVFAIL); }, sysres::SR_ERR_UNKNOWN, false,
         true},
        {"REFUSED", [](ldns_pkt* p) { ldns_pkt_set_rcode(p, LDNS_RCODE_REFUSED); }, sysres::SR_ERR_UNKNOWN, false,
         true},
        {"FORMERR", [](ldns_pkt* p) { ldns_pkt_set_rcode(p, LDNS_RCODE_FORMERR); }, sysres::SR_ERR_UNKNOWN},
        {"truncated and empty", [](ldns_pkt* p) { ldns_pkt_set_tc(p, true); }, sysres::SR_NO_ERROR, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Uint8Vector wire = reply_wire(c.edit);
        auto answer = sysres::sr_read_answer(wire, 0x1234, "one.test.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN);
        ASSERT_EQ(answer.has_value(), c.error.has_value());
        // For a rejected datagram there is nothing more to compare.
        if (!answer.has_value()) {
            continue;
        }
        EXPECT_EQ(answer->error, *c.error);
        EXPECT_EQ(answer->truncated, c.truncated);
        EXPECT_EQ(answer->server_failure, c.server_failure);
        std::vector<std::string> owners;
        for (const sysres::SrRecord& r : answer->records) {
            owners.push_back(r.owner);
        }
        EXPECT_EQ(owners, c.owners);
    }
    // Not a DNS message at all, and a header alone.
    EXPECT_FALSE(sysres::sr_read_answer(Uint8Vector{1, 2, 3}, 0x0102, "one.test.", 1, 1).has_value());
    Uint8Vector header = reply_wire([](ldns_pkt*) {});
    // A DNS header has 12 bytes. It still announces one question, but the question itself has been
    // cut off.
    header.resize(12);
    EXPECT_FALSE(sysres::sr_read_answer(header, 0x1234, "one.test.", 1, 1).has_value());
}

TEST(SystemLayerAnswers, CompressedRecordDataComesOutWhole) {
    // The exchange name ends in the name of the question, which lets the encoder replace that part
    // with a pointer into the message. Such a pointer means nothing outside the packet, so the
    // reader has to write the name out.
    Uint8Vector wire = reply_wire([](ldns_pkt* p) { add_answer(p, "one.test. 60 IN MX 10 mail.one.test."); });
    auto answer = sysres::sr_read_answer(wire, 0x1234, "one.test.", LDNS_RR_TYPE_MX, LDNS_RR_CLASS_IN);
    // The question asks for A: the reply to an MX query is another question.
    EXPECT_FALSE(answer.has_value());
    // Asked with the type of the question, the same bytes are accepted. The MX record is returned
    // although the question was for A: records are not filtered by type here.
    answer = sysres::sr_read_answer(wire, 0x1234, "one.test.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->records.size(), 1U);
    // The preference 10 in two bytes, then the labels "mail", "one" and "test", each after its
    // length, and the closing zero: 17 bytes with no pointer left.
    const Uint8Vector expected{0, 10, 4, 'm', 'a', 'i', 'l', 3, 'o', 'n', 'e', 4, 't', 'e', 's', 't', 0};
    EXPECT_EQ(answer->records[0].data, expected);
    EXPECT_EQ(answer->records[0].type, LDNS_RR_TYPE_MX);
    EXPECT_EQ(answer->records[0].ttl, 60U);
}

TEST(SystemResolverTexts, EveryCode) {
    // The position in the array is the code. The last entry repeats the first, so code 8 must give
    // the same text as code 0.
    const char* texts[] = {"No error",      "No such record",
                           "No such name",  "Other errors from system resolver",
                           "LDNS error",    "System resolver could not be created",
                           "Shutting down", "Timed out",
                           "No error"};
    for (int code = 0; code <= 8; ++code) {
        EXPECT_EQ(code_text(static_cast<SystemResolverError>(code)), texts[code]) << code;
    }
}

}  // namespace
}  // namespace hc::dns
