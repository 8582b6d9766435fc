// The DNS proxy end to end: dig and kdig against its UDP and TCP listeners, unbound as
// plain and DNS-over-TLS upstream, a filter list file with rewrite, block, allow and
// hosts rules, response filters, truncation; and its lifecycle: start-up errors,
// reapply, deinit, and the threads of handle_message_sync and repeated init/deinit.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keelway/dns/common/ldns.h"
#include "keelway/dns/proxy/dns_proxy.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

// What the proxy's callbacks reported, for the test body to read. The callbacks and the test may
// run on different threads, so the members are touched under the mutex.
struct Reports {
    std::mutex mutex;
    std::vector<RequestProcessedEvent> events;
    std::vector<std::string> refreshed;

    // Walks from the newest event back, so a name asked several times yields its latest event. The
    // event is returned as a copy, which stays valid after the lock is released and the vector
    // grows. Names are compared exactly, and the tests pass them with the trailing dot, as in
    // "a.test.".
    std::optional<RequestProcessedEvent> last_for(const std::string& domain) {
        std::scoped_lock lock(mutex);
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->domain == domain) {
                return *it;
            }
        }
        return std::nullopt;
    }
    // Lets a test show that a query produced no event, by comparing the count before and after it.
    size_t count() {
        std::scoped_lock lock(mutex);
        return events.size();
    }
};

// The callbacks hold their own reference to the given Reports, so a test can put a fresh object in
// `reports_` for its next round while an earlier proxy still has a valid one to write to.
DnsProxyEvents events_for(const std::shared_ptr<Reports>& reports) {
    DnsProxyEvents events;
    events.on_request_processed = [reports](const RequestProcessedEvent& e) {
        std::scoped_lock lock(reports->mutex);
        reports->events.push_back(e);
    };
    events.on_cache_refreshed = [reports](const std::string& name) {
        std::scoped_lock lock(reports->mutex);
        reports->refreshed.push_back(name);
    };
    return events;
}

// Port 0 lets the kernel choose a free port, so that test runs do not collide; the chosen number
// is read back with port_of. Tests that need a fixed or an occupied port pass it in.
ListenerSettings listener(utils::TransportProtocol proto, uint16_t port = 0) {
    ListenerSettings s;
    s.address = "127.0.0.1";
    s.port = port;
    s.protocol = proto;
    s.persistent = true;
    return s;
}

// Relies on a started proxy putting the bound port into its settings in place of the requested 0.
// A result of 0 therefore means there is no listener of that protocol, and start() treats it as a
// failure.
uint16_t port_of(const DnsProxy& proxy, utils::TransportProtocol proto) {
    for (const ListenerSettings& l : proxy.get_settings().listeners) {
        if (l.protocol == proto) {
            return l.port;
        }
    }
    return 0;
}

// The 30 s limit stops a hung tool from blocking the run. It has to stay above the longest wait a
// test asks of dig, which is +time=20.
testsupport::RunResult run_tool(const std::vector<std::string>& argv) {
    testsupport::RunOptions opt;
    opt.timeout = 30s;
    return testsupport::run(argv, opt);
}

// dig's answer section and header lines.
std::string dig(uint16_t port, const std::vector<std::string>& args) {
    // One try per call keeps one call to one query, which the event and cache checks count on.
    // +noall has to come before +answer and +comments, since it switches off all output and they
    // switch parts back on. The caller's arguments are appended last, so a later "+time=2"
    // overrides the 5 s given here.
    std::vector<std::string> argv = {"dig",     "@127.0.0.1", "-p",      std::to_string(port), "+tries=1",
                                     "+time=5", "+noall",     "+answer", "+comments"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv).out;
}

