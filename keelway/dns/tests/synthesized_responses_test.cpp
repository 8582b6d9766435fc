// The answers the DNS proxy makes itself: one table over blocking mode, question type,
// custom blocking addresses and rule kind; the SOA record; the HTTPS answers made from
// an upstream response; "dnsrewrite" answers. Every answer is encoded, parsed back by
// ldns and read by kdig from a small server that replays it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keelway/dns/dnsfilter/engine.h"
#include "keelway/dns/proxy/svcb_https_helpers.h"
#include "keelway/dns/proxy/synthesized_responses.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using CharPtr = UniquePtr<char, &free>;

// ldns hands back a string allocated with malloc, which CharPtr frees. A null result becomes an
// empty string, so a broken record fails a comparison instead of crashing the test.
std::string text(const ldns_rdf* rdf) {
    CharPtr s{ldns_rdf2str(rdf)};
    return s != nullptr ? s.get() : "";
}

// The query has RD set and a fixed nonzero id, because check_answer expects an answer to repeat
// both. The name must be written in full with its final dot when the test later compares it with
// ldns output.
ldns_pkt_ptr make_request(const std::string& name, ldns_rr_type type, uint16_t id = 0x4321) {
    ldns_pkt* pkt = nullptr;
    EXPECT_EQ(ldns_pkt_query_new_frm_str(&pkt, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD), LDNS_STATUS_OK);
    ldns_pkt_set_id(pkt, id);
    return ldns_pkt_ptr{pkt};
}

// ldns allocates the wire buffer itself, so the bytes are copied into a vector and the buffer is
// released here. The caller owns an independent copy.
Uint8Vector to_wire(const ldns_pkt* pkt) {
    uint8_t* wire = nullptr;
    size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
    Uint8Vector out(wire, wire + size);
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

// Answers every UDP query on a loopback port with the current bytes under the query's id.
class ReplayServer {
public:
    ReplayServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays zero in the cleared structure, so the kernel picks a free one.
        // getsockname then reads back the choice, and kdig is pointed at it.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, once the socket is bound and the port is known. It works on this
        // object's members, so they all have to exist before serve() runs.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: raise the flag, wait for the thread, then close the descriptor. Closing
    // first would leave serve() polling a number that the process may already have given to
    // another file. The wait is at most about one poll interval of 50 ms.
    ~ReplayServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    // The object owns a descriptor, and its thread has captured `this`. A copy would close the
    // descriptor twice and leave the thread tied to the first object.
    ReplayServer(const ReplayServer&) = delete;
    ReplayServer& operator=(const ReplayServer&) = delete;
    // Replaces the answer for later queries and may be called while the thread is serving. Call it
    // before starting the client, or the client reads the bytes of the preceding case.
    void set(Uint8Vector answer) {
        std::scoped_lock lock(mutex_);
        answer_ = std::move(answer);
    }
    uint16_t port() const { return port_; }

private:
    void serve() {
        uint8_t buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout exists so that the loop looks at stop_ again even when no query
            // comes. A blocking wait would hang the destructor's join.
            if (poll(&p, 1, 50) != 1) {
                continue;
            }
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
            // The query id is in the first two bytes, so a shorter datagram has nothing that could
            // be copied into the reply.
            if (n < 2) {
                continue;
            }
            // The answer is copied under the lock and sent after it is released. The id can then
            // be patched in the copy, and set() never waits for the network.
            Uint8Vector reply;
            {
                std::scoped_lock lock(mutex_);
                reply = answer_;
            }
            // Until set() has been called the answer is empty and the query goes unanswered.
            // Otherwise the client's id replaces the stored one, since kdig chooses its own id and
            // would reject a reply carrying 0x4321.
            if (reply.size() >= 2) {
                reply[0] = buf[0];
                reply[1] = buf[1];
                sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
            }
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    // Written by the destructor's thread and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    // Guards answer_, the only data that both threads touch while queries are being served.
    std::mutex mutex_;
    Uint8Vector answer_;
    std::thread thread_;
};

// The answer as one line: RCODE, answer records "TYPE rdata" and "SOA" when the authority
// section holds the synthetic SOA.
std::string describe(const ldns_pkt* pkt) {
    CharPtr rcode{ldns_pkt_rcode2str(ldns_pkt_get_rcode(pkt))};
    std::string out = rcode.get();
    const ldns_rr_list* answer = ldns_pkt_answer(pkt);
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answer, i);
        CharPtr type{ldns_rr_type2str(ldns_rr_get_type(rr))};
        out += std::string{" "} + type.get() + " " + text(ldns_rr_rdf(rr, 0));
    }
    const ldns_rr_list* authority = ldns_pkt_authority(pkt);
    for (size_t i = 0; i < ldns_rr_list_rr_count(authority); ++i) {
        // An authority record of another type prints as "?", so it shows up as a mismatch with the
        // expected line instead of being dropped.
        out += ldns_rr_get_type(ldns_rr_list_rr(authority, i)) == LDNS_RR_TYPE_SOA ? " SOA" : " ?";
    }
    return out;
}

