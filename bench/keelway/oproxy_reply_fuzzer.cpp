// The outbound proxies' reply readers fed arbitrary proxy bytes in arbitrary chunkings:
// the HTTP CONNECT reply header and the SOCKS4 and SOCKS5 replies (method choice,
// authentication, CONNECT and UDP ASSOCIATE). Sockets are recording doubles, so every
// byte goes through the proxies' own state machines. Checked: a connection that comes
// up was accepted by the header reader of the whole input, and it reports its end once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "keelway/dns/net/http_oproxy.h"
#include "keelway/dns/net/socks_oproxy.h"
#include "keelway/dns/tests/support/recording_socket.h"

namespace {

using namespace hc;
using namespace hc::dns;

struct Made {
    std::vector<test::RecordingSocket*> sockets;
    static SocketPtr make(void* arg, utils::TransportProtocol proto,
                          std::optional<SocketFactory::SecureSocketParameters> /*secure*/) {
        auto socket = std::make_unique<test::RecordingSocket>(proto);
        static_cast<Made*>(arg)->sockets.push_back(socket.get());
        return socket;
    }
};

struct Owner {
    int connected = 0;
    int closes = 0;
    size_t payload = 0;
    OutboundProxy::Callbacks callbacks() {
        return {nullptr,
                nullptr,
                [](void* arg, uint32_t) { ++static_cast<Owner*>(arg)->connected; },
                [](void* arg, Uint8View data) { static_cast<Owner*>(arg)->payload += data.size(); },
                [](void* arg, Error<SocketError>) { ++static_cast<Owner*>(arg)->closes; },
                this};
    }
};

}  // namespace

// Byte 0: proxy kind (0..4) and whether credentials are configured; byte 1: peer kind
// and transport; byte 2 seeds the chunk sizes; the rest is what the proxy sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    auto kind = static_cast<OutboundProxyProtocol>(data[0] % 5);
    OutboundProxySettings settings{kind, (data[0] & 0x80) ? "::1" : "127.0.0.1", 1080, {}, std::nullopt};
    if (data[0] & 0x40) {
        settings.auth_info = OutboundProxyAuthInfo{"user", "password"};
    }
    AddressVariant peer;
    switch (data[1] % 3) {
        case 0:
            peer = SocketAddress{"192.0.2.1", 53};
            break;
        case 1:
            peer = SocketAddress{"2001:db8::1", 853};
            break;
        default:
            peer = NamePort{"dns.example", 853};
            break;
    }
    bool udp = kind == OPP_SOCKS5_UDP && (data[1] & 0x80) != 0;
    unsigned seed = data[2];
    Uint8View input{data + 3, size - 3};

    Made made;
    Owner owner;
    std::unique_ptr<OutboundProxy> proxy;
    OutboundProxy::Parameters parameters{nullptr, nullptr, &Made::make, &made};
    if (kind == OPP_HTTP_CONNECT || kind == OPP_HTTPS_CONNECT) {
        proxy = std::make_unique<HttpOProxy>(&settings, parameters);
    } else {
        proxy = std::make_unique<SocksOProxy>(&settings, parameters);
    }
    auto id = proxy->connect({nullptr, udp ? utils::TP_UDP : utils::TP_TCP, peer, owner.callbacks(), std::nullopt, {}});
    if (!id.has_value() || made.sockets.empty()) {
        return 0;
    }
    test::RecordingSocket* control = made.sockets[0];
    control->play_connected();
    for (size_t pos = 0; pos < input.size() && owner.closes == 0;) {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = std::min<size_t>(input.size() - pos, 1 + (seed >> 16) % 64);
        control->play_read(Uint8Vector(input.begin() + long(pos), input.begin() + long(pos + chunk)));
        pos += chunk;
        // A UDP association that came up made the relay socket: its datagrams are fuzzed too.
        if (made.sockets.size() > 1 && owner.closes == 0) {
            test::RecordingSocket* relay = made.sockets[1];
            relay->play_connected();
            relay->play_read(Uint8Vector(input.begin(), input.begin() + long(pos)));
            proxy->send(*id, input.subspan(0, std::min<size_t>(pos, 100)));
            break;
        }
    }
    if (owner.closes > 1) {
        std::abort();
    }
    if (owner.connected > 0 && (kind == OPP_HTTP_CONNECT || kind == OPP_HTTPS_CONNECT)) {
        std::string_view whole{reinterpret_cast<const char*>(input.data()), input.size()};
        HttpOProxy::ReplyHeader header = HttpOProxy::parse_reply_header(whole);
        if (header.status != HttpOProxy::ReplyHeader::ACCEPTED || owner.payload != input.size() - header.size) {
            std::abort();
        }
    }
    proxy->close_connection(*id);
    proxy->deinit();
    return 0;
}