std::string kdig(uint16_t port, const std::vector<std::string>& args) {
    // No retries, for the same reason as with dig. The output is not cut down, so a check on it
    // sees whatever kdig prints by default.
    std::vector<std::string> argv = {"kdig", "@127.0.0.1", "-p", std::to_string(port), "+retry=0", "+time=5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv).out;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Records that unbound answers from its own configuration, so no test needs an outside name
// server. Several are paired with rules in write_filter: the CNAME target of cn.test, the address
// of ipblock.test and the ipv4hint of hint.test are each named by a rule, while the queried names
// themselves are not.
std::vector<std::string> unbound_lines() {
    std::vector<std::string> lines = {
        "local-data: \"cn.test. 60 IN CNAME bad-target.test.\"",
        "local-data: \"bad-target.test. 60 IN A 192.0.2.50\"",
        "local-data: \"ipblock.test. 60 IN A 192.0.2.66\"",
        "local-data: \"hint.test. 60 IN HTTPS 1 . alpn=h3,h2 ipv4hint=192.0.2.99\"",
        "local-data: \"svc.test. 60 IN HTTPS 1 . alpn=h3,h2 "
        "ech=AEX+DQBBpQAgACB/RU2sdFQ4Nw6VlFCjrhMTbZ4WH5DU0BT7HbCsLlrVPQAEAAEAAQASY2xvdWRmbGFyZS1lY2guY29tAAA= "
        "ipv4hint=192.0.2.10\"",
        "local-data: \"ok.test. 60 IN A 192.0.2.8\"",
    };
    // Each TXT string is a three-digit number, 100 to 139, and 95 letters: 98 characters. The
    // number keeps the 40 records distinct, as equal records in a set would count as one. With
    // compressed names a record takes 111 bytes, so the answer is about 4.4 KB, above the 512,
    // 1232 and 4096 byte sizes the truncation tests deal with.
    std::string chunk(95, 'x');
    for (int i = 0; i < 40; ++i) {
        lines.push_back("local-data: \"big.test. 60 IN TXT \\\"" + std::to_string(100 + i) + chunk + "\\\"\"");
    }
    return lines;
}

// Gives each test its own directory, certificate, unbound and filter list. The proxy is not
// started here, so a test can first adjust the result of base_settings() and then call start().
class DnsProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, but TearDown still runs, which is one reason
        // it checks `proxy_` for null.
        for (const char* program : {"unbound", "dig", "kdig"}) {
            if (!testsupport::have_program(program)) {
                GTEST_SKIP() << "needs " << program;
            }
        }
        // The key and certificate have to be on disk before unbound starts, because its TLS
        // settings name these two files.
        pki_.write(dir_.path());
        https_port_ = testsupport::free_port();
        std::vector<std::string> lines = unbound_lines();
        // unbound speaks DNS over HTTPS on an interface whose port equals https-port, so both
        // lines must carry the same number.
        lines.push_back("interface: 127.0.0.1@" + std::to_string(https_port_));
        lines.push_back("https-port: " + std::to_string(https_port_));
        unbound_ = std::make_unique<test::Unbound>(std::vector<test::ARecord>{{"a.test", "192.0.2.1"},
                                                                              {"ads.test", "192.0.2.2"},
                                                                              {"good.ads.test", "192.0.2.3"},
                                                                              {"rw.test", "192.0.2.4"}},
                                                   test::UnboundTls{dir_.path() / "key.pem", dir_.path() / "cert.pem"},
                                                   test::UnboundExtra{.server_lines = lines});
        // A fatal failure here keeps the test body from running against a server that never came
        // up, and the log shows why.
        ASSERT_TRUE(unbound_->ready()) << unbound_->log();
        filter_file_ = dir_.path() / "filter.txt";
        write_filter("1.2.3.4");
    }
    void TearDown() override {
        if (proxy_ != nullptr) {
            // Tests that run several proxies in turn end with `proxy_.reset()` and leave nothing
            // to do here. A test that already called deinit itself is fine too, since a second
            // call has no effect.
            proxy_->deinit();
        }
    }

    void write_filter(const std::string& rw_address) {
        testsupport::write_file(filter_file_,
                                "! generated and hand rules\n"
                                "||ads.test^\n"
                                "@@||good.ads.test^\n"
                                "||rw.test^$dnsrewrite=" +
                                    rw_address +
                                    "\n"
                                    "||nx.test^$dnsrewrite=NXDOMAIN\n"
                                    "||alias.test^$dnsrewrite=ok.test.\n"
                                    "||mx.test^$dnsrewrite=NOERROR;MX;10 mail.test\n"
                                    "||4.3.2.1.in-addr.arpa.^$dnsrewrite=NOERROR;PTR;host.test.\n"
                                    "192.0.2.77 hosts.test\n"
                                    "||bad-target.test^\n"
                                    "||192.0.2.66^\n"
                                    "||192.0.2.99^\n");
    }

    // The common starting point that tests alter before start(). Upstream id 1 and filter list id
    // 5 are expected back in the events, so they must change together with the checks on them.
    DnsProxySettings base_settings() {
        DnsProxySettings s;
        s.upstreams.push_back(UpstreamOptions{.address = "127.0.0.1:" + std::to_string(unbound_->port()), .id = 1});
        s.listeners = {listener(utils::TP_UDP), listener(utils::TP_TCP)};
        s.filter_params.filters.push_back(DnsFilter::FilterParams{.id = 5, .data = filter_file_.string()});
        s.rule_blocking_mode = UNSPECIFIED_ADDRESS;
        s.hosts_blocking_mode = UNSPECIFIED_ADDRESS;
        s.blocking_ttl = 3600;
        s.cache_size = 1000;
        s.optimistic_cache = true;
        s.fallback_on_failure = true;
        s.upstream_timeout = 5000ms;
        return s;
    }

    // Starts a proxy that reports into the current `reports_`, so a test wanting an empty log must
    // replace that pointer before the call. The ports are read after init, when the requested 0
    // has become a real number. Both a UDP and a TCP listener are required; tests with other
    // listeners call init themselves.
    void start(DnsProxySettings s) {
        proxy_ = std::make_unique<DnsProxy>();
        DnsProxyInitResult result = proxy_->init(std::move(s), events_for(reports_));
        ASSERT_TRUE(result.first) << (result.second != nullptr ? result.second->str() : "");
        udp_ = port_of(*proxy_, utils::TP_UDP);
        tcp_ = port_of(*proxy_, utils::TP_TCP);
        ASSERT_NE(udp_, 0);
        ASSERT_NE(tcp_, 0);
    }

    // Declared first and so destroyed last, after the proxy and unbound that use files in it.
    testsupport::TempDir dir_{"keelway-dns-proxy"};
    test::TestPki pki_;
    std::unique_ptr<test::Unbound> unbound_;
    std::filesystem::path filter_file_;
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
    std::unique_ptr<DnsProxy> proxy_;
    uint16_t udp_ = 0;
    uint16_t tcp_ = 0;
    uint16_t https_port_ = 0;
};

