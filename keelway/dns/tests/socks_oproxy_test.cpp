// The SOCKS proxy client over recording sockets: the requests on the wire, how replies
// are read, and the UDP association.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "keelway/dns/net/direct_oproxy.h"
#include "keelway/dns/net/http_oproxy.h"
#include "keelway/dns/net/socks_oproxy.h"
#include "keelway/dns/tests/support/proxy_doubles.h"

namespace hc::dns {
namespace {

using test::as_texts;
using test::bytes;
using test::LogCapture;
using test::ProxyOwner;
using test::RecordingBootstrapper;
using test::RecordingSocket;
using test::RecordingSockets;
using test::request;
using test::settings_for;

// The parts of each message as the one send that carries them.
[[maybe_unused]] Uint8Vector joined(const std::vector<Uint8Vector>& parts) {
    // Lets the tables write a message field by field while the tests still require it to leave in
    // one send: the joined bytes are compared with a single entry of sent.
    Uint8Vector out;
    for (const Uint8Vector& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// SOCKS4 requests carry a bare IPv4 address, so a name has to be resolved before it gets there.
// The value 5 lies outside the known kinds and is refused, the cautious answer for a kind nobody
// handles.
TEST(ProxyKinds, DomainNamesAreAcceptedByAllButSocks4AndUnknownKinds) {
    EXPECT_TRUE(proxy_accepts_domain_names(OPP_HTTP_CONNECT));
    EXPECT_TRUE(proxy_accepts_domain_names(OPP_HTTPS_CONNECT));
    EXPECT_FALSE(proxy_accepts_domain_names(OPP_SOCKS4));
    EXPECT_TRUE(proxy_accepts_domain_names(OPP_SOCKS5));
    EXPECT_TRUE(proxy_accepts_domain_names(OPP_SOCKS5_UDP));
    EXPECT_FALSE(proxy_accepts_domain_names(static_cast<OutboundProxyProtocol>(5)));
}

// The bit worth 2 stands for TCP and the bit worth 1 for UDP, so 2 is TCP only and 3 is both.
TEST(ProxyKinds, ProtocolMasks) {
    RecordingSockets sockets;
    auto http = settings_for(OPP_HTTPS_CONNECT);
    auto socks5 = settings_for(OPP_SOCKS5);
    auto socks5_udp = settings_for(OPP_SOCKS5_UDP);
    // The proxies take a pointer to the settings, which is why those are named variables and not
    // temporaries.
    EXPECT_EQ(HttpOProxy(&http, sockets.parameters()).protocol_mask(), 2u);
    EXPECT_EQ(SocksOProxy(&socks5, sockets.parameters()).protocol_mask(), 2u);
    EXPECT_EQ(SocksOProxy(&socks5_udp, sockets.parameters()).protocol_mask(), 3u);
    EXPECT_EQ(DirectOProxy(sockets.parameters()).protocol_mask(), 3u);
}

// ---- SOCKS: requests ----

struct SocksGreetingCase {
    const char* name;
    OutboundProxyProtocol kind;
    AddressVariant peer;
    std::optional<OutboundProxyAuthInfo> auth;
    // The expected bytes in parts, joined before the comparison.
    std::vector<Uint8Vector> greeting;
};

// A SOCKS4 request is version 4, command 1, the port high byte first, four address bytes and a
// user id ended by a zero. Port 853 is 3 * 256 + 85, hence {3, 85}, and a mapped IPv6 peer shrinks
// to its IPv4 bytes. SOCKS5 sends only a count and a list of methods: {5, 1, 0} without
// credentials, {5, 2, 0, 2} when method 2 can be offered too.
TEST(SocksRequests, FirstMessages) {
    const std::vector<SocksGreetingCase> cases{
        {"socks4",
         OPP_SOCKS4,
         SocketAddress{"192.0.2.1", 53},
         std::nullopt,
         {{4, 1, 0, 53, 192, 0, 2, 1}, {'h', 'a', 'l', 'c', 'o', 'v', 'e', 0}}},
        {"socks4 mapped",
         OPP_SOCKS4,
         SocketAddress{"::ffff:192.0.2.1", 853},
         std::nullopt,
         {{4, 1, 3, 85, 192, 0, 2, 1}, {'h', 'a', 'l', 'c', 'o', 'v', 'e', 0}}},
        {"socks5", OPP_SOCKS5, SocketAddress{"192.0.2.1", 53}, std::nullopt, {{5, 1}, {0}}},
        {"socks5 credentials",
         OPP_SOCKS5,
         SocketAddress{"192.0.2.1", 53},
         OutboundProxyAuthInfo{"u", "p"},
         {{5, 2}, {0, 2}}},
    };
    for (const SocksGreetingCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSockets sockets;
        auto settings = settings_for(c.kind, "127.0.0.1", 1080, c.auth);
        SocksOProxy proxy(&settings, sockets.parameters());
        ProxyOwner owner;
        ASSERT_TRUE(proxy.connect(request(c.peer, owner)).has_value());
        // Nothing is sent before the socket to the proxy reports its connection; this call
        // triggers the first message.
        sockets.last().play_connected();
        EXPECT_EQ(sockets.last().sent, std::vector<Uint8Vector>{joined(c.greeting)});
    }
}

// A real IPv6 address and a domain name both have no place in a SOCKS4 request. connect() still
// returns an id, because the peer is looked at only when the request is built, after the proxy has
// been reached.
TEST(SocksRequests, Socks4RefusesPeersItCannotName) {
    for (AddressVariant peer :
         {AddressVariant{SocketAddress{"2001:db8::1", 53}}, AddressVariant{NamePort{"a.b", 53}}}) {
        RecordingSockets sockets;
        auto settings = settings_for(OPP_SOCKS4);
        SocksOProxy proxy(&settings, sockets.parameters());
        ProxyOwner owner;
        ASSERT_TRUE(proxy.connect(request(peer, owner)).has_value());
        sockets.last().play_connected();
        // The order matters to owners: reaching the proxy is reported first, then the failure to
        // go on from there, and close comes last.
        EXPECT_EQ(owner.kinds(), (std::vector<std::string>{"proxy_connected", "proxy_connect_failed", "close"}));
        auto close = owner.last("close");
        EXPECT_EQ(close->code, SE_INVALID_SOCKET_PARAMETERS);
        EXPECT_EQ(close->message, "Unsupported peer address: " + address_str(peer));
        EXPECT_EQ(owner.last("proxy_connect_failed")->code, SE_INVALID_SOCKET_PARAMETERS);
    }
}

// Each length travels in a single byte, so 255 is the most it can state. The 300-byte name is cut
// and its length byte says 255; a length and text that disagreed would make the proxy misread the
// password.
TEST(SocksRequests, UserNameAndPasswordAreCutTo255Bytes) {
    RecordingSockets sockets;
    auto settings = settings_for(OPP_SOCKS5, "127.0.0.1", 1080, OutboundProxyAuthInfo{std::string(300, 'u'), "pw"});
    SocksOProxy proxy(&settings, sockets.parameters());
    ProxyOwner owner;
    proxy.connect(request(SocketAddress{"192.0.2.1", 53}, owner));
    RecordingSocket& socket = sockets.last();
    socket.play_connected();
    // The proxy picks method 2, user name and password, which makes the client send its second
    // message: version 1, then each string after its length.
    socket.play_read({5, 2});
    std::vector<Uint8Vector> expected{joined({{5, 2}, {0, 2}}),
                                      joined({{1}, {255}, Uint8Vector(255, 'u'), {2}, bytes("pw")})};
    EXPECT_EQ(socket.sent, expected);
}

// The expected request, in parts, for one kind of peer address.
struct Socks5RequestCase {
    const char* name;
    AddressVariant peer;
    std::vector<Uint8Vector> request;
};

// A connect request is {5, 1, 0, type}, the address and the port. Type 1 is followed by 4 bytes,
// type 4 by 16, and type 3 by a length byte and the name: "dns.example" goes out as 11 and its 11
// letters. A name of 300 bytes is cut to 255 for the same one-byte reason as the credentials.
TEST(SocksRequests, ConnectRequestByAddressType) {
    Uint8Vector v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    Uint8Vector name{11};
    name.insert(name.end(), {'d', 'n', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'});
    Uint8Vector long_name{255};
    long_name.insert(long_name.end(), 255, 'n');
    const std::vector<Socks5RequestCase> cases{
        {"ipv4", SocketAddress{"192.0.2.1", 53}, {{5, 1, 0, 1}, {192, 0, 2, 1}, {0, 53}}},
        {"ipv6", SocketAddress{"2001:db8::1", 853}, {{5, 1, 0, 4}, v6, {3, 85}}},
        {"name", NamePort{"dns.example", 853}, {{5, 1, 0, 3}, name, {3, 85}}},
        {"long name", NamePort{std::string(300, 'n'), 53}, {{5, 1, 0, 3}, long_name, {0, 53}}},
    };
    for (const Socks5RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSockets sockets;
        auto settings = settings_for(OPP_SOCKS5);
        SocksOProxy proxy(&settings, sockets.parameters());
        ProxyOwner owner;
        proxy.connect(request(c.peer, owner));
        RecordingSocket& socket = sockets.last();
        socket.play_connected();
        // Choosing method 0 means no authentication, so the connect request follows at once.
        socket.play_read({5, 0});
        // Skips the greeting, which is the first send, and leaves only what the method reply
        // caused.
        std::vector<Uint8Vector> sent(socket.sent.begin() + 1, socket.sent.end());
        EXPECT_EQ(sent, std::vector<Uint8Vector>{joined(c.request)});
    }
}

// The proxy's own address is what varies here, since it decides the address type in the request.
struct AssociateCase {
    const char* name;
    std::string proxy;
    std::vector<Uint8Vector> request;
};

// Command 3 asks for a UDP association. The client does not announce where its datagrams will come
// from, so address and port are all zero, but the zeros must have the right length: 4 bytes with
// type 1 or 16 with type 4.
TEST(SocksRequests, UdpAssociateNamesNoClientAddressInTheProxysFamily) {
    const std::vector<AssociateCase> cases{
        {"ipv4 proxy", "127.0.0.1", {{5, 3, 0, 1}, {0, 0, 0, 0}, {0, 0}}},
        {"ipv6 proxy", "::1", {{5, 3, 0, 4}, Uint8Vector(16, 0), {0, 0}}},
    };
    for (const AssociateCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSockets sockets;
        auto settings = settings_for(OPP_SOCKS5_UDP, c.proxy, 1080);
        SocksOProxy proxy(&settings, sockets.parameters());
        ProxyOwner owner;
        // The peer's name appears nowhere in the associate request; it is sent later, in the
        // header of each datagram.
        ASSERT_TRUE(proxy.connect(request(NamePort{"dns.example", 53}, owner, utils::TP_UDP)).has_value());
        // Only the TCP control connection exists so far. The UDP socket has to wait for the reply
        // that names the relay.
        ASSERT_EQ(sockets.made.size(), 1u);
        EXPECT_EQ(sockets.made[0].proto, utils::TP_TCP);
        RecordingSocket& control = sockets.last();
        control.play_connected();
        control.play_read({5, 0});
        std::vector<Uint8Vector> sent(control.sent.begin() + 1, control.sent.end());
        EXPECT_EQ(sent, std::vector<Uint8Vector>{joined(c.request)});
    }
}

// UDP connections through kind 4; each association completes with a reply of the test's.
struct UdpWorld {
    RecordingSockets sockets;
    OutboundProxySettings settings = settings_for(OPP_SOCKS5_UDP, "127.0.0.1", 1080);
    // Declared after the sockets and settings it depends on, so it is built after them and
    // destroyed before them.
    SocksOProxy proxy{&settings, sockets.parameters()};

    // Null until associate() runs, then the control socket of the association completed last.
    RecordingSocket* control = nullptr;

    // Uses EXPECT, since a gtest ASSERT can only return from a void function; on failure the
    // caller gets id 0.
    uint32_t open(ProxyOwner& owner, AddressVariant peer) {
        auto id = proxy.connect(request(std::move(peer), owner, utils::TP_UDP));
        EXPECT_TRUE(id.has_value());
        return id.has_value() ? *id : 0;
    }
    // Completes the association whose control socket was made `index`-th.
    void associate(const Uint8Vector& reply, size_t index = 0) {
        // The index counts all the sockets made so far, TCP and UDP alike, in the order of their
        // creation.
        control = sockets.made[index].socket;
        // The order is fixed: connecting sends the greeting, {5, 0} lets the associate request go
        // out, and only then can the reply be taken as the answer to it.
        control->play_connected();
        control->play_read({5, 0});
        control->play_read(reply);
    }
};

// Every datagram starts with two reserved bytes, a fragment number of 0 and the address type,
// followed by address and port as in a connect request. "a.example" therefore takes a length byte
// of 9, nine letters and {0, 53}.
TEST(SocksUdp, DatagramHeaderByPeerAddressType) {
    Uint8Vector v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        AddressVariant peer;
        Uint8Vector header;
    };
    Uint8Vector v6_header{0, 0, 0, 4};
    v6_header.insert(v6_header.end(), v6.begin(), v6.end());
    v6_header.insert(v6_header.end(), {0, 53});
    const std::vector<Case> cases{
        {SocketAddress{"192.0.2.1", 53}, {0, 0, 0, 1, 192, 0, 2, 1, 0, 53}},
        {SocketAddress{"2001:db8::1", 53}, v6_header},
        {NamePort{"a.example", 53}, {0, 0, 0, 3, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 53}},
    };
    for (const Case& c : cases) {
        UdpWorld w;
        ProxyOwner owner;
        uint32_t id = w.open(owner, c.peer);
        // The id is valid from the start, but there is no relay to send to yet, so this is a wrong
        // state and not an unknown connection.
        EXPECT_EQ(w.proxy.send(id, bytes("q"))->code(), SE_INVALID_CONNECTION_STATE);
        w.associate({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39});
        ASSERT_EQ(w.sockets.made.size(), 2u);
        RecordingSocket& udp = *w.sockets.made[1].socket;
        EXPECT_EQ(w.sockets.made[1].proto, utils::TP_UDP);
        udp.play_connected();
        ASSERT_TRUE(owner.last("connected").has_value());
        ASSERT_EQ(w.proxy.send(id, bytes("query")), nullptr);
        // Header and payload must leave as one datagram, because the relay reads the destination
        // from each datagram on its own.
        Uint8Vector expected = c.header;
        expected.insert(expected.end(), {'q', 'u', 'e', 'r', 'y'});
        EXPECT_EQ(udp.sent.back(), expected);
    }
}

// The header's length depends on its type: 10 bytes for IPv4, 22 for IPv6, and 7 plus the name's
// length for a name, so 12 for "abcde". Anything shorter than its header, or of an unknown type
// such as 2, is dropped.
TEST(SocksUdp, ReceivedDatagramsLoseTheirHeaderOrAreDropped) {
    auto with = [](Uint8Vector header, std::string_view payload) {
        header.insert(header.end(), payload.begin(), payload.end());
        return header;
    };
    Uint8Vector v6_header{0, 0, 0, 4};
    // Eighteen filler bytes stand for the 16 address bytes and the 2 port bytes; their values do
    // not matter to the parser.
    v6_header.insert(v6_header.end(), 18, 7);
    struct Case {
        Uint8Vector datagram;
        std::optional<std::string> payload;
    };
    const std::vector<Case> cases{
        {with({0, 0, 0, 1, 1, 2, 3, 4, 0, 53}, "abc"), "abc"},
        {with(v6_header, "abc"), "abc"},
        {with({0, 0, 0, 3, 5, 'a', 'b', 'c', 'd', 'e', 0, 53}, "abc"), "abc"},
        {{0, 0, 0, 1, 1, 2, 3, 4, 0, 53}, ""},
        {{0, 0, 0, 1, 1, 2, 3, 4, 0}, std::nullopt},
        {{0, 0, 0}, std::nullopt},
        {{0, 0, 0, 3}, std::nullopt},
        {{0, 0, 0, 3, 20, 'a'}, std::nullopt},
        {with(Uint8Vector(v6_header.begin(), v6_header.end() - 1), ""), std::nullopt},
        {with({0, 0, 0, 2, 1, 2, 3, 4, 0, 53}, "abc"), std::nullopt},
    };
    for (const Case& c : cases) {
        auto payload = socks5_udp_payload(c.datagram);
        // Stops the test on a mismatch, so the dereference of c.payload below only happens when
        // both hold a value. A bare 10-byte header is an empty payload, which differs from a
        // dropped datagram.
        ASSERT_EQ(payload.has_value(), c.payload.has_value());
        if (payload.has_value()) {
            EXPECT_EQ(std::string(payload->begin(), payload->end()), *c.payload);
        }
    }
    // Through a connection: dropped datagrams never reach the owner.
    UdpWorld w;
    ProxyOwner owner;
    w.open(owner, SocketAddress{"192.0.2.1", 53});
    w.associate({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39});
    RecordingSocket& udp = *w.sockets.made[1].socket;
    udp.play_connected();
    for (const Case& c : cases) {
        udp.play_read(c.datagram);
    }
    // Three of the datagrams carry "abc". The bare header adds no bytes, and the malformed ones
    // leave no trace and do not end the connection.
    EXPECT_EQ(owner.data(), "abcabcabc");
}

// A relay of all zeros means "the address you reached me at", so the proxy's own address is used
// with the port from the reply. That holds for an IPv6 zero address too, even though the proxy is
// reached over IPv4.
TEST(SocksUdp, RelayAddressFromTheReply) {
    struct Case {
        const char* name;
        Uint8Vector reply;
        std::optional<SocketAddress> relay;
    };
    Uint8Vector v6_any{5, 0, 0, 4};
    v6_any.insert(v6_any.end(), 16, 0);
    v6_any.insert(v6_any.end(), {0x30, 0x39});
    const std::vector<Case> cases{
        {"given", {5, 0, 0, 1, 127, 0, 0, 2, 0x30, 0x39}, SocketAddress{"127.0.0.2", 12345}},
        {"unspecified", {5, 0, 0, 1, 0, 0, 0, 0, 0x30, 0x39}, SocketAddress{"127.0.0.1", 12345}},
        {"unspecified v6", v6_any, SocketAddress{"127.0.0.1", 12345}},
        {"name", {5, 0, 0, 3, 1, 'r', 0x30, 0x39}, std::nullopt},
        {"surplus", {5, 0, 0, 1, 127, 0, 0, 2, 0x30, 0x39, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpWorld w;
        ProxyOwner owner;
        w.open(owner, SocketAddress{"192.0.2.1", 53});
        w.associate(c.reply);
        // The second socket must go to the relay, while the first one stays with the proxy on port
        // 1080.
        if (c.relay.has_value()) {
            ASSERT_EQ(w.sockets.made.size(), 2u);
            EXPECT_EQ(w.sockets.made[1].socket->peers, std::vector<std::string>{c.relay->str()});
            EXPECT_EQ(w.sockets.made[0].socket->peers, std::vector<std::string>{"127.0.0.1:1080"});
            EXPECT_FALSE(owner.last("close").has_value());
        } else {
            // A relay given by name, or a reply of 11 bytes where 10 are due, ends the attempt
            // before any UDP socket is made. The owner learns it as a terminated association, with
            // the bad reply as the cause.
            EXPECT_EQ(w.sockets.made.size(), 1u);
            auto close = owner.last("close");
            ASSERT_TRUE(close.has_value());
            EXPECT_EQ(close->code, SE_UDP_ASSOCIATION_TERMINATED);
            EXPECT_TRUE(close->has_cause);
        }
    }
}

// Sockets are numbered in order of creation: 0 and 1 are the control connections of a and b, 2 is
// a's relay socket and 3 is b's. The test depends on this order throughout.
TEST(SocksUdp, EachUdpConnectionHasItsOwnAssociationClosedWithIt) {
    UdpWorld w;
    ProxyOwner a;
    ProxyOwner b;
    uint32_t ida = w.open(a, SocketAddress{"192.0.2.1", 53});
    uint32_t idb = w.open(b, SocketAddress{"192.0.2.2", 53});
    ASSERT_EQ(w.sockets.made.size(), 2u);
    EXPECT_EQ(w.sockets.made[0].proto, utils::TP_TCP);
    EXPECT_EQ(w.sockets.made[1].proto, utils::TP_TCP);
    // The owner hears how reaching the proxy went through the control connection.
    w.associate({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39}, 0);
    EXPECT_EQ(a.kinds(), std::vector<std::string>{"proxy_connected"});
    ASSERT_EQ(w.sockets.made.size(), 3u);
    EXPECT_EQ(w.sockets.made[2].proto, utils::TP_UDP);
    w.sockets.made[2].socket->play_connected();
    EXPECT_TRUE(a.last("connected").has_value());
    EXPECT_FALSE(b.last("connected").has_value());
    // 0x303a is 12346, one more than a's relay port, so a mix-up of the two associations would
    // show in the peer address.
    w.associate({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x3a}, 1);
    ASSERT_EQ(w.sockets.made.size(), 4u);
    EXPECT_EQ(w.sockets.made[3].socket->peers, std::vector<std::string>{"127.0.0.1:12346"});
    w.sockets.made[3].socket->play_connected();
    EXPECT_TRUE(b.last("connected").has_value());
    // Closing one leaves the other's association alone.
    w.proxy.close_connection(ida);
    // Control socket 1 belongs to b, so its reset must end b's connection even though a has
    // already been closed.
    w.sockets.made[1].socket->play_close(make_error(SE_SOCKET_ERROR, "reset"));
    EXPECT_EQ(b.last("close")->code, SE_UDP_ASSOCIATION_TERMINATED);
    EXPECT_TRUE(b.last("close")->has_cause);
    // a closed the connection itself and is not told about it: close is reported only when the end
    // comes from elsewhere.
    EXPECT_FALSE(a.last("close").has_value());
    EXPECT_EQ(w.proxy.send(idb, bytes("x"))->code(), SE_NON_EXISTENT_CONNECTION_ID);
}

// Before the reply arrives, only the control connection stands behind the id. Sending and setting
// a timeout are refused in that state, but the callbacks can already be replaced.
TEST(SocksUdp, ClosingWhileTheAssociationIsStartingDropsTheControlConnection) {
    UdpWorld w;
    ProxyOwner a;
    uint32_t ida = w.open(a, SocketAddress{"192.0.2.1", 53});
    EXPECT_EQ(w.proxy.send(ida, bytes("x"))->code(), SE_INVALID_CONNECTION_STATE);
    EXPECT_FALSE(w.proxy.set_timeout(ida, Micros(5)));
    ASSERT_EQ(w.proxy.set_callbacks(ida, a.callbacks()), nullptr);
    w.proxy.close_connection(ida);
    // The control socket never reported a connection, so not even "proxy_connected" was heard, and
    // closing adds no event.
    EXPECT_TRUE(a.reports().empty());
    // Nothing is left to report to: the control record went with it.
    EXPECT_EQ(w.proxy.send(ida, bytes("x"))->code(), SE_NON_EXISTENT_CONNECTION_ID);
}

// The association lives as long as its control connection. Silence there is normal, so a timeout
// is ignored, whereas an end of stream, an error or unexpected bytes end it. Only the end of
// stream has no cause to pass on.
TEST(SocksUdp, ControlConnectionEndsTheAssociationButItsTimeoutDoesNot) {
    struct Case {
        const char* name;
        std::function<void(RecordingSocket&)> event;
        bool ends;
        bool cause;
        // Read only when cause is true; in the first two rows the value has no effect.
        SocketError cause_code;
    };
    const std::vector<Case> cases{
        {"timeout", [](RecordingSocket& s) { s.play_close(make_error(SE_TIMED_OUT)); }, false, false, SE_SOCKET_ERROR},
        {"end of stream", [](RecordingSocket& s) { s.play_close(nullptr); }, true, false, SE_SOCKET_ERROR},
        {"error", [](RecordingSocket& s) { s.play_close(make_error(SE_SOCKET_ERROR, "reset")); }, true, true,
         SE_SOCKET_ERROR},
        {"data",
         [](RecordingSocket& s) {
             s.play_read({1, 2, 3});
         },
         true, true, SE_UNEXPECTED_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpWorld w;
        ProxyOwner a;
        uint32_t ida = w.open(a, SocketAddress{"192.0.2.1", 53});
        w.associate({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39});
        // Brings the UDP side up first, so that the event meets a working association and not one
        // still starting.
        w.sockets.made[1].socket->play_connected();
        c.event(*w.control);
        auto close = a.last("close");
        ASSERT_EQ(close.has_value(), c.ends);
        if (c.ends) {
            EXPECT_EQ(close->code, SE_UDP_ASSOCIATION_TERMINATED);
            EXPECT_EQ(close->has_cause, c.cause);
            if (c.cause) {
                // The cause is recognised by its text: unexpected bytes have their own wording,
                // and the socket's error keeps its "reset".
                EXPECT_EQ(close->cause.find(c.cause_code == SE_UNEXPECTED_DATA ? "Unexpected data" : "reset") !=
                              std::string::npos,
                          true);
            }
            EXPECT_EQ(w.proxy.send(ida, bytes("x"))->code(), SE_NON_EXISTENT_CONNECTION_ID);
        } else {
            // The control connection timed out, yet the association still carries datagrams.
            EXPECT_EQ(w.proxy.send(ida, bytes("x")), nullptr);
        }
    }
}

TEST(SocksUdp, CloseAllClosesUdpBeforeTcp) {
    UdpWorld w;
    ProxyOwner tcp;
    ProxyOwner udp;
    ASSERT_TRUE(w.proxy.connect(request(SocketAddress{"192.0.2.9", 53}, tcp)).has_value());
    w.open(udp, SocketAddress{"192.0.2.1", 53});
    // The TCP connection and the control connection are both still connecting.
    LogCapture logs;
    // UDP connections are closed first, and each takes its control connection along. The pass over
    // the TCP connections then comes to a control record that no longer exists and has to tolerate
    // that.
    w.proxy.deinit();
    // The control record went with the UDP connection, so only the TCP one reports.
    EXPECT_EQ(tcp.kinds(), std::vector<std::string>{"proxy_connect_failed"});
    // The UDP owner gets no event at all from deinit while its association is still starting,
    // unlike the TCP owner.
    EXPECT_EQ(udp.kinds(), std::vector<std::string>{});
    // The log line is the visible sign that the missing control record was met and skipped.
    EXPECT_TRUE(logs.contains("Connection was not found"));
}

// ---- SOCKS: replies ----

struct SocksReplyCase {
    const char* name;
    OutboundProxyProtocol kind;
    bool credentials;
    // Each inner vector is delivered as one read, so the table decides where a reply is split.
    std::vector<Uint8Vector> reads;
    bool connected;
    std::string payload;
};

// A reply may arrive in any number of pieces, so the client has to collect bytes until the length
// implied by the address type is there: 10 for type 1, 22 for type 4. After the final SOCKS5
// reply, surplus bytes are the peer's first payload. After a method, authentication or SOCKS4
// reply they are an error.
TEST(SocksReplies, SplitsSurplusAndRefusals) {
    Uint8Vector name_reply{5, 0, 0, 3, 9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0, 53};
    // The arithmetic is 4 bytes of head, 1 of length, 9 of name and 2 of port. The row using it
    // holds back the last byte, so the client must not connect at 15.
    ASSERT_EQ(name_reply.size(), 16u);
    const std::vector<SocksReplyCase> cases{
        {"split 3 + 7", OPP_SOCKS5, false, {{5, 0}, {5, 0, 0}, {1, 1, 2, 3, 4, 0, 53}}, true, ""},
        {"type 3 needs 16 bytes",
         OPP_SOCKS5,
         false,
         {{5, 0}, Uint8Vector(name_reply.begin(), name_reply.end() - 1), {name_reply.back()}},
         true,
         ""},
        {"byte by byte", OPP_SOCKS5, false, {{5}, {0}, {5}, {0}, {0}, {1}, {1}, {2}, {3}, {4}, {0}, {53}}, true, ""},
        {"reply and payload",
         OPP_SOCKS5,
         false,
         {{5, 0}, {5, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'h', 'e', 'l', 'l', 'o'}},
         true,
         "hello"},
        {"ipv6 reply",
         OPP_SOCKS5,
         false,
         {{5, 0}, {5, 0, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 53}},
         true,
         ""},
        {"method reply too long", OPP_SOCKS5, false, {{5, 0, 0}}, false, ""},
        {"bad version", OPP_SOCKS5, false, {{4, 0}}, false, ""},
        {"bad reply version", OPP_SOCKS5, false, {{5, 0}, {4, 0, 0, 1, 1, 2, 3, 4, 0, 53}}, false, ""},
        {"bad status", OPP_SOCKS5, false, {{5, 0}, {5, 1, 0, 1, 1, 2, 3, 4, 0, 53}}, false, ""},
        {"bad address type", OPP_SOCKS5, false, {{5, 0}, {5, 0, 0, 2, 1, 2, 3, 4, 0, 53}}, false, ""},
        {"unknown method", OPP_SOCKS5, false, {{5, 0xff}}, false, ""},
        {"method 2 without credentials", OPP_SOCKS5, false, {{5, 2}}, false, ""},
        {"authenticated", OPP_SOCKS5, true, {{5, 2}, {1, 0}, {5, 0, 0, 1, 1, 2, 3, 4, 0, 53}}, true, ""},
        {"bad authentication status", OPP_SOCKS5, true, {{5, 2}, {1, 1}}, false, ""},
        {"bad authentication version", OPP_SOCKS5, true, {{5, 2}, {5, 0}}, false, ""},
        {"authentication reply too long", OPP_SOCKS5, true, {{5, 2}, {1, 0, 0}}, false, ""},
        {"socks4 granted", OPP_SOCKS4, false, {{0, 0x5a, 0, 0}, {0, 0, 0, 0}}, true, ""},
        {"socks4 refused", OPP_SOCKS4, false, {{0, 0x5b, 0, 0, 0, 0, 0, 0}}, false, ""},
        {"socks4 bad version", OPP_SOCKS4, false, {{4, 0x5a, 0, 0, 0, 0, 0, 0}}, false, ""},
        {"socks4 too long", OPP_SOCKS4, false, {{0, 0x5a, 0, 0, 0, 0, 0, 0, 1}}, false, ""},
    };
    for (const SocksReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSockets sockets;
        auto settings = settings_for(c.kind, "127.0.0.1", 1080,
                                     c.credentials ? std::optional<OutboundProxyAuthInfo>({"u", "p"}) : std::nullopt);
        SocksOProxy proxy(&settings, sockets.parameters());
        ProxyOwner owner;
        proxy.connect(request(SocketAddress{"192.0.2.1", 53}, owner));
        RecordingSocket& socket = sockets.last();
        socket.play_connected();
        for (size_t i = 0; i < c.reads.size(); ++i) {
            // Checked before every read, so a client that connects on an incomplete reply fails
            // here, with the number of the read that was still due.
            EXPECT_FALSE(owner.last("connected").has_value()) << "read " << i;
            socket.play_read(c.reads[i]);
        }
        if (c.connected) {
            EXPECT_TRUE(owner.last("connected").has_value());
            EXPECT_FALSE(owner.last("close").has_value());
            EXPECT_EQ(owner.data(), c.payload);
            if (!c.payload.empty()) {
                // Payload that came in the same read as the reply must be reported after
                // "connected", or the owner would get data on a connection it does not know to be
                // open.
                EXPECT_EQ(owner.kinds(), (std::vector<std::string>{"proxy_connected", "connected", "read"}));
            }
        } else {
            auto close = owner.last("close");
            ASSERT_TRUE(close.has_value());
            // All the refusals look alike to the owner: one code and no message, whichever byte
            // was wrong.
            EXPECT_EQ(close->code, SE_BAD_PROXY_REPLY);
            EXPECT_EQ(close->message, "");
            EXPECT_FALSE(owner.last("connected").has_value());
        }
    }
}

// An owner may leave on_read unset. The 'x' after the 10-byte reply then has nowhere to go, and
// the connection must still come up without an error or a close.
TEST(SocksReplies, PayloadWithoutReaderIsDropped) {
    RecordingSockets sockets;
    auto settings = settings_for(OPP_SOCKS5);
    SocksOProxy proxy(&settings, sockets.parameters());
    ProxyOwner owner;
    OutboundProxy::ConnectParameters params = request(SocketAddress{"192.0.2.1", 53}, owner);
    // Cleared before connect(), which is given the callbacks as part of the parameters.
    params.callbacks.on_read = nullptr;
    proxy.connect(params);
    sockets.last().play_connected();
    sockets.last().play_read({5, 0});
    sockets.last().play_read({5, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'x'});
    EXPECT_EQ(owner.kinds(), (std::vector<std::string>{"proxy_connected", "connected"}));
}

}  // namespace
}  // namespace hc::dns