// Each test gets its own fixture and with it a fresh replay server on its own port, so no answer
// carries over from one test to another.
struct SynthesizedTest : ::testing::Test {
    // Checks the packet's header and SOA, encodes it, parses it back and lets kdig read it.
    void check_answer(const ldns_pkt* request, const ldns_pkt* pkt, const DnsProxySettings& settings,
                      const std::string& what) {
        // The flags expected here are those of a recursive resolver's reply: QR and RA set, RD
        // repeated from the request, and AA, TC, AD and CD clear.
        EXPECT_EQ(ldns_pkt_id(pkt), ldns_pkt_id(request)) << what;
        EXPECT_TRUE(ldns_pkt_qr(pkt)) << what;
        EXPECT_TRUE(ldns_pkt_rd(pkt)) << what;
        EXPECT_TRUE(ldns_pkt_ra(pkt)) << what;
        EXPECT_FALSE(ldns_pkt_aa(pkt) || ldns_pkt_tc(pkt) || ldns_pkt_ad(pkt) || ldns_pkt_cd(pkt)) << what;
        EXPECT_FALSE(ldns_pkt_edns(pkt)) << what;
        EXPECT_EQ(ldns_pkt_qdcount(pkt), 1) << what;
        const ldns_rr_list* answer = ldns_pkt_answer(pkt);
        // Every answer record must carry the configured TTL, also where it came from a rewrite
        // record with a TTL of its own. An empty answer section passes.
        for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
            EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(answer, i)), settings.blocking_ttl) << what;
        }
        // Parsing the encoded bytes again shows that the packet is well formed and not merely
        // consistent in memory. A failed ASSERT leaves only this function, and the calling test
        // goes on.
        Uint8Vector wire = to_wire(pkt);
        ldns_pkt* back = nullptr;
        ASSERT_EQ(ldns_wire2pkt(&back, wire.data(), wire.size()), LDNS_STATUS_OK) << what;
        ldns_pkt_ptr parsed{back};
        EXPECT_EQ(describe(parsed.get()), describe(pkt)) << what;

        // The bytes must be in place before kdig starts. They hold the request's id, which the
        // server overwrites with kdig's.
        server_.set(wire);
        const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(request), 0);
        CharPtr type{ldns_rr_type2str(ldns_rr_get_type(q))};
        CharPtr rcode{ldns_pkt_rcode2str(ldns_pkt_get_rcode(pkt))};
        // The server has only a UDP socket, so TCP is turned off. With no retries one lost reply
        // is a failure and not a second attempt, and +noedns matches the demand above that answers
        // carry no EDNS.
        auto r = testsupport::run({"kdig", "@127.0.0.1", "-p", std::to_string(server_.port()), "+notcp", "+retry=0",
                                   "+timeout=10", "+noedns", text(ldns_rr_owner(q)), type.get()});
        EXPECT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
        // kdig prints the RCODE in its header line, for example "status: NXDOMAIN", which proves
        // that an independent parser reads the same code.
        EXPECT_NE(r.out.find(std::string{"status: "} + rcode.get()), std::string::npos) << what << "\n" << r.out;
        // kdig asks in lower case and notes the question's other letter case.
        std::string name = text(ldns_rr_owner(q));
        // Names such as "Blocked.Test." are let off the warning check below. For a name entirely
        // in lower case any warning from kdig is a failure.
        bool mixed_case = std::any_of(name.begin(), name.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
        if (!mixed_case) {
            EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << what << "\n" << r.err;
        }
    }

    ReplayServer server_;
};