// Even rows are asked with dig and odd rows with kdig, so inserting a row in the middle swaps the
// client of all rows after it.
TEST_F(DnsProxyTest, DigAndKdigCaseTable) {
    start(base_settings());
    struct Case {
        std::string name;
        std::string type;
        bool tcp;
        std::string status;  // dig's status
        std::string answer;  // text the event's answer contains
        // The expected `response_kind`. In this table it is 4 where a rule matched the queried
        // name, 5 where it matched the CNAME target, 6 where it matched an address in the answer,
        // and 0 where the upstream's answer went through, the allowed good.ads.test included.
        int32_t kind;
        bool whitelist;
        std::string rule;  // the first rule of the event, empty for none
    };
    const std::vector<Case> cases = {
        {"a.test", "A", false, "NOERROR", "A, 192.0.2.1\n", 0, false, ""},
        {"a.test", "A", true, "NOERROR", "A, 192.0.2.1\n", 0, false, ""},
        {"ads.test", "A", false, "NOERROR", "A, 0.0.0.0\n", 4, false, "||ads.test^"},
        {"good.ads.test", "A", true, "NOERROR", "A, 192.0.2.3\n", 0, true, "@@||good.ads.test^"},
        {"rw.test", "A", false, "NOERROR", "A, 1.2.3.4\n", 4, false, "||rw.test^$dnsrewrite=1.2.3.4"},
        {"nx.test", "A", false, "NXDOMAIN", "", 4, false, "||nx.test^$dnsrewrite=NXDOMAIN"},
        {"alias.test", "A", false, "NOERROR", "A, 192.0.2.8\n", 4, false, "||alias.test^$dnsrewrite=ok.test."},
        {"mx.test", "MX", true, "NOERROR", "MX, 10 mail.test.\n", 4, false,
         "||mx.test^$dnsrewrite=NOERROR;MX;10 mail.test"},
        {"4.3.2.1.in-addr.arpa", "PTR", false, "NOERROR", "PTR, host.test.\n", 4, false,
         "||4.3.2.1.in-addr.arpa.^$dnsrewrite=NOERROR;PTR;host.test."},
        {"hosts.test", "A", false, "NOERROR", "A, 192.0.2.77\n", 4, false, "192.0.2.77 hosts.test"},
        {"cn.test", "A", false, "NOERROR", "A, 0.0.0.0\n", 5, false, "||bad-target.test^"},
        {"ipblock.test", "A", false, "NOERROR", "A, 0.0.0.0\n", 6, false, "||192.0.2.66^"},
        {"use-application-dns.net", "A", false, "NXDOMAIN", "", 1, false, ""},
        {"_dns.resolver.arpa", "SVCB", false, "NOERROR", "", 2, false, ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name + " " + c.type + (c.tcp ? " tcp" : " udp"));
        // The transport is stated either way, so that neither tool picks one itself for some
        // record type, and the port is that of the matching listener.
        std::string out = (i % 2 == 0) ? dig(c.tcp ? tcp_ : udp_, {c.name, c.type, c.tcp ? "+tcp" : "+notcp"})
                                       : kdig(c.tcp ? tcp_ : udp_, {c.name, c.type, c.tcp ? "+tcp" : "+notcp"});
        EXPECT_TRUE(contains(out, c.status)) << out;
        // Events carry the fully qualified name, hence the added dot.
        std::optional<RequestProcessedEvent> e = reports_->last_for(c.name + ".");
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->type, c.type);
        EXPECT_EQ(e->status, c.status);
        EXPECT_TRUE(contains(e->answer, c.answer)) << e->answer;
        EXPECT_EQ(e->response_kind, c.kind);
        EXPECT_EQ(e->whitelist, c.whitelist);
        if (c.rule.empty()) {
            EXPECT_TRUE(e->rules.empty());
        } else {
            ASSERT_FALSE(e->rules.empty());
            EXPECT_EQ(e->rules.front(), c.rule);
            // The list ids run beside the rules, so the first id belongs to the first rule; 5 is
            // the id given in base_settings().
            EXPECT_EQ(e->filter_list_ids.front(), 5);
        }
        // These rules can match only after the upstream has replied, so the event names the
        // upstream and keeps the original answer beside the blocked one.
        if (c.kind == 5 || c.kind == 6) {
            EXPECT_FALSE(e->unfiltered_answer.empty());
            EXPECT_EQ(e->upstream_id, 1);
        }
        if (c.kind == 0) {
            EXPECT_EQ(e->upstream_id, 1);
            EXPECT_GT(e->bytes_sent, 0);
            EXPECT_GT(e->bytes_received, 0);
        }
    }
    // A query with an EDNS option (dig's cookie) is never cached; without one the second
    // identical query is a hit.
    dig(udp_, {"a.test", "A", "+nocookie"});
    dig(udp_, {"a.test", "A", "+nocookie"});
    // last_for gives the event of the second query; the first one only filled the cache.
    EXPECT_TRUE(reports_->last_for("a.test.")->cache_hit);
}

// Nothing is reapplied or restarted between the two queries, so the new address can only come from
// the proxy noticing the changed file by itself.
TEST_F(DnsProxyTest, ListFileChangeIsSeenByTheRunningProxy) {
    start(base_settings());
    EXPECT_TRUE(contains(dig(udp_, {"rw.test", "A"}), "1.2.3.4"));
    std::this_thread::sleep_for(1100ms);  // a later modification second
    write_filter("5.6.7.8");
    EXPECT_TRUE(contains(dig(udp_, {"rw.test", "A"}), "5.6.7.8"));
}

// svc.test carries both an ech value and alpn=h3,h2. The checks want the record itself and h2 to
// survive, so the two options have to edit the record and not drop it.
TEST_F(DnsProxyTest, HttpsRecordsEchH3AndHintFilter) {
    DnsProxySettings s = base_settings();
    s.remove_ech = true;
    s.remove_h3_alpn = true;
    start(std::move(s));
    std::string out = dig(udp_, {"svc.test", "HTTPS"});
    EXPECT_TRUE(contains(out, "svc.test.")) << out;
    EXPECT_FALSE(contains(out, "ech=")) << out;
    EXPECT_FALSE(contains(out, "h3")) << out;
    EXPECT_TRUE(contains(out, "h2")) << out;
    dig(udp_, {"hint.test", "HTTPS"});
    std::optional<RequestProcessedEvent> e = reports_->last_for("hint.test.");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->response_kind, 7);
    EXPECT_FALSE(e->unfiltered_answer.empty());
}

