// The HTTP/3 server's accept and input paths. The input is a list of datagrams,
// each led by a two-byte length. With the first byte's low bit clear the first
// datagram goes to accept as it is; with it set a real client Initial (made once
// by a client session) opens the session and every fuzzed datagram goes to input.
// Each request head is answered, so the response and flush paths run too.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/x509.h>

#include "keelway/http/http3_session.h"

namespace {

using hc::http::Http3Client;
using hc::http::Http3Server;
using hc::http::QuicNetworkPath;
using hc::http::SslHandle;

sockaddr_in address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Fixed loopback endpoints. No socket is opened here; they only describe the path, and the client
// session uses the same pair swapped.
const sockaddr_in LOCAL = address(4433);
const sockaddr_in REMOTE = address(50000);

// The path holds pointers, so it refers to the constants above, which outlive every session.
QuicNetworkPath path() {
    return {reinterpret_cast<const sockaddr*>(&LOCAL), sizeof(LOCAL), reinterpret_cast<const sockaddr*>(&REMOTE),
            sizeof(REMOTE)};
}

// Built on the first call and kept for the process, so a key is not generated for every input. The
// certificate is signed with its own key.
SSL_CTX* server_context() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_method());
        ngtcp2_crypto_boringssl_configure_server_context(c);
        EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
        EC_KEY_generate_key(ec);
        EVP_PKEY* key = EVP_PKEY_new();
        // Hands the EC key over to the EVP key, which is why only the latter is freed below.
        EVP_PKEY_assign_EC_KEY(key, ec);
        X509* x = X509_new();
        X509_set_version(x, X509_VERSION_3);
        // Valid from an hour ago until a day from now, counted from when the context is built.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        SSL_CTX_use_certificate(c, x);
        SSL_CTX_use_PrivateKey(c, key);
        // The SSL context holds its own references to the certificate and key by now, so the local
        // ones can go.
        X509_free(x);
        EVP_PKEY_free(key);
        return c;
    }();
    return ctx;
}

// Runs a client session just far enough to emit its first datagram and keeps that for the process.
// If connecting fails, the stored vector is empty.
const std::vector<uint8_t>& client_initial() {
    static std::vector<uint8_t> initial = [] {
        std::vector<uint8_t> out;
        SSL_CTX* ctx = SSL_CTX_new(TLS_method());
        ngtcp2_crypto_boringssl_configure_client_context(ctx);
        SSL* ssl = SSL_new(ctx);
        // The SSL object keeps its own reference to the context.
        SSL_CTX_free(ctx);
        // ALPN lists are sent as length-prefixed names, so the 2 is the length of "h3".
        static constexpr uint8_t ALPN[] = {2, 'h', '3'};
        SSL_set_alpn_protos(ssl, ALPN, sizeof(ALPN));
        SSL_set_connect_state(ssl);
        hc::http::Http3ClientCallbacks cbs;
        cbs.arg = &out;
        cbs.on_output = [](void* arg, const QuicNetworkPath&, const uint8_t* data, size_t length) {
            auto* o = static_cast<std::vector<uint8_t>*>(arg);
            // Only the first datagram is kept; anything sent after it is ignored.
            if (o->empty()) {
                o->assign(data, data + length);
            }
        };
        // Seen from the client, so its local end is REMOTE, the server's peer.
        QuicNetworkPath p{reinterpret_cast<const sockaddr*>(&REMOTE), sizeof(REMOTE),
                          reinterpret_cast<const sockaddr*>(&LOCAL), sizeof(LOCAL)};
        auto client = Http3Client::connect({}, cbs, p, SslHandle{ssl});
        if (client.has_value()) {
            (void)client.value()->flush();
            // The output callback writes through a pointer to the local vector. Clearing it before
            // the client is destroyed keeps anything sent later out of the result.
            cbs.on_output = nullptr;
            client.value()->set_callbacks(cbs);
        }
        return out;
    }();
    return initial;
}

struct Owner {
    Http3Server* server = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool with_initial = (data[0] & 1) != 0;
    ++data;
    --size;
    std::vector<std::vector<uint8_t>> datagrams;
    // The length is big-endian and cut to what is left: a stated 0x0100 with 5 bytes remaining
    // takes 5. A length of zero gives an empty datagram, and a single trailing byte is ignored.
    while (size >= 2) {
        size_t n = std::min<size_t>(size - 2, size_t{data[0]} << 8 | data[1]);
        datagrams.emplace_back(data + 2, data + 2 + n);
        data += 2 + n;
        size -= 2 + n;
    }
    if (!with_initial && datagrams.empty()) {
        return 0;
    }
    // Refers into datagrams without copying, so that vector must not change from here on.
    const std::vector<uint8_t>& first = with_initial ? client_initial() : datagrams.front();

    Owner owner;
    hc::http::Http3ServerCallbacks cbs;
    cbs.arg = &owner;
    cbs.on_request = [](void* arg, uint64_t id, const hc::http::Request&) {
        auto* o = static_cast<Owner*>(arg);
        hc::http::Response response(hc::http::HTTP_3_0, 200);
        (void)o->server->submit_response(id, response, false);
        (void)o->server->submit_body(id, hc::Uint8View{reinterpret_cast<const uint8_t*>("body"), 4}, true);
    };
    cbs.on_body = [](void* arg, uint64_t id, const uint8_t*, size_t length) {
        (void)static_cast<Owner*>(arg)->server->consume_stream(id, length);
    };
    SSL* ssl = SSL_new(server_context());
    SSL_set_accept_state(ssl);
    auto accepted = Http3Server::accept({}, cbs, path(), SslHandle{ssl}, first);
    if (accepted.has_error()) {
        return 0;
    }
    std::unique_ptr<Http3Server> server = std::move(accepted.value());
    // on_request and on_body use this pointer, so it is set before the first input.
    owner.server = server.get();
    // The datagram that opened the session is passed to input as well, so its contents are
    // processed like those that follow.
    auto in = server->input(path(), first);
    // Starts at 1 when the first fuzzed datagram has already been used to open the session, and at
    // 0 when the real Initial was. Stops at the first input error.
    for (size_t i = with_initial ? 0 : 1; in.has_value() && i < datagrams.size(); ++i) {
        (void)server->flush();
        in = server->input(path(), datagrams[i]);
    }
    (void)server->flush();
    return 0;
}