// The empty pattern content marks the rule as an adblock-style one without an address. Its text
// also appears in the failure messages.
DnsFilter::Rule adblock(const std::string& text) {
    return DnsFilter::Rule{.filter_id = 1, .text = text, .content = dnsfilter::PatternContent{}};
}
// The address goes into the content exactly as spelled, without being normalised, because the
// spelling matters: "::" and "0:0::0" lead to different answers in the table below.
DnsFilter::Rule hosts(const std::string& address) {
    return DnsFilter::Rule{
        .filter_id = 2, .text = address + " blocked.test", .content = dnsfilter::HostsContent{address}};
}

// Each row is one call without an upstream response. The outcome is a packet, a null packet, or
// the demand for an upstream response first, and only real packets go on to check_answer.
TEST_F(SynthesizedTest, BlockingAnswers) {
    struct Case {
        // Kept as a plain number so that rows can also hold 4 and 77, for which the expected
        // result is a null packet.
        uint32_t mode;  // the mode of the rules' kind
        ldns_rr_type type;
        const char* v4;
        const char* v6;
        std::vector<DnsFilter::Rule> rules;
        const char* expect;  // describe(), "needs response" or "none"
    };
    const auto A = LDNS_RR_TYPE_A;
    const auto AAAA = LDNS_RR_TYPE_AAAA;
    const auto TXT = LDNS_RR_TYPE_TXT;
    const auto HTTPS = LDNS_RR_TYPE_HTTPS;
    const auto rule = adblock("||blocked.test^");
    const std::vector<Case> cases = {
        {UNSPECIFIED_ADDRESS, A, "", "", {rule}, "NOERROR A 0.0.0.0"},
        {UNSPECIFIED_ADDRESS, AAAA, "", "", {rule}, "NOERROR AAAA ::"},
        {UNSPECIFIED_ADDRESS, TXT, "", "", {rule}, "NOERROR SOA"},
        {UNSPECIFIED_ADDRESS, A, "192.0.2.1", "2001:db8::1", {rule}, "NOERROR A 0.0.0.0"},
        {UNSPECIFIED_ADDRESS, HTTPS, "", "", {rule}, "NOERROR SOA"},
        {UNSPECIFIED_ADDRESS, HTTPS, "192.0.2.1", "", {rule}, "needs response"},
        {REFUSED, A, "", "", {rule}, "REFUSED"},
        {REFUSED, TXT, "", "", {rule}, "REFUSED"},
        {NXDOMAIN, A, "", "", {rule}, "NXDOMAIN SOA"},
        {NXDOMAIN, AAAA, "", "", {rule}, "NXDOMAIN SOA"},
        {ADDRESS, A, "", "", {rule}, "NOERROR A 0.0.0.0"},
        {ADDRESS, AAAA, "", "", {rule}, "NOERROR AAAA ::"},
        {ADDRESS, A, "192.0.2.1", "", {rule}, "NOERROR A 192.0.2.1"},
        {ADDRESS, AAAA, "192.0.2.1", "", {rule}, "NOERROR SOA"},
        {ADDRESS, AAAA, "0.0.0.0", "", {rule}, "NOERROR AAAA ::"},
        {ADDRESS, A, "", "2001:db8::1", {rule}, "NOERROR SOA"},
        {ADDRESS, AAAA, "", "2001:db8::1", {rule}, "NOERROR AAAA 2001:db8::1"},
        {ADDRESS, A, "", "::", {rule}, "NOERROR A 0.0.0.0"},
        {ADDRESS, TXT, "192.0.2.1", "", {rule}, "NOERROR SOA"},
        {ADDRESS, HTTPS, "", "2001:db8::1", {rule}, "needs response"},
        {4, A, "", "", {rule}, "none"},
        {77, AAAA, "", "", {rule}, "none"},
        // Hosts-file rules: a blocking address gives the hosts mode's answer.
        {REFUSED, A, "", "", {hosts("::")}, "REFUSED"},
        {REFUSED, A, "", "", {hosts("::1")}, "REFUSED"},
        {REFUSED, A, "", "", {hosts("[::]")}, "REFUSED"},
        {REFUSED, A, "", "", {hosts("[::1]")}, "REFUSED"},
        {REFUSED, A, "", "", {hosts("0.0.0.0")}, "REFUSED"},
        {REFUSED, A, "", "", {hosts("127.0.0.1")}, "REFUSED"},
        {REFUSED, A, "", "", {hosts("127.0.0.2")}, "NOERROR A 127.0.0.2"},
        {REFUSED, A, "", "", {hosts("0:0::0")}, "NOERROR SOA"},
        {ADDRESS, A, "", "", {hosts("0.0.0.0")}, "NOERROR A 0.0.0.0"},
        {NXDOMAIN, AAAA, "", "", {hosts("127.0.0.2"), hosts("0.0.0.0")}, "NXDOMAIN SOA"},
        {ADDRESS, A, "", "", {hosts("192.0.2.1"), hosts("192.0.2.2")}, "NOERROR A 192.0.2.1 A 192.0.2.2"},
        {ADDRESS, A, "", "", {hosts("2001:db8::5")}, "NOERROR SOA"},
        {ADDRESS, AAAA, "", "", {hosts("2001:db8::5"), hosts("192.0.2.1")}, "NOERROR AAAA 2001:db8::5"},
        {ADDRESS, TXT, "", "", {hosts("192.0.2.1")}, "NOERROR SOA"},
        {ADDRESS, HTTPS, "", "", {hosts("192.0.2.1")}, "needs response"},
        // The first rule decides the kind; rules of the other kind add no address.
        {ADDRESS, A, "", "", {hosts("192.0.2.3"), rule}, "NOERROR A 192.0.2.3"},
    };
    for (const Case& c : cases) {
        DnsProxySettings settings = DnsProxySettings::get_default();
        // Both modes get the row's value, so it applies whichever kind of rule comes first in the
        // row.
        settings.rule_blocking_mode = static_cast<BlockingMode>(c.mode);
        settings.hosts_blocking_mode = static_cast<BlockingMode>(c.mode);
        settings.custom_blocking_ipv4 = c.v4;
        settings.custom_blocking_ipv6 = c.v6;
        // An unusual value, so that check_answer can tell a TTL taken from the settings from one
        // fixed in the code.
        settings.blocking_ttl = 1234;
        // The pointers refer to the rules inside the table, which outlives the loop body. Their
        // order is kept, since the first rule decides the kind.
        std::vector<const DnsFilter::Rule*> rules;
        for (const auto& r : c.rules) {
            rules.push_back(&r);
        }
        ldns_pkt_ptr request = make_request("blocked.test.", c.type);
        CharPtr type{ldns_rr_type2str(c.type)};
        std::string what = fmt::format("mode {} {} v4 '{}' v6 '{}' first rule '{}'", c.mode, type.get(), c.v4, c.v6,
                                       c.rules.front().text);
        BlockingResponse r = create_blocking_response(request.get(), nullptr, settings, rules, nullptr);
        // NeedsResponse is a result of its own and holds no packet, so there is nothing further to
        // check in this row.
        if (std::string{c.expect} == "needs response") {
            EXPECT_TRUE(std::holds_alternative<NeedsResponse>(r)) << what;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ldns_pkt_ptr>(r)) << what;
        const ldns_pkt_ptr& pkt = std::get<ldns_pkt_ptr>(r);
        // Here the variant does hold the packet alternative, but the pointer in it is null. The
        // two outcomes must not be confused.
        if (std::string{c.expect} == "none") {
            EXPECT_EQ(pkt, nullptr) << what;
            continue;
        }
        ASSERT_NE(pkt, nullptr) << what;
        EXPECT_EQ(describe(pkt.get()), c.expect) << what;
        check_answer(request.get(), pkt.get(), settings, what);
    }
}