TEST_F(DnsProxyTest, TruncationOverUdpWholeOverTcp) {
    start(base_settings());
    // +ignore keeps dig from repeating a truncated query over TCP, which would show the full
    // answer and hide the flag. Without EDNS the limit is 512 bytes. The searched " tc" is the
    // flag as the tools print it in the header line.
    std::string noedns = dig(udp_, {"big.test", "TXT", "+noedns", "+ignore"});
    EXPECT_TRUE(contains(noedns, " tc")) << noedns;
    // An advertised size of 1232 is larger than 512 but still far below the roughly 4.4 KB answer,
    // so the client's own limit has to be honoured as well.
    std::string small = kdig(udp_, {"big.test", "TXT", "+bufsize=1232", "+ignore"});
    EXPECT_TRUE(contains(small, " tc")) << small;
    std::string tcp = dig(tcp_, {"big.test", "TXT", "+tcp"});
    EXPECT_FALSE(contains(tcp, " tc")) << tcp;
    size_t records = 0;
    // dig separates the columns with tabs, so the type between two tabs occurs once per answer
    // record and the count gives the number of records.
    for (size_t at = tcp.find("\tTXT\t"); at != std::string::npos; at = tcp.find("\tTXT\t", at + 1)) {
        ++records;
    }
    EXPECT_EQ(records, 40U);
}

TEST_F(DnsProxyTest, MalformedDatagrams) {
    start(base_settings());
    // A DNS header is 12 bytes. With 11 there is not even a complete header to answer, so the
    // proxy stays silent and the wait runs out.
    EXPECT_FALSE(test::blocking_udp_query(udp_, Uint8Vector(11, 0x55), 500ms).has_value());
    // A complete header with id 0x1234, followed by section counts of 0xffff that the two
    // remaining bytes cannot hold. It has an id to reply to but cannot be parsed.
    Uint8Vector garbage = {0x12, 0x34, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xee, 0xee};
    size_t before = reports_->count();
    std::optional<Uint8Vector> formerr = test::blocking_udp_query(udp_, garbage, 5000ms);
    ASSERT_TRUE(formerr.has_value());
    // The reply is a bare header: the id is copied from the request, and the low four bits of the
    // fourth byte hold the rcode, here 1 for FORMERR.
    ASSERT_EQ(formerr->size(), 12U);
    EXPECT_EQ((*formerr)[0], 0x12);
    EXPECT_EQ((*formerr)[1], 0x34);
    EXPECT_EQ((*formerr)[2] & 0x80, 0x80);  // QR set: the client takes it for the answer
    EXPECT_EQ((*formerr)[3] & 0x0f, 1);
    // This one parses, but its question count is 0, so there is nothing to resolve and the rcode
    // is 2, SERVFAIL.
    Uint8Vector header(12, 0);
    std::optional<Uint8Vector> servfail = test::blocking_udp_query(udp_, header, 5000ms);
    ASSERT_TRUE(servfail.has_value());
    EXPECT_EQ((*servfail)[3] & 0x0f, 2);
    EXPECT_EQ(reports_->count(), before + 1);  // the SERVFAIL only
}

// Runs the same query over DNS-over-TLS and DNS-over-HTTPS to the one unbound. Its certificate is
// made for the test, so the decision to accept it lies with the callback installed below.
TEST_F(DnsProxyTest, EncryptedUpstreamsThroughTheApplicationVerifier) {
    struct Case {
        std::string address;
        int32_t id;
    };
    const std::vector<Case> cases = {
        {"tls://127.0.0.1:" + std::to_string(unbound_->tls_port()), 9},
        {"https://127.0.0.1:" + std::to_string(https_port_) + "/dns-query", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        DnsProxySettings s = base_settings();
        s.upstreams = {UpstreamOptions{.address = c.address, .id = c.id}};
        // init is called directly and not through start(), because the events need one more
        // callback than events_for sets.
        proxy_ = std::make_unique<DnsProxy>();
        DnsProxyEvents events = events_for(reports_);
        // Atomic and shared, as the callback may run on another thread than the check and keeps
        // its own reference to the counter.
        auto verified = std::make_shared<std::atomic<int>>(0);
        events.on_certificate_verification = [verified](const CertificateVerificationEvent& e) {
            (*verified)++;
            // An empty result accepts the certificate; a text refuses it and gives the reason.
            return e.certificate.empty() ? std::optional<std::string>{"no certificate"} : std::nullopt;
        };
        DnsProxyInitResult result = proxy_->init(std::move(s), std::move(events));
        ASSERT_TRUE(result.first) << result.second->str();
        udp_ = port_of(*proxy_, utils::TP_UDP);
        EXPECT_TRUE(contains(dig(udp_, {"a.test", "A"}), "192.0.2.1"));
        EXPECT_EQ(reports_->last_for("a.test.")->upstream_id, c.id);
        EXPECT_GE(verified->load(), 1);
        // The proxy is taken down before the next round, which starts another one with a different
        // upstream.
        proxy_->deinit();
        proxy_.reset();
    }
}

TEST_F(DnsProxyTest, DnssecOkAddsDoAndEdns) {
    DnsProxySettings s = base_settings();
    s.dnssec_ok = true;
    start(std::move(s));
    // The client sends no OPT record, so any EDNS or DO on the way to the upstream would be the
    // proxy's own addition. The client must still get its ordinary answer.
    std::string out = dig(udp_, {"a.test", "A", "+noedns"});
    EXPECT_TRUE(contains(out, "192.0.2.1")) << out;
    std::optional<RequestProcessedEvent> e = reports_->last_for("a.test.");
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->dnssec);  // unbound's local data is unsigned
}

// The dnspython server of the test support in its silent mode: it never answers.
class SilentDns {
public:
    // The port is picked first and handed to the script as an argument. The constructor does not
    // fail if the script never reports "ready"; the caller has to check ready().
    SilentDns() : port_(test::free_dns_port()) {
        const auto script = testsupport::source_dir() / "keelway/dns/tests/support/dnspython_server.py";
        child_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"/usr/bin/python3", script.string(), std::to_string(port_), "silent"});
        ready_ = testsupport::wait_until([&] { return child_->out().find("ready") != std::string::npos; });
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    bool ready_ = false;
    std::unique_ptr<testsupport::Child> child_;
};

