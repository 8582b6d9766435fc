// The Tunnel with real parts: the SOCKS listener, the bypass upstream and the HTTP/2
// endpoint upstream (multiplexer of HTTP/2 children) against the test endpoint, wired
// as the client session wires them.
#pragma once

#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "keelway/net/socks_listener.h"
#include "keelway/vpn/direct_upstream.h"
#include "keelway/vpn/http2_upstream.h"
#include "keelway/vpn/upstream_multiplexer.h"
#include "test_endpoint.h"
#include "test_support.h"
#include "transfer_peers.h"
#include "tunnel_harness.h"

namespace hc::test {

inline std::string random_hex(size_t n) {
    std::vector<uint8_t> bytes(n);
    RAND_bytes(bytes.data(), bytes.size());
    std::string out;
    for (uint8_t b : bytes) {
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 15];
    }
    return out;
}

inline vpn::test::TestEndpointOptions e2e_endpoint_options() {
    vpn::test::TestEndpointOptions o;
    o.username = "user-" + random_hex(6);
    o.password = random_hex(12);
    return o;
}

// The test endpoint is ours: its certificate is taken as it is.
inline int accept_test_endpoint(const char*, const sockaddr*, VpnCertVerifyRequest&, void*) {
    return 1;
}

struct E2eRig {
    explicit E2eRig(vpn::test::TestEndpointOptions options = e2e_endpoint_options(), bool with_endpoint = true)
        : endpoint(std::move(options)) {
        if (with_endpoint) {
            EXPECT_TRUE(endpoint.start());
        }
        rig.loop.run([&] {
            VpnClient& c = rig.client;
            VpnEndpoint e{};
            e.name = endpoint.options().host.c_str();
            SocketAddress a = endpoint.address();
            std::memcpy(&e.address, a.c_sockaddr(), a.c_socklen());
            vpn_endpoint_clone(c.upstream_config.endpoint.get(), &e);
            c.upstream_config.username = endpoint.options().username;
            c.upstream_config.password = endpoint.options().password;
            c.cert_verify_handler = {&accept_test_endpoint, nullptr};
            EXPECT_TRUE(rig.init());
            bypass = rig.attach_bypass(std::make_shared<DirectUpstream>(next_upstream_id()));
            bypass->open_session();
            if (with_endpoint) {
                mux = rig.attach_endpoint(std::make_shared<UpstreamMultiplexer>(
                    next_upstream_id(), VpnUpstreamProtocolConfig{0, 2},
                    [](const VpnUpstreamProtocolConfig& p, int id, VpnClient* vpn, ServerHandler h) {
                        return std::make_unique<Http2Upstream>(p, id, vpn, h);
                    }));
                mux->open_session();
            }
            socks = std::make_shared<SocksListener>(VpnSocksListenerConfig{});
            EXPECT_EQ(rig.attach_listener(socks), ClientListener::InitResult_SUCCESS);
            proxy = socks->get_listen_address();
        });
        if (with_endpoint) {
            EXPECT_TRUE(testsupport::wait_until([&] {
                bool open = false;
                rig.loop.run([&] { open = rig.tunnel.endpoint_session_open(); });
                return open;
            }));
        }
    }
    ~E2eRig() {
        rig.loop.run([&] {
            socks->deinit();
            rig.client.client_listener.reset();
        });
    }

    std::string socks_url(bool remote_names) const {
        return std::string(remote_names ? "socks5h://" : "socks5://") + proxy.str();
    }
    size_t records() {
        size_t n = 0;
        rig.loop.run([&] { n = rig.tunnel.client_side_count() + rig.tunnel.server_side_count(); });
        return n;
    }

    vpn::test::TestEndpoint endpoint;
    TunnelRig rig;
    std::shared_ptr<DirectUpstream> bypass;
    std::shared_ptr<UpstreamMultiplexer> mux;
    std::shared_ptr<SocksListener> socks;
    SocketAddress proxy;
};

// The SOCKS5 client part of the relay tests' scripts: need(s, k) reads exactly k bytes,
// read_to_end(s) everything until the peer's end, and socks_connect opens a CONNECT to a host
// name through the proxy; a proxy that closes during the reply or refuses ends the script (or
// the thread) with the reason.
inline constexpr const char* kSocksConnectPy = R"PY(
import socket, struct, sys
def need(s, k):
    b = b''
    while len(b) < k:
        d = s.recv(k - len(b))
        if not d:
            sys.exit('closed during the reply')
        b += d
    return b
def read_to_end(s):
    out = b''
    while True:
        d = s.recv(65536)
        if not d:
            return out
        out += d
def socks_connect(proxy_host, proxy_port, host, port):
    s = socket.create_connection((proxy_host, proxy_port), timeout=30)
    s.sendall(b'\x05\x01\x00')
    assert need(s, 2) == b'\x05\x00'
    s.sendall(b'\x05\x01\x00\x03' + bytes([len(host)]) + host.encode() + struct.pack('>H', port))
    head = need(s, 4)
    if head[1] != 0:
        sys.exit('refused: %d' % head[1])
    need(s, 4 if head[3] == 1 else 16 if head[3] == 4 else need(s, 1)[0])
    need(s, 2)
    return s
)PY";

// A script of the SOCKS5 client part followed by `body`.
inline std::string with_socks_connect(const char* body) {
    return std::string(kSocksConnectPy) + body;
}

// A SOCKS5 client that sends its standard input to host:port through the proxy, ends
// its sending and prints what comes back.
inline const std::string kHalfCloseClient = with_socks_connect(R"PY(
proxy_host, proxy_port, host, port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socks_connect(proxy_host, proxy_port, host, port)
s.sendall(sys.stdin.buffer.read())
s.shutdown(socket.SHUT_WR)
sys.stdout.buffer.write(read_to_end(s))
)PY");

inline std::string half_close_answer(size_t n) {
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        expected += "received " + std::to_string(n) + "\n";
    }
    return expected;
}

}  // namespace hc::test