TEST(BlockingAddressTest, ExactTexts) {
    // The match is on the text and not on the address it stands for. "::0" and "0:0::0" mean the
    // same as "::" and are still refused, as are padded texts and an unclosed bracket.
    for (const char* yes : {"::", "::1", "[::]", "[::1]", "0.0.0.0", "127.0.0.1"}) {
        EXPECT_TRUE(is_blocking_address(yes)) << yes;
    }
    for (const char* no : {"127.0.0.2", " 0.0.0.0", "0.0.0.0 ", "0:0::0", "::0", "[::1", "127.1", "", "localhost"}) {
        EXPECT_FALSE(is_blocking_address(no)) << no;
    }
}

TEST_F(SynthesizedTest, SoaRecord) {
    DnsProxySettings settings = DnsProxySettings::get_default();
    settings.blocking_ttl = 777;
    struct Case {
        std::string name;
        std::string rname;
    };
    std::string long_label(62, 'x');
    // 4 labels of 62 octets and one of 2: 4 * 63 + 3 + 1 = 256 octets would exceed 255
    // with "hostmaster." in front even for shorter names.
    std::string name250 = long_label + "." + long_label + "." + long_label + "." + std::string(59, 'y') + ".";
    // The wire form is one octet longer than the text with its final dot: three labels take 3 * 63
    // and the last one 60, which makes 249 characters and 250 octets. The label "hostmaster" needs
    // 11 more, and 261 is over the limit of 255, so the bare "hostmaster." is expected.
    ASSERT_EQ(name250.size() + 1, 250U);
    // Six characters fewer give 244 octets. With the 11 for "hostmaster" that is exactly 255, the
    // longest name that still fits.
    std::string name244 = long_label + "." + long_label + "." + long_label + "." + std::string(53, 'y') + ".";
    const Case cases[] = {
        {"Blocked.Test.", "hostmaster.Blocked.Test."},
        {"a.b.c.", "hostmaster.a.b.c."},
        {name244, "hostmaster." + name244},
        {name250, "hostmaster."},
    };
    for (const Case& c : cases) {
        ldns_pkt_ptr request = make_request(c.name, LDNS_RR_TYPE_TXT);
        // The serial is the current time plus 100500. Reading the clock before and after the call
        // gives a range that holds even if the second changes in between.
        auto before = static_cast<uint32_t>(std::time(nullptr) + 100500);
        ldns_rr_ptr soa = create_soa_record(request.get(), settings, 60);
        auto after = static_cast<uint32_t>(std::time(nullptr) + 100500);
        ASSERT_EQ(ldns_rr_rd_count(soa.get()), 7U);
        // The owner is compared as text, so the letter case of "Blocked.Test." has to survive.
        EXPECT_EQ(text(ldns_rr_owner(soa.get())), c.name);
        EXPECT_EQ(ldns_rr_ttl(soa.get()), 777U);
        EXPECT_EQ(ldns_rr_get_class(soa.get()), LDNS_RR_CLASS_IN);
        EXPECT_EQ(text(ldns_rr_rdf(soa.get(), 0)), "placeholder.invalid.");
        EXPECT_EQ(text(ldns_rr_rdf(soa.get(), 1)), c.rname) << c.name.size();
        uint32_t serial = ldns_rdf2native_int32(ldns_rr_rdf(soa.get(), 2));
        EXPECT_GE(serial, before);
        EXPECT_LE(serial, after);
        // Rdata fields 3 to 6 are refresh, retry, expire and minimum. Only retry varies: it is the
        // 60 passed to create_soa_record above.
        const uint32_t rest[] = {1800, 60, 604800, 86400};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(ldns_rdf2native_int32(ldns_rr_rdf(soa.get(), 3 + i)), rest[i]) << i;
        }
        // The retry value is passed through to the SOA, so 900 must turn up in rdata field 4 of
        // the authority record.
        ldns_pkt_ptr nodata = create_nodata_response(request.get(), settings, 900);
        EXPECT_EQ(describe(nodata.get()), "NOERROR SOA");
        EXPECT_EQ(ldns_rdf2native_int32(ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_authority(nodata.get()), 0), 4)), 900U);
        check_answer(request.get(), nodata.get(), settings, c.name);
    }
    // The skeleton of a request without a question has none either.
    ldns_pkt_ptr empty{ldns_pkt_new()};
    ldns_pkt_ptr skeleton = create_response_by_request(empty.get());
    EXPECT_EQ(ldns_pkt_qdcount(skeleton.get()), 0);
    EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_question(skeleton.get())), 0U);
}