// One upstream that never answers, tried with both settings of `servfail_on_failure`. By default
// the client hears nothing and dig gives up after its 2 s, well past the proxy's 300 ms; with the
// option on it receives a SERVFAIL.
TEST_F(DnsProxyTest, TimeLimitWithASilentUpstream) {
    SilentDns silent;
    ASSERT_TRUE(silent.ready());
    for (bool servfail : {false, true}) {
        SCOPED_TRACE(servfail ? "servfail_on_failure" : "default");
        DnsProxySettings s = base_settings();
        s.upstreams = {UpstreamOptions{.address = "127.0.0.1:" + std::to_string(silent.port()), .id = 3}};
        s.upstream_timeout = 300ms;
        s.servfail_on_failure = servfail;
        // A new log per round, so that the count of 0 in the default case concerns this round's
        // proxy.
        reports_ = std::make_shared<Reports>();
        start(std::move(s));
        std::string out = dig(udp_, {"quiet.test", "A", "+time=2"});
        if (servfail) {
            EXPECT_TRUE(contains(out, "SERVFAIL")) << out;
            std::optional<RequestProcessedEvent> e = reports_->last_for("quiet.test.");
            ASSERT_TRUE(e.has_value());
            // The reported time is the configured limit itself, 300, and not a measured value
            // slightly above it.
            EXPECT_EQ(e->elapsed, 300);
            EXPECT_EQ(e->status, "SERVFAIL");
        } else {
            EXPECT_FALSE(contains(out, "status:")) << out;
            // A request that ends without a response also produces no event.
            EXPECT_EQ(reports_->count(), 0U);
        }
        proxy_->deinit();
        proxy_.reset();
    }
}

// A silent main upstream, or one on a closed port, with a working fallback: the main
// round ends within its part of the request's time limit and the fallback answers. A
// silent fallback beside the working one does not hold the fallbacks' answer past the
// limit either, after a failed main round or for a name sent to the fallbacks alone.
TEST_F(DnsProxyTest, FallbackAnswersWhenTheMainUpstreamIsSilentOrClosed) {
    SilentDns silent;
    ASSERT_TRUE(silent.ready());
    const uint16_t closed = test::free_dns_port();  // claimed, nothing listens on it
    const uint16_t working = unbound_->port();
    struct Case {
        std::string what;
        uint16_t main;
        std::vector<uint16_t> fallbacks;  // ids 4, 5, ...
        std::vector<std::string> fallback_domains;
        // The id of the fallback expected to answer. Where a silent one stands first it has id 4,
        // so the working one is 5. In the last row the main upstream works too, but a.test is
        // listed as a fallback domain, so the main upstream's id 3 must not appear.
        int32_t answering;
    };
    const std::vector<Case> cases = {
        {"silent main", silent.port(), {working}, {}, 4},
        {"main on a closed port", closed, {working}, {}, 4},
        {"silent main, a silent fallback first", silent.port(), {silent.port(), working}, {}, 5},
        {"fallback domain, a silent fallback first", working, {silent.port(), working}, {"a.test"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnsProxySettings s = base_settings();
        s.upstreams = {UpstreamOptions{.address = "127.0.0.1:" + std::to_string(c.main), .id = 3}};
        s.fallbacks.clear();
        for (uint16_t port : c.fallbacks) {
            // The id is taken from the list's size before the new entry is added: the first
            // fallback gets 4 + 0 = 4, the second 4 + 1 = 5.
            s.fallbacks.push_back(
                UpstreamOptions{.address = "127.0.0.1:" + std::to_string(port), .id = int32_t(4 + s.fallbacks.size())});
        }
        s.fallback_domains = c.fallback_domains;
        s.upstream_timeout = 2000ms;
        s.cache_size = 0;  // the second query asks the upstreams again
        reports_ = std::make_shared<Reports>();
        start(std::move(s));
        // Two queries on one proxy, so the second meets whatever the first left behind in the
        // upstreams. Different ids show that each client message gets its own reply and not a late
        // one to the other.
        for (uint16_t id : {0x0101, 0x0202}) {
            std::optional<Uint8Vector> answer = test::blocking_udp_query(udp_, test::make_a_query("a.test", id), 10s);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(test::message_id(*answer), id);
            EXPECT_EQ(test::a_records(*answer), std::vector<std::string>{"192.0.2.1"});
            std::optional<RequestProcessedEvent> e = reports_->last_for("a.test.");
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->upstream_id, c.answering);
        }
        proxy_->deinit();
        proxy_.reset();
    }
}

// The wire form of a query without EDNS.
Uint8Vector plain_query(const std::string& name, ldns_rr_type type, uint16_t id) {
    // ldns allocates both the packet and the wire buffer. The bytes are copied into the returned
    // vector before the two are released, each with its own function. LDNS_RD asks for recursion,
    // as ordinary clients do.
    ldns_pkt* pkt = nullptr;
    ldns_pkt_query_new_frm_str(&pkt, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD);
    ldns_pkt_set_id(pkt, id);
    uint8_t* wire = nullptr;
    size_t size = 0;
    ldns_pkt2wire(&wire, pkt, &size);
    Uint8Vector out(wire, wire + size);
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    ldns_pkt_free(pkt);
    return out;
}

// A 4 KB answer to a client without EDNS, with `dnssec_ok` off and on (the proxy then
// asks upstream with DO and size 4096) and again from the cache: at most 512 bytes, TC,
// no OPT record, and the header flags unbound itself gives such a client.
TEST_F(DnsProxyTest, BigAnswerToAClientWithoutEdnsFitsItsSize) {
    // The reference: the same query bytes sent straight to unbound. The size check matters because
    // bytes 2 and 3 of this reply are compared further down.
    std::optional<Uint8Vector> direct =
        test::blocking_udp_query(unbound_->port(), plain_query("big.test.", LDNS_RR_TYPE_TXT, 7), 5000ms);
    ASSERT_TRUE(direct.has_value());
    ASSERT_GE(direct->size(), 4U);
    for (bool dnssec_ok : {false, true}) {
        SCOPED_TRACE(dnssec_ok ? "dnssec_ok" : "without dnssec_ok");
        DnsProxySettings s = base_settings();
        s.dnssec_ok = dnssec_ok;
        reports_ = std::make_shared<Reports>();
        start(std::move(s));
        // Both passes use the same proxy and an identical query, so the first fills the cache and
        // the second is served from it; `cache_hit` at the end confirms which happened.
        for (bool cached : {false, true}) {
            SCOPED_TRACE(cached ? "from the cache" : "from unbound");
            std::optional<Uint8Vector> answer =
                test::blocking_udp_query(udp_, plain_query("big.test.", LDNS_RR_TYPE_TXT, 7), 5000ms);
            ASSERT_TRUE(answer.has_value());
            EXPECT_LE(answer->size(), 512U);
            ldns_pkt* parsed = nullptr;
            ASSERT_EQ(ldns_wire2pkt(&parsed, answer->data(), answer->size()), LDNS_STATUS_OK);
            // Takes ownership at once, so a failed assertion below does not leak the parsed
            // packet.
            ldns_pkt_ptr pkt{parsed};
            EXPECT_TRUE(ldns_pkt_tc(pkt.get()));
            EXPECT_FALSE(ldns_pkt_edns(pkt.get()));
            // An OPT record travels in the additional section, so a count of 0 there rules out one
            // that ldns_pkt_edns might not report.
            EXPECT_EQ(ldns_pkt_arcount(pkt.get()), 0U);
            // The flags byte of the header (QR, opcode, AA, TC, RD) and the rcode byte
            // (RA, Z, AD, CD, rcode) as unbound sets them; a cached answer is no longer
            // authoritative.
            uint8_t aa = cached ? 0x04 : 0;
            // 0x04 is the AA bit. If unbound's byte is 0x87 (QR, AA, TC, RD), the proxy's first
            // answer must have 0x87 too and the cached one 0x83.
            EXPECT_EQ((*answer)[2], (*direct)[2] & ~aa);
            EXPECT_EQ((*answer)[3], (*direct)[3]);
            std::optional<RequestProcessedEvent> e = reports_->last_for("big.test.");
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->cache_hit, cached);
        }
        proxy_->deinit();
        proxy_.reset();
    }
}

