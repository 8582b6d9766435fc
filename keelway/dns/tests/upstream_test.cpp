#include "keelway/dns/upstream/upstream.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/net/socket.h"
#include "keelway/dns/upstream/upstream_factory.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

TEST(DnsErrorTexts, EveryCode) {
    const char* texts[] = {
        "Can't encode request",
        "Can't decode reply",
        "Error encrypting query for server",
        "Error decrypting server reply",
        "Failed to resolve address of DNS server",
        "Error while handshaking to server",
        "Connection should be retried",
        "Packet ID of reply doesn't match request",
        "Request packet too short",
        "Response packet too short",
        "Response was truncated",
        "Nested DNS request failed",
        "CURL request failed",
        "Bad response",
        "Socket error",
        "Couldn't connect to outbound proxy",
        "Connection error",
        "Internal error",
        "Timed out",
        "Shutting down",
        "Upstream exchange error",
        "Possibly missing the Local Network permission",
        "Bootstrapping failed, possibly missing the Local Network permission",
    };
    for (int code = 0; code <= 22; ++code) {
        EXPECT_EQ(code_text(static_cast<DnsError>(code)), texts[code]) << code;
    }
    const char* init_texts[] = {
        "Server name is empty",
        "Bootstrap should not be empty when server IP address is not known",
        "Failed to create bootstrapper",
        "Passed server address is not valid",
        "Failed to initialize SSL context",
        "Failed to initialize system resolver",
    };
    for (int code = 0; code <= 5; ++code) {
        EXPECT_EQ(code_text(static_cast<Upstream::InitError>(code)), init_texts[code]) << code;
    }
    const char* create_texts[] = {
        "Invalid URL",
        "Invalid DNS stamp",
        "Passed fingerprint is not valid",
        "Error initializing upstream",
        "SystemUpstream is only supported on Apple platforms",
    };
    for (int code = 0; code <= 4; ++code) {
        EXPECT_EQ(code_text(static_cast<UpstreamFactory::UpstreamCreateError>(code)), create_texts[code]) << code;
    }
}

// Three levels as a failed upstream creation reports them, each made in its own function.
int g_line_socket = 0;
int g_line_dns = 0;
int g_line_create = 0;

Error<SocketError> socket_failure() {
    g_line_socket = __LINE__ + 1;
    return make_error(SE_TIMED_OUT);
}
Error<DnsError> dns_failure() {
    g_line_dns = __LINE__ + 1;
    return make_error(DE_TIMED_OUT, "Timed out while waiting for DNS reply via UDP", socket_failure());
}
Error<UpstreamFactory::UpstreamCreateError> create_failure() {
    g_line_create = __LINE__ + 1;
    return make_error(UpstreamFactory::UCE_INIT_FAILED, {}, dns_failure());
}

TEST(DnsErrorTexts, FullAndShortFormsWithCauses) {
    Error<DnsError> alone = dns_failure();
    EXPECT_EQ(alone->short_str(), "Timed out: Timed out while waiting for DNS reply via UDP. Timed out");

    Error<UpstreamFactory::UpstreamCreateError> chain = create_failure();
    const std::string full = "Error at hc::dns::{anonymous}::create_failure:" + std::to_string(g_line_create) +
                             ": Error initializing upstream\nCaused by: Error at hc::dns::{anonymous}::dns_failure:" +
                             std::to_string(g_line_dns) +
                             ": Timed out: Timed out while waiting for DNS reply via UDP\nCaused by: Error at "
                             "hc::dns::{anonymous}::socket_failure:" +
                             std::to_string(g_line_socket) + ": Timed out";
    EXPECT_EQ(chain->str(), full);
    EXPECT_EQ(chain->short_str(),
              "Error initializing upstream. Timed out: Timed out while waiting for DNS reply via UDP. Timed out");

    Error<DnsError> no_message = make_error(DE_SHUTTING_DOWN);
    EXPECT_EQ(no_message->short_str(), "Shutting down");
    EXPECT_EQ(no_message->str(), "Error at " + std::string{no_message->location()} + ":" +
                                     std::to_string(no_message->line()) + ": Shutting down");
}