// An HTTPS answer as an upstream would give it.
ldns_pkt_ptr https_upstream_response(const ldns_pkt* request) {
    // Cloning the request keeps its id and question. The record has hints of both families, so any
    // that survive the replacement are noticed.
    ldns_pkt_ptr pkt{ldns_pkt_clone(request)};
    ldns_pkt_set_qr(pkt.get(), true);
    ldns_rr* rr = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&rr,
                                  "blocked.test. 300 IN HTTPS 1 . alpn=h2,h3 ipv4hint=192.0.2.7,192.0.2.8 "
                                  "ipv6hint=2001:db8::7 port=8443",
                                  0, nullptr, nullptr),
              LDNS_STATUS_OK);
    // The packet takes over the record and frees it with itself.
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr);
    return pkt;
}

// Follows the two steps that an HTTPS question needs: the first call asks for an upstream
// response, and the second one puts the blocking addresses in place of that response's hints.
TEST_F(SynthesizedTest, HttpsAnsweredWithAddresses) {
    struct Case {
        const char* v4;
        const char* v6;
        std::vector<DnsFilter::Rule> rules;
        // Expected with IPv4 before IPv6, whatever the order of the rules. The last row gives them
        // as IPv4, IPv6, IPv4 and expects both IPv4 hints first.
        std::vector<std::string> hints;
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", "", {adblock("||blocked.test^")}, {"192.0.2.1"}},
        {"", "2001:db8::1", {adblock("||blocked.test^")}, {"2001:db8::1"}},
        {"192.0.2.1", "2001:db8::1", {adblock("||blocked.test^")}, {"192.0.2.1", "2001:db8::1"}},
        {"",
         "",
         {hosts("198.51.100.1"), hosts("2001:db8::99"), hosts("198.51.100.2")},
         {"198.51.100.1", "198.51.100.2", "2001:db8::99"}},
    };
    for (const Case& c : cases) {
        DnsProxySettings settings = DnsProxySettings::get_default();
        // Only the mode for adblock rules is set. The hosts row keeps the default mode, and its
        // addresses are not blocking addresses, so they are used as they stand.
        settings.rule_blocking_mode = ADDRESS;
        settings.custom_blocking_ipv4 = c.v4;
        settings.custom_blocking_ipv6 = c.v6;
        std::vector<const DnsFilter::Rule*> rules;
        for (const auto& r : c.rules) {
            rules.push_back(&r);
        }
        ldns_pkt_ptr request = make_request("blocked.test.", LDNS_RR_TYPE_HTTPS);
        ASSERT_TRUE(std::holds_alternative<NeedsResponse>(
            create_blocking_response(request.get(), nullptr, settings, rules, nullptr)));
        ldns_pkt_ptr upstream = https_upstream_response(request.get());
        BlockingResponse r = create_blocking_response(request.get(), upstream.get(), settings, rules, nullptr);
        ASSERT_TRUE(std::holds_alternative<ldns_pkt_ptr>(r));
        // A borrowed pointer: the packet belongs to `r`, which has to stay in place until the end
        // of the iteration.
        ldns_pkt* pkt = std::get<ldns_pkt_ptr>(r).get();
        EXPECT_EQ(SvcbHttpsHelpers::get_ip_hints(pkt), c.hints);
        // Field 2 of an HTTPS record holds the parameters, after priority and target. Those that
        // are not hints must come through unchanged.
        std::string params = text(ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(pkt), 0), 2));
        EXPECT_NE(params.find("alpn=h2,h3"), std::string::npos) << params;
        EXPECT_NE(params.find("port=8443"), std::string::npos) << params;
        // The upstream's packet itself is untouched.
        EXPECT_EQ(SvcbHttpsHelpers::get_ip_hints(upstream.get()),
                  (std::vector<std::string>{"192.0.2.7", "192.0.2.8", "2001:db8::7"}));
        // describe() would show only the priority of an HTTPS record, so the round trip compares
        // the hints instead of using check_answer.
        Uint8Vector wire = to_wire(pkt);
        ldns_pkt* back = nullptr;
        ASSERT_EQ(ldns_wire2pkt(&back, wire.data(), wire.size()), LDNS_STATUS_OK);
        ldns_pkt_ptr parsed{back};
        EXPECT_EQ(SvcbHttpsHelpers::get_ip_hints(parsed.get()), c.hints);
        server_.set(wire);
        auto run = testsupport::run({"kdig", "@127.0.0.1", "-p", std::to_string(server_.port()), "+notcp", "+retry=0",
                                     "+timeout=10", "+noedns", "blocked.test.", "HTTPS"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("port=8443"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.hints.front()), std::string::npos) << run.out;
    }
}