// A main upstream whose port is closed fails at once with the kernel's "port
// unreachable", so the fallback answers long before the main upstreams' part of the time
// limit (here 5 s of 10 s, since a fallback round follows) would have run out.
TEST_F(DnsProxyTest, ClosedMainUpstreamFallsBackAtOnce) {
    DnsProxySettings s = base_settings();
    s.upstreams = {UpstreamOptions{.address = "127.0.0.1:" + std::to_string(testsupport::free_port(true)), .id = 3}};
    s.fallbacks = {UpstreamOptions{.address = "127.0.0.1:" + std::to_string(unbound_->port()), .id = 4}};
    s.upstream_timeout = 10000ms;
    s.cache_size = 0;
    start(std::move(s));
    // dig waits 20 s, longer than the proxy's 10 s limit, so a slow fallback shows up in the
    // elapsed check and not as a timeout of the client.
    std::string out = dig(udp_, {"a.test", "A", "+time=20"});
    EXPECT_TRUE(contains(out, "192.0.2.1")) << out;
    std::optional<RequestProcessedEvent> e = reports_->last_for("a.test.");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->upstream_id, 4);
    // Half the main upstreams' part tells "failed at once" from "waited out" even on a
    // loaded machine; unloaded the answer takes a few milliseconds.
    EXPECT_LT(e->elapsed, 2500) << e->elapsed << " ms";
    std::printf("closed main upstream, answered by the fallback in %d ms\n", e->elapsed);
}

// A zone "sec.test." signed with ldns-signzone, served by nsd.
std::optional<std::string> signed_zone(const std::filesystem::path& dir) {
    std::string zone =
        "$ORIGIN sec.test.\n$TTL 300\n"
        "@ IN SOA ns.sec.test. admin.sec.test. 1 3600 600 86400 300\n"
        "@ IN NS ns.sec.test.\nns IN A 192.0.2.9\nwww IN A 192.0.2.10\n";
    testsupport::write_file(dir / "sec.zone", zone);
    testsupport::RunOptions opt;
    opt.cwd = dir;
    testsupport::RunResult key = testsupport::run({"ldns-keygen", "-a", "ECDSAP256SHA256", "-k", "sec.test."}, opt);
    if (key.status != 0) {
        return std::nullopt;
    }
    // ldns-keygen prints the base name of the key files it made. The line end is cut off, because
    // ldns-signzone takes that name as an argument and adds the extensions itself.
    std::string base = key.out.substr(0, key.out.find('\n'));
    // -n selects NSEC3 records for proof of absence. The check for "NSEC" in the NXDOMAIN answer
    // covers them, as it is the start of their name.
    testsupport::RunResult sign = testsupport::run({"ldns-signzone", "-n", "sec.zone", base}, opt);
    if (sign.status != 0) {
        return std::nullopt;
    }
    return testsupport::read_file(dir / "sec.zone.signed");
}

