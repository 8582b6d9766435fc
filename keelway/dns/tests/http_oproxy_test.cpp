// The HTTP CONNECT proxy client over recording sockets: the request on the wire and
// how replies are read.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "keelway/dns/net/http_oproxy.h"
#include "keelway/dns/tests/support/proxy_doubles.h"

namespace hc::dns {
namespace {

using test::as_texts;
using test::bytes;
using test::ProxyOwner;
using test::RecordingBootstrapper;
using test::RecordingSocket;
using test::RecordingSockets;
using test::request;
using test::settings_for;

// ---- HTTP CONNECT: the request ----

struct ConnectRequestCase {
    const char* name;
    AddressVariant peer;
    bool credentials;
    // Each entry is the content of one send on the socket, in order, not just a piece of the
    // joined text.
    std::vector<std::string> parts;
};

// The request goes out in six sends, or nine with credentials, which add a header name, its value
// and a line end. The target carries the port while Host does not, and an IPv6 address is put in
// brackets in both.
TEST(HttpConnectRequest, EachPartIsOneSendInOrder) {
    const std::vector<ConnectRequestCase> cases{
        {"name",
         NamePort{"dns.example", 853},
         false,
         {"CONNECT ", "dns.example:853", " HTTP/1.1\r\nHost: ", "dns.example", "\r\n", "\r\n"}},
        {"name with credentials",
         NamePort{"dns.example", 853},
         true,
         {"CONNECT ", "dns.example:853", " HTTP/1.1\r\nHost: ", "dns.example", "\r\n", "Proxy-Authorization: Basic ",
          "dXNlcjpwYXNzOndvcmQ=", "\r\n", "\r\n"}},
        {"ipv4",
         SocketAddress{"192.0.2.1", 53},
         false,
         {"CONNECT ", "192.0.2.1:53", " HTTP/1.1\r\nHost: ", "192.0.2.1", "\r\n", "\r\n"}},
        {"ipv6",
         SocketAddress{"2001:db8::1", 53},
         true,
         {"CONNECT ", "[2001:db8::1]:53", " HTTP/1.1\r\nHost: ", "[2001:db8::1]", "\r\n", "Proxy-Authorization: Basic ",
          "dXNlcjpwYXNzOndvcmQ=", "\r\n", "\r\n"}},
    };
    for (const ConnectRequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSockets sockets;
        // The password has a colon in it on purpose: in Basic authentication only the first colon
        // separates the user from the password.
        auto settings =
            settings_for(OPP_HTTP_CONNECT, "127.0.0.1", 3128,
                         c.credentials ? std::optional<OutboundProxyAuthInfo>({"user", "pass:word"}) : std::nullopt);
        HttpOProxy proxy(&settings, sockets.parameters());
        ProxyOwner owner;
        auto id = proxy.connect(request(c.peer, owner));
        ASSERT_TRUE(id.has_value());
        ASSERT_EQ(sockets.made.size(), 1u);
        // Plain HTTP CONNECT, so the socket to the proxy is made without TLS settings.
        EXPECT_FALSE(sockets.made[0].secure.has_value());
        sockets.last().play_connected();
        EXPECT_EQ(as_texts(sockets.last().sent), c.parts);
        // Reaching the proxy is reported on its own. "connected" has to wait for the proxy's
        // reply, which has not been played yet.
        EXPECT_EQ(owner.kinds(), std::vector<std::string>{"proxy_connected"});
        // Bytes sent before the reply go out unchanged.
        ASSERT_EQ(proxy.send(*id, bytes("early")), nullptr);
        EXPECT_EQ(as_texts(sockets.last().sent).back(), "early");
    }
}

TEST(HttpConnectRequest, OverTlsTheProxyIsNamedByItsAddressAndSharesOneSessionCache) {
    RecordingSockets sockets;
    auto settings = settings_for(OPP_HTTPS_CONNECT, "proxy.test", 8443);
    RecordingBootstrapper bootstrapper;
    HttpOProxy proxy(&settings, sockets.parameters(&bootstrapper));
    ProxyOwner a;
    ProxyOwner b;
    ASSERT_TRUE(proxy.connect(request(NamePort{"dns.example", 853}, a)).has_value());
    ASSERT_TRUE(proxy.connect(request(NamePort{"dns.example", 853}, b)).has_value());
    // Both connections need the proxy's address, yet there is one lookup: the second joins the one
    // under way, and its answer serves both.
    ASSERT_EQ(bootstrapper.requests.size(), 1u);
    // The answer carries port 1 to show that it is ignored: the sockets must go to 8443, the port
    // from the settings.
    bootstrapper.requests[0].on_done(SocketAddress{"127.0.0.1", 1});
    ASSERT_EQ(sockets.made.size(), 2u);
    for (const auto& made : sockets.made) {
        ASSERT_TRUE(made.secure.has_value());
        // TLS is set up for the proxy and not for dns.example, the peer behind it.
        EXPECT_EQ(made.secure->server_name, "proxy.test");
        EXPECT_TRUE(made.secure->alpn.empty());
        EXPECT_TRUE(made.secure->fingerprints.empty());
        EXPECT_FALSE(made.secure->enable_post_quantum_cryptography);
        ASSERT_NE(made.secure->session_cache, nullptr);
        // The cache is named with the port, unlike the server name above.
        EXPECT_EQ(made.secure->session_cache->server_name(), "proxy.test:8443");
    }
    // Compares the pointers: one cache object for both connections, so the second can resume a
    // session of the first.
    EXPECT_EQ(sockets.made[0].secure->session_cache, sockets.made[1].secure->session_cache);
    EXPECT_EQ(sockets.made[0].socket->peers, std::vector<std::string>{"127.0.0.1:8443"});
    EXPECT_EQ(proxy.resolved_address(), (SocketAddress{"127.0.0.1", 8443}));
}

// ---- HTTP CONNECT: the reply ----

struct HttpReplyCase {
    const char* name;
    // Each string arrives as one socket read, so a case decides where the reply is cut.
    std::vector<std::string> reads;
    bool connected;
    // The bytes after the header, joined over all reads, that the owner must get.
    std::string payload;
    // Set where the header passes the size limit; the close then has the same code as other bad
    // replies but an empty message.
    bool too_long = false;
};

// The reply may be cut anywhere, even inside the blank line. The status has to match as a whole:
// 2000 begins with 200 and is refused, while a 200 without a reason phrase is accepted.
TEST(HttpConnectReply, HeaderEndsAtTheFirstBlankLineAndOnlyStatus200IsAccepted) {
    // Contains no blank line, so the parser can only go on collecting until the limit stops it.
    std::string long_header = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(20 * 1024, 'a');
    const std::vector<HttpReplyCase> cases{
        {"three reads", {"HTTP/1.1 2", "00 OK\r\nVia: t\r\n", "\r\n"}, true, ""},
        {"blank line split", {"HTTP/1.1 200 OK\r\n\r", "\n"}, true, ""},
        {"http/1.0 of tinyproxy", {"HTTP/1.0 200 Connection established\r\nProxy-agent: t\r\n\r\n"}, true, ""},
        {"exact line", {"HTTP/1.1 200 Connection established\r\n\r\n"}, true, ""},
        {"no reason phrase", {"HTTP/1.1 200\r\n\r\n"}, true, ""},
        {"payload after the blank line", {"HTTP/1.1 200 OK\r\n\r\nfirst", " second"}, true, "first second"},
        {"payload in a later read only", {"HTTP/1.1 200 OK\r\n", "\r\nxy"}, true, "xy"},
        {"407", {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"}, false, ""},
        {"2000 is not 200", {"HTTP/1.1 2000 OK\r\n\r\n"}, false, ""},
        {"http/2.0", {"HTTP/2.0 200 OK\r\n\r\n"}, false, ""},
        {"not http", {"SSH-2.0-OpenSSH\r\n\r\n"}, false, ""},
        {"20 KiB header", {long_header.substr(0, 8000), long_header.substr(8000), "\r\n\r\n"}, false, "", true},
    };
    for (const HttpReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSockets sockets;
        auto settings = settings_for(OPP_HTTP_CONNECT);
        HttpOProxy proxy(&settings, sockets.parameters());
        ProxyOwner owner;
        ASSERT_TRUE(proxy.connect(request(NamePort{"dns.example", 853}, owner)).has_value());
        RecordingSocket& socket = sockets.last();
        socket.play_connected();
        for (const std::string& read : c.reads) {
            // A refusal can come before the last read. Nothing more is played after it, as a
            // closed connection gets no further data.
            if (owner.last("close").has_value()) {
                break;
            }
            socket.play_read(bytes(read));
        }
        if (c.connected) {
            EXPECT_TRUE(owner.last("connected").has_value());
            EXPECT_FALSE(owner.last("close").has_value());
            // For the reads "...\r\n\r\nfirst" and " second" this is "first second": the rest of
            // the header's read is passed on, and later reads follow unchanged.
            EXPECT_EQ(owner.data(), c.payload);
            if (!c.payload.empty()) {
                // on_connected comes before the payload.
                std::vector<std::string> kinds = owner.kinds();
                // Index 0 is proxy_connected, reported before any reply was read.
                EXPECT_EQ(kinds[1], "connected");
                EXPECT_EQ(kinds[2], "read");
            }
        } else {
            EXPECT_FALSE(owner.last("connected").has_value());
            auto close = owner.last("close");
            ASSERT_TRUE(close.has_value());
            EXPECT_EQ(close->code, SE_BAD_PROXY_REPLY);
            // Both sides are true or both false: a message is present exactly when the header was
            // not too long.
            EXPECT_EQ(close->message.empty(), !c.too_long);
            // The proxy itself was reached, so a bad reply is reported as a close and not as a
            // failure to connect to the proxy.
            EXPECT_FALSE(owner.last("proxy_connect_failed").has_value());
        }
    }
}

TEST(HttpConnectReply, ParserLimits) {
    using R = HttpOProxy::ReplyHeader;
    EXPECT_EQ(HttpOProxy::parse_reply_header("").status, R::INCOMPLETE);
    // The size covers the blank line but not what follows: 15 characters of status line and 4 of
    // line ends make 19, and "rest" is left for the payload.
    EXPECT_EQ(HttpOProxy::parse_reply_header("HTTP/1.1 200 OK\r\n\r\nrest").size, 19u);
    // The 21 taken off are the 17 characters of the status line with its line end and the 4 that
    // close the header, so the total is exactly the limit.
    std::string at_limit = "HTTP/1.1 200 OK\r\n" + std::string(HttpOProxy::kMaxReplyHeader - 21, 'a') + "\r\n\r\n";
    ASSERT_EQ(at_limit.size(), HttpOProxy::kMaxReplyHeader);
    EXPECT_EQ(HttpOProxy::parse_reply_header(at_limit).status, R::ACCEPTED);
    // One character more pushes the end past the limit. The size is judged before the status line,
    // which the extra "a" has spoiled as well.
    EXPECT_EQ(HttpOProxy::parse_reply_header("a" + at_limit).status, R::TOO_LONG);
    // At the limit without a blank line, no further read could help, so it is refused at once. One
    // character fewer still counts as incomplete, although the text is plainly no HTTP: the status
    // line is judged once the header has ended.
    EXPECT_EQ(HttpOProxy::parse_reply_header(std::string(HttpOProxy::kMaxReplyHeader, 'a')).status, R::TOO_LONG);
    EXPECT_EQ(HttpOProxy::parse_reply_header(std::string(HttpOProxy::kMaxReplyHeader - 1, 'a')).status, R::INCOMPLETE);
}

// The blocks share one proxy, and each connects anew with its own owner, so last() is the socket
// of the block it stands in.
TEST(HttpConnectStates, EndOfStreamWhileWaitingAndClosingWhileConnecting) {
    RecordingSockets sockets;
    auto settings = settings_for(OPP_HTTP_CONNECT);
    HttpOProxy proxy(&settings, sockets.parameters());
    {
        ProxyOwner owner;
        auto id = proxy.connect(request(NamePort{"a.example", 53}, owner));
        sockets.last().play_connected();
        // A null error stands for an orderly end of stream. The owner gets a close without an
        // error, although the proxy never answered.
        sockets.last().play_close(nullptr);
        EXPECT_EQ(owner.kinds(), (std::vector<std::string>{"proxy_connected", "close"}));
        EXPECT_FALSE(owner.last("close")->has_error);
        proxy.close_connection(*id);
    }
    {
        ProxyOwner owner;
        auto id = proxy.connect(request(NamePort{"a.example", 53}, owner));
        proxy.close_connection(*id);
        // Closing before the socket is connected is answered with proxy_connect_failed without an
        // error, and no close follows it.
        EXPECT_EQ(owner.kinds(), std::vector<std::string>{"proxy_connect_failed"});
        EXPECT_FALSE(owner.last("proxy_connect_failed")->has_error);
        // The id is forgotten after the close, so each call with it is turned down, and the
        // message of the error is the id itself.
        EXPECT_EQ(proxy.send(*id, bytes("x"))->code(), SE_NON_EXISTENT_CONNECTION_ID);
        EXPECT_EQ(proxy.send(*id, bytes("x"))->message(), std::to_string(*id));
        EXPECT_FALSE(proxy.set_timeout(*id, Micros(1)));
        EXPECT_FALSE(proxy.get_fd(*id).has_value());
    }
    {
        // A failed socket connection: on_proxy_connect_failed, then on_close, both with its error.
        ProxyOwner owner;
        proxy.connect(request(NamePort{"a.example", 53}, owner));
        sockets.last().play_close(make_error(SE_CONNECTION_REFUSED));
        EXPECT_EQ(owner.kinds(), (std::vector<std::string>{"proxy_connect_failed", "close"}));
        EXPECT_EQ(owner.last("proxy_connect_failed")->code, SE_CONNECTION_REFUSED);
        EXPECT_EQ(owner.last("close")->code, SE_CONNECTION_REFUSED);
    }
    {
        // Data before the request went out is a broken state.
        ProxyOwner owner;
        proxy.connect(request(NamePort{"a.example", 53}, owner));
        // play_connected was left out, so the connection is still in its first state; the message
        // names that state.
        sockets.last().play_read(bytes("early"));
        auto close = owner.last("close");
        ASSERT_TRUE(close.has_value());
        EXPECT_EQ(close->code, SE_INVALID_CONNECTION_STATE);
        EXPECT_NE(close->message.find("state=CS_CONNECTING_SOCKET"), std::string::npos);
    }
    {
        // A socket that cannot start leaves no connection behind.
        sockets.connect_result = make_error(SE_SOCKET_ERROR, "no");
        ProxyOwner owner;
        auto id = proxy.connect(request(NamePort{"a.example", 53}, owner));
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error()->code(), SE_SOCKET_ERROR);
        // The failure is given as the result of connect alone; the owner must not hear of it a
        // second time through a callback.
        EXPECT_TRUE(owner.reports().empty());
    }
}

TEST(HttpConnectStates, OwnerClosingInsideOnConnectedGetsNoPayload) {
    RecordingSockets sockets;
    auto settings = settings_for(OPP_HTTP_CONNECT);
    HttpOProxy proxy(&settings, sockets.parameters());
    ProxyOwner owner;
    auto id = proxy.connect(request(NamePort{"a.example", 53}, owner));
    // Set after connect because it needs the id. It runs inside on_connected, so the connection
    // goes away while the proxy is still handling the read.
    owner.after_connected = [&] { proxy.close_connection(*id); };
    sockets.last().play_connected();
    // Header and payload come in one read, so the proxy has to check after the callback that the
    // connection still exists before it passes on the rest.
    sockets.last().play_read(bytes("HTTP/1.1 200 OK\r\n\r\npayload"));
    EXPECT_EQ(owner.kinds(), (std::vector<std::string>{"proxy_connected", "connected"}));
}

}  // namespace
}  // namespace hc::dns