// No origin or default TTL is given to the parser, so the text must hold a full owner name and its
// own TTL.
ldns_rr_ptr record(const std::string& text) {
    ldns_rr* rr = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
    return ldns_rr_ptr{rr};
}

TEST_F(SynthesizedTest, RewriteAnswers) {
    DnsProxySettings settings = DnsProxySettings::get_default();
    // The records below have TTL 10, so check_answer can see that it is replaced by 99.
    settings.blocking_ttl = 99;
    {
        // CNAME and A: the CNAME is owned by the question's name, the A keeps its owner,
        // the TXT record is not of the question's type.
        dnsfilter::RewriteAnswer rewrite;
        rewrite.records.push_back(record("placeholder. 10 IN CNAME target.example."));
        rewrite.records.push_back(record("target.example. 10 IN A 192.0.2.77"));
        rewrite.records.push_back(record("placeholder. 10 IN TXT \"no\""));
        rewrite.cname = "target.example.";
        ldns_pkt_ptr request = make_request("Rewritten.Test.", LDNS_RR_TYPE_A);
        // The rule list is empty here: the rewrite alone is enough to produce the answer.
        BlockingResponse r = create_blocking_response(request.get(), nullptr, settings, {}, &rewrite);
        const ldns_pkt* pkt = std::get<ldns_pkt_ptr>(r).get();
        EXPECT_EQ(describe(pkt), "NOERROR CNAME target.example. A 192.0.2.77");
        EXPECT_EQ(text(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_answer(pkt), 0))), "Rewritten.Test.");
        EXPECT_EQ(text(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_answer(pkt), 1))), "target.example.");
        check_answer(request.get(), pkt, settings, "cname");
    }
    {
        // The rule engine's own rewrite: an RCODE, and an address without a CNAME.
        DnsFilter::EngineParams params;
        // The two rules cover both results of a rewrite, an RCODE without records and an address
        // without a CNAME. The filter text is handed over directly, not as a file path.
        params.filters.push_back({.id = 1,
                                  .data = "||rcode.test^$dnsrewrite=REFUSED\n"
                                          "||address.test^$dnsrewrite=NOERROR;A;192.0.2.55\n",
                                  .in_memory = true});
        auto [engine, error] = DnsFilter::create(params);
        ASSERT_NE(engine, nullptr);
        struct Case {
            const char* name;
            const char* expect;
        };
        for (const Case& c : {Case{"rcode.test.", "REFUSED"}, Case{"address.test.", "NOERROR A 192.0.2.55"}}) {
            std::string domain{c.name};
            // ldns wants the name with its final dot and the engine is asked without it, so
            // "rcode.test." is looked up as "rcode.test".
            domain.pop_back();
            // This is the full path from a name to an answer: match the rules, keep the effective
            // ones, combine the rewrite rules into one answer, and build the packet from it.
            auto rules = DnsFilter::match(engine, {.domain = domain, .rr_type = LDNS_RR_TYPE_A});
            auto effective = DnsFilter::select_effective_rules(rules);
            auto outcome = DnsFilter::apply_dnsrewrite_rules(effective.rewrite_rules);
            ASSERT_TRUE(outcome.answer.has_value()) << c.name;
            ldns_pkt_ptr request = make_request(c.name, LDNS_RR_TYPE_A);
            BlockingResponse r =
                create_blocking_response(request.get(), nullptr, settings, effective.rules, &*outcome.answer);
            const ldns_pkt* pkt = std::get<ldns_pkt_ptr>(r).get();
            EXPECT_EQ(describe(pkt), c.expect) << c.name;
            check_answer(request.get(), pkt, settings, c.name);
        }
        // The engine is a handle that is released by hand, after the last lookup has used it.
        DnsFilter::destroy(engine);
    }
}

TEST_F(SynthesizedTest, AddressAnswerRecords) {
    DnsProxySettings settings = DnsProxySettings::get_default();
    ldns_pkt_ptr a = make_request("host.test.", LDNS_RR_TYPE_A);
    // The addresses become one record each, in the given order.
    ldns_pkt_ptr pkt = create_address_answer(a.get(), settings, LDNS_RR_TYPE_A, {"192.0.2.1", "192.0.2.2"});
    EXPECT_EQ(describe(pkt.get()), "NOERROR A 192.0.2.1 A 192.0.2.2");
    check_answer(a.get(), pkt.get(), settings, "two A");
    ldns_pkt_ptr aaaa = make_request("host.test.", LDNS_RR_TYPE_AAAA);
    // The brackets around an IPv6 address are dropped on the way, so "[::1]" is answered as "::1".
    pkt = create_address_answer(aaaa.get(), settings, LDNS_RR_TYPE_AAAA, {"[::1]", "2001:db8::2"});
    EXPECT_EQ(describe(pkt.get()), "NOERROR AAAA ::1 AAAA 2001:db8::2");
    check_answer(aaaa.get(), pkt.get(), settings, "two AAAA");
}

}  // namespace
}  // namespace hc::dns