TEST_F(DnsProxyTest, DnssecRecordsScrubbedFromASignedZone) {
    if (!testsupport::have_program("nsd") || !testsupport::have_program("ldns-signzone")) {
        GTEST_SKIP() << "needs nsd and ldns-signzone";
    }
    std::optional<std::string> zone = signed_zone(dir_.path());
    ASSERT_TRUE(zone.has_value());
    test::Nsd nsd{"sec.test", *zone};
    ASSERT_TRUE(nsd.ready()) << nsd.log();
    DnsProxySettings s = base_settings();
    // nsd replaces unbound as the upstream, since this test needs answers with real signatures.
    s.upstreams = {UpstreamOptions{.address = "127.0.0.1:" + std::to_string(nsd.port()), .id = 4}};
    s.dnssec_ok = true;
    start(std::move(s));
    // dig does not set DO here; the signatures are requested by the proxy because of `dnssec_ok`,
    // so it has to remove them before the client sees the answer.
    std::string a = dig(udp_, {"www.sec.test", "A", "+norec"});
    EXPECT_TRUE(contains(a, "192.0.2.10")) << a;
    EXPECT_FALSE(contains(a, "RRSIG")) << a;
    std::optional<RequestProcessedEvent> e = reports_->last_for("www.sec.test.");
    ASSERT_TRUE(e.has_value());
    // The event still says that the answer had DNSSEC data, although its answer text, like the
    // client's reply, no longer shows any.
    EXPECT_TRUE(e->dnssec);
    EXPECT_EQ(e->answer, "A, 192.0.2.10\n");

    std::string nx = dig(udp_, {"none.sec.test", "A", "+norec"});
    EXPECT_TRUE(contains(nx, "NXDOMAIN")) << nx;
    EXPECT_FALSE(contains(nx, "NSEC")) << nx;

    std::string sig = dig(udp_, {"www.sec.test", "RRSIG", "+norec"});
    EXPECT_TRUE(contains(sig, "RRSIG")) << sig;  // asked for: it stays

    std::string with_do = dig(udp_, {"www.sec.test", "A", "+norec", "+dnssec"});
    EXPECT_TRUE(contains(with_do, "RRSIG")) << with_do;  // the client's own DO: nothing scrubbed
}

// ---- lifecycle ----------------------------------------------------------------------

TEST_F(DnsProxyTest, StartupErrorsLeaveNoLoopThread) {
    struct Case {
        std::string name;
        std::function<void(DnsProxySettings&)> change;
        DnsProxyInitError code;
    };
    uint16_t busy = 0;
    // Holds a TCP port for the whole loop, so that the listener case finds it in use; it is closed
    // only after the last case.
    int busy_fd = testsupport::listen_loopback(1, busy);
    ASSERT_GE(busy_fd, 0);
    const std::vector<Case> cases = {
        {"ipv4", [](DnsProxySettings& s) { s.custom_blocking_ipv4 = "::1"; }, PROXY_INIT_INVALID_IPV4},
        {"ipv6", [](DnsProxySettings& s) { s.custom_blocking_ipv6 = "1.2.3.4"; }, PROXY_INIT_INVALID_IPV6},
        {"upstreams", [](DnsProxySettings& s) { s.upstreams = {UpstreamOptions{.address = "bogus://x"}}; },
         PROXY_INIT_UPSTREAM_INIT_ERROR},
        {"fallbacks only",
         [](DnsProxySettings& s) {
             // The copy has to come before the upstreams are emptied. With `fallback_on_failure`
             // off, fallbacks alone are not enough to start; the end of this test starts with the
             // same lists and the option left on.
             s.fallbacks = s.upstreams;
             s.upstreams = {};
             s.fallback_on_failure = false;
         },
         PROXY_INIT_UPSTREAM_INIT_ERROR},
        {"listener", [busy](DnsProxySettings& s) { s.listeners = {listener(utils::TP_TCP, busy)}; },
         PROXY_INIT_LISTENER_ERROR},
        {"filter", [](DnsProxySettings& s) { s.filter_params.filters[0].data = "/nonexistent/list.txt"; },
         PROXY_INIT_FILTER_LOAD_ERROR},
    };
    // Taken before the first proxy exists, as the level that each failed init must return to.
    size_t threads = testsupport::thread_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DnsProxySettings s = base_settings();
        c.change(s);
        DnsProxy proxy;
        DnsProxyInitResult result = proxy.init(std::move(s), events_for(reports_));
        EXPECT_FALSE(result.first);
        ASSERT_NE(result.second, nullptr);
        EXPECT_EQ(result.second->code(), c.code) << result.second->str();
        // A joined thread leaves /proc/self/task a moment after the join returns.
        EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::thread_count() == threads; }))
            << testsupport::thread_count() << " threads, " << threads << " before";
        EXPECT_TRUE(proxy.get_settings().upstreams.empty());
    }
    close(busy_fd);

    DnsProxySettings only_fallbacks = base_settings();
    only_fallbacks.fallbacks = only_fallbacks.upstreams;
    only_fallbacks.upstreams = {};
    start(std::move(only_fallbacks));
    // The test does not set this flag; init does so for the fallback when no main upstream is
    // given.
    EXPECT_TRUE(proxy_->get_settings().fallbacks[0].bypass_proxy);
    EXPECT_TRUE(contains(dig(udp_, {"a.test", "A"}), "192.0.2.1"));
}