// The interface's shared steps need a kind; this one only checks its address.
class UrlUpstream : public Upstream {
public:
    using Upstream::Upstream;
    Error<InitError> init() override { return {}; }
    coro::Task<ExchangeResult> exchange(const ldns_pkt* request, const DnsMessageInfo* info) override {
        (void)request;
        (void)info;
        co_return make_error(DE_INTERNAL_ERROR);
    }
};

struct Kind {
    const char* name;
    bool creds;
    bool path;
    uint16_t port;
    bool lower;
};
constexpr Kind kPlain{"plain", false, false, 53, false};
constexpr Kind kDot{"dot", false, false, 853, false};
constexpr Kind kDoq{"doq", false, false, 853, false};
constexpr Kind kDoh{"doh", true, true, 443, true};

TEST(UpstreamUrl, InitUrlPortTable) {
    EventLoopPtr loop = EventLoop::create();
    UpstreamFactoryConfig config{.loop = *loop};
    struct Case {
        Kind kind;
        const char* address;
        const char* message;  // empty: accepted
        uint16_t port;
        const char* host;
        const char* path;
    } cases[] = {
        {kDot, "tls://user:pass@dns.example", "Unexpected credentials", 0, "", ""},
        {kDot, "tls://user@dns.example", "Unexpected credentials", 0, "", ""},
        {kDoh, "https://user@dns.example/dns-query", "Both username and password should be specified", 0, "", ""},
        {kDoh, "https://:pass@dns.example/dns-query", "Both username and password should be specified", 0, "", ""},
        {kDoh, "https://user:pass@dns.example/dns-query", "", 443, "dns.example", "/dns-query"},
        {kDot, "tls://dns.example/", "", 853, "dns.example", "/"},
        {kDot, "tls://dns.example", "", 853, "dns.example", ""},
        {kDot, "tls://dns.example/x", "Unexpected path", 0, "", ""},
        {kDoq, "quic://dns.example/dns-query", "Unexpected path", 0, "", ""},
        {kDot, "tls://dns.example:8853", "", 8853, "dns.example", ""},
        {kDoq, "quic://dns.example", "", 853, "dns.example", ""},
        {kPlain, "udp://192.0.2.1", "", 53, "192.0.2.1", ""},
        {kPlain, "tcp://192.0.2.1:5353", "", 5353, "192.0.2.1", ""},
        {kDoh, "h3://dns.example", "", 443, "dns.example", "/"},
        {kDoh, "h3://dns.example/q", "", 443, "dns.example", "/q"},
        {kDoh, "https://dns.example", "", 443, "dns.example", "/"},
        {kDoh, "https://DNS.Example:8443/q", "", 8443, "dns.example", "/q"},
        {kDot, "tls://DNS.Example", "", 853, "DNS.Example", ""},
        {kDot, "tls://[::1]:853", "", 853, "[::1]", ""},
        {kDot, "tls://dns.example:65536", "Invalid URL", 0, "", ""},
        {kDot, "not a url", "Invalid URL", 0, "", ""},
        {kDot, "tls://", "Host cannot be empty", 0, "", ""},
        {kPlain, "udp://:53", "Invalid URL", 0, "", ""},
        {kDoh, "h3://", "Host cannot be empty", 0, "", ""},
        // An explicit port 0 names no port: every kind gives its default, as without one.
        {kPlain, "udp://192.0.2.1:0", "", 53, "192.0.2.1", ""},
        {kPlain, "tcp://192.0.2.1:0", "", 53, "192.0.2.1", ""},
        {kDot, "tls://dns.example:0", "", 853, "dns.example", ""},
        {kDot, "tls://[::1]:0", "", 853, "[::1]", ""},
        {kDoq, "quic://dns.example:0", "", 853, "dns.example", ""},
        {kDoh, "https://dns.example:0/q", "", 443, "dns.example", "/q"},
        {kDoh, "h3://dns.example:0", "", 443, "dns.example", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.kind.name} + " " + c.address);
        UpstreamOptions options;
        options.address = c.address;
        UrlUpstream upstream{options, config};
        Error<Upstream::InitError> error = upstream.init_url_port(c.kind.creds, c.kind.path, c.kind.port, c.kind.lower);
        if (*c.message != '\0') {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code(), Upstream::IE_INVALID_ADDRESS);
            EXPECT_EQ(error->message(), c.message);
            EXPECT_EQ(error->short_str(), std::string{"Passed server address is not valid: "} + c.message);
            EXPECT_EQ(upstream.port(), 0);
            EXPECT_TRUE(upstream.url().host.empty());
            continue;
        }
        ASSERT_EQ(error, nullptr) << error->str();
        EXPECT_EQ(upstream.port(), c.port);
        EXPECT_EQ(upstream.url().host, c.host);
        EXPECT_EQ(upstream.url().path, c.path);
    }
}