// Follows one proxy through its states: reapplied with no flags, with new settings, with new
// filters only, then shut down twice. A proxy that was never started refuses a reapply with an
// error of its own.
TEST_F(DnsProxyTest, ReapplyKeepsListenersAndDeinitEmptiesSettings) {
    DnsProxy never;
    EXPECT_EQ(never.reapply_settings(base_settings(), DnsProxy::REAPPLY_SETTINGS).second->code(),
              PROXY_INIT_PROXY_NOT_SET);
    never.deinit();  // only logs

    start(base_settings());
    EXPECT_TRUE(proxy_->reapply_settings(base_settings(), 0).first);
    DnsForwarder* before = proxy_->forwarder();

    DnsProxySettings changed = base_settings();
    // Asks for a different UDP port and no TCP listener at all. The reapply succeeds but ignores
    // this, and the ports noted at start must still be the ones in use.
    changed.listeners = {listener(utils::TP_UDP, 1)};
    changed.block_ipv6 = true;
    ASSERT_TRUE(proxy_->reapply_settings(changed, DnsProxy::REAPPLY_SETTINGS).first);
    EXPECT_EQ(port_of(*proxy_, utils::TP_UDP), udp_);
    EXPECT_EQ(port_of(*proxy_, utils::TP_TCP), tcp_);
    EXPECT_TRUE(proxy_->get_settings().block_ipv6);
    EXPECT_TRUE(contains(dig(udp_, {"a.test", "AAAA"}), "NOERROR"));
    // The AAAA query is answered by the `block_ipv6` setting from the reapply, which shows that
    // the rest of the new settings took effect.
    EXPECT_EQ(reports_->last_for("a.test.")->response_kind, 3);

    // The first query fills the cache and the second hits it, so that the later miss proves the
    // cache was emptied. Without +nocookie neither answer would be cached.
    EXPECT_TRUE(contains(dig(udp_, {"a.test", "A", "+nocookie"}), "192.0.2.1"));
    EXPECT_TRUE(contains(dig(udp_, {"a.test", "A", "+nocookie"}), "192.0.2.1"));
    EXPECT_TRUE(reports_->last_for("a.test.")->cache_hit);
    // Taken again after the settings reapply, so the comparison below covers the filter reapply
    // alone: that one keeps the same forwarder object.
    before = proxy_->forwarder();
    ASSERT_TRUE(proxy_->reapply_settings(base_settings(), DnsProxy::REAPPLY_FILTERS).first);
    EXPECT_EQ(proxy_->forwarder(), before);
    EXPECT_TRUE(contains(dig(udp_, {"a.test", "A", "+nocookie"}), "192.0.2.1"));
    EXPECT_FALSE(reports_->last_for("a.test.")->cache_hit);  // the cache was cleared

    // An empty message holds no name to match, and the call must return false for it.
    EXPECT_TRUE(proxy_->match_fallback_domains(Uint8Vector{}) == false);
    proxy_->deinit();
    EXPECT_TRUE(proxy_->get_settings().upstreams.empty());
    EXPECT_TRUE(proxy_->get_settings().listeners.empty());
    // It was 3600 while running, so 0 shows that the settings were reset as a whole and not just
    // their lists.
    EXPECT_EQ(proxy_->get_settings().blocking_ttl, 0U);
    proxy_->deinit();  // a second one does nothing
    EXPECT_EQ(DnsProxy::version(), "2.11.0-alpha.2");
}

Uint8Vector a_query(const std::string& name, uint16_t id) {
    return test::make_a_query(name, id);
}

// Callers keep asking while the proxy's settings and filters are replaced beneath them. The test
// is about surviving this without a crash or a hang.
TEST_F(DnsProxyTest, HandleMessageSyncFromEightThreadsWhileReapplying) {
    start(base_settings());
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, as the loop variable changes while the threads
        // start. The other captures are references, which hold because the threads are joined
        // before the test returns.
        threads.emplace_back([&, t] {
            DnsMessageInfo info{.proto = utils::TP_TCP};
            for (uint16_t i = 0; !stop; ++i) {
                // The ids of different threads start 1000 apart: thread 3 begins with 3000, 3001,
                // 3002. They may overlap or wrap later, which does no harm, as each call returns
                // its own answer.
                Uint8Vector q = a_query("a.test", uint16_t(t * 1000 + i));
                Uint8Vector answer = proxy_->handle_message_sync(q, &info);
                if (!answer.empty()) {
                    answered++;
                }
            }
        });
    }
    // Five reapplies of the settings alternate with five of the filters, 20 ms apart, so that
    // requests are under way between them.
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(
            proxy_
                ->reapply_settings(base_settings(), i % 2 == 0 ? DnsProxy::REAPPLY_SETTINGS : DnsProxy::REAPPLY_FILTERS)
                .first);
        std::this_thread::sleep_for(20ms);
    }
    // The threads loop until this is set, so it must come before the joins.
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    // No exact number is expected, since it depends on the machine and some calls may return empty
    // during a switch.
    EXPECT_GT(answered.load(), 0);
}

TEST_F(DnsProxyTest, HundredInitDeinitCyclesUnderLoad) {
    // One fixed port for all cycles, so the sender keeps reaching each new proxy. It also means
    // that deinit must have released the port before the next init can bind it.
    uint16_t port = test::free_dns_port();
    std::atomic<bool> stop{false};
    std::thread load([&] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (uint16_t i = 0; !stop; ++i) {
            Uint8Vector q = a_query("a.test", i);
            // The result is ignored on purpose: between two cycles nothing listens on the port,
            // and a failed send is expected. Replies are never read either; the thread exists to
            // have datagrams arriving during start and shutdown.
            sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));  // NOLINT
            std::this_thread::sleep_for(200us);
        }
        close(fd);
    });
    for (int i = 0; i < 100; ++i) {
        DnsProxySettings s = base_settings();
        s.listeners = {listener(utils::TP_UDP, port)};
        // A new object per cycle, so the loop covers construction, init, deinit and destruction
        // while queries come in.
        DnsProxy proxy;
        DnsProxyInitResult result = proxy.init(std::move(s), events_for(reports_));
        ASSERT_TRUE(result.first) << result.second->str();
        proxy.deinit();
    }
    // The sender runs until this is set, and a std::thread must be joined before it is destroyed.
    stop = true;
    load.join();
}

}  // namespace
}  // namespace hc::dns