TEST(UpstreamUrl, HostnameWithoutBrackets) {
    EventLoopPtr loop = EventLoop::create();
    UpstreamFactoryConfig config{.loop = *loop};
    struct Case {
        const char* address;
        const char* hostname;
    } cases[] = {
        {"tls://[::1]", "::1"},
        {"tls://[2001:db8::1]:853", "2001:db8::1"},
        {"tls://dns.example", "dns.example"},
        {"tls://192.0.2.1", "192.0.2.1"},
    };
    for (const Case& c : cases) {
        UpstreamOptions options;
        options.address = c.address;
        UrlUpstream upstream{options, config};
        ASSERT_EQ(upstream.init_url_port(false, false, 853, false), nullptr) << c.address;
        EXPECT_EQ(upstream.url_hostname(), c.hostname) << c.address;
    }
}

TEST(UpstreamUrl, ServerAddresses) {
    EventLoopPtr loop = EventLoop::create();
    const IpAddress a = Ipv4Address{192, 0, 2, 1};
    const IpAddress b = SocketAddress{"2001:db8::1", 0}.address();
    const SocketAddress a53{"192.0.2.1", 53};
    const SocketAddress b53{"2001:db8::1", 53};
    struct Case {
        std::vector<IpAddress> known;
        bool ipv6;
        std::vector<SocketAddress> expected;
    } cases[] = {
        {{a, a, b}, false, {a53}},
        {{b}, false, {b53}},
        {{a, a, b}, true, {a53, b53}},
        {{b, a}, true, {b53, a53}},
        {{std::monostate{}, a}, true, {a53}},
        {{}, true, {}},
    };
    for (const Case& c : cases) {
        UpstreamOptions options;
        options.address = "192.0.2.1";
        options.known_addresses = c.known;
        UrlUpstream upstream{options, UpstreamFactoryConfig{.loop = *loop, .ipv6_available = c.ipv6}};
        EXPECT_EQ(upstream.server_addresses(53), c.expected) << c.known.size() << " " << c.ipv6;
    }
}

TEST(UpstreamRtt, SamplesStartAtFiftyAndWrap) {
    RttSamples rtt;
    for (int64_t s : rtt.samples) {
        EXPECT_EQ(s, 50);
    }
    for (int64_t i = 1; i <= 11; ++i) {
        rtt.add(i);
    }
    EXPECT_EQ(rtt.writes, 11U);
    EXPECT_EQ(rtt.samples[0], 11);
    EXPECT_EQ(rtt.samples[1], 2);
    EXPECT_EQ(rtt.samples[9], 10);
}

TEST(UpstreamHelpers, LdnsStatusNamesAndQuestionOwner) {
    EXPECT_EQ(ldns_status_name(LDNS_STATUS_OK), "LDNS_STATUS_OK");
    EXPECT_EQ(ldns_status_name(LDNS_STATUS_EMPTY_LABEL), "LDNS_STATUS_EMPTY_LABEL");
    EXPECT_EQ(ldns_status_name(LDNS_STATUS_INVALID_SVCPARAM_VALUE), "LDNS_STATUS_INVALID_SVCPARAM_VALUE");
    EXPECT_EQ(static_cast<int>(LDNS_STATUS_INVALID_SVCPARAM_VALUE), 118);
    EXPECT_EQ(ldns_status_name(static_cast<ldns_status>(119)), "");

    ldns_pkt* query = nullptr;
    ASSERT_EQ(ldns_pkt_query_new_frm_str(&query, "Example.Test.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD),
              LDNS_STATUS_OK);
    ldns_pkt_ptr owned{query};
    EXPECT_EQ(question_owner(owned.get()), "Example.Test.");
    ldns_pkt_ptr empty{ldns_pkt_new()};
    EXPECT_EQ(question_owner(empty.get()), std::nullopt);
}

}  // namespace
}  // namespace hc::dns
