// TLS helpers side by side with the plain library: create_ssl against SSL_CTX_new +
// SSL_new, local TLS 1.3 handshakes with a profile against the library's defaults,
// and ClientHello parses of the handshake reader against a full CBS walk.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/bytestring.h>

#include "keelway/common/quic_initial.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/common/tls_reader.h"
#include "tls_test_peers.h"

namespace {

using namespace hc;

// The wire form of a protocol list: each name follows a byte with its length, so 2 stands before
// the two letters of h2.
const uint8_t ALPN[] = {2, 'h', '2'};

// Both the ALPN bytes and the name are static data, so the returned parameters may refer to them
// after this call has ended.
tls::SslParameters params(tls::TlsClientProfile profile) {
    tls::SslParameters p;
    p.profile = profile;
    p.alpn = ALPN;
    p.server_name = "bench.example";
    return p;
}

void BM_create_ssl(benchmark::State& state) {
    auto p = params(tls::TlsClientProfile(state.range(0)));
    for (auto _ : state) {
        // The result dies at the end of each pass, so the time covers tearing the connection down
        // as well as setting it up.
        auto r = tls::create_ssl(p);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(tls::profile_name(p.profile)));
}
// DenseRange includes both ends, so this gives seven runs, one for each profile value from 0 to 6,
// told apart by the label.
BENCHMARK(BM_create_ssl)->DenseRange(0, 6);

void BM_plain_ctx_and_ssl(benchmark::State& state) {
    for (auto _ : state) {
        // The context is made anew in each pass, so its cost counts here. ssl is declared after
        // ctx and is therefore released before it.
        bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
        bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
        SSL_set_tlsext_host_name(ssl.get(), "bench.example");
        SSL_set_connect_state(ssl.get());
        benchmark::DoNotOptimize(ssl);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_plain_ctx_and_ssl);

// Built on the first call and kept until the process ends, so both handshake benchmarks talk to
// the same server.
test::LocalTlsServer& server() {
    static test::LocalTlsServer s;
    return s;
}

void BM_handshake_create_ssl_chrome(benchmark::State& state) {
    auto p = params(tls::CHROME);
    for (auto _ : state) {
        auto r = tls::create_ssl(p);
        if (!server().handshake(std::get<tls::SslPtr>(r).get())) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop.
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_handshake_create_ssl_chrome);

void BM_handshake_plain_library(benchmark::State& state) {
    // One context serves all the passes, so a pass pays for SSL_new and the handshake alone, while
    // the profile benchmark calls create_ssl every time.
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    for (auto _ : state) {
        bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
        // A new SSL has no role yet, and the library refuses to start a handshake before one is
        // set.
        SSL_set_connect_state(ssl.get());
        if (!server().handshake(ssl.get())) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_handshake_plain_library);

test::Bytes chrome_hello() {
    auto r = tls::create_ssl(params(tls::CHROME));
    return test::client_hello_of(std::get<tls::SslPtr>(r).get());
}

void BM_tls_reader_client_hello(benchmark::State& state) {
    test::Bytes hello = chrome_hello();
    for (auto _ : state) {
        // The reader keeps its place between calls, so each pass needs a fresh one to parse the
        // hello from the start.
        TlsReader reader;
        reader.in = {hello.data(), hello.size()};
        // Parsing goes in steps: the first result is dropped, and the second call carries on from
        // where the first left the reader.
        TlsParseResult r = tls_parse_client_hello(&reader);
        r = tls_parse_client_hello(&reader);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(reader.server_name);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_tls_reader_client_hello);

// The same answer from a full walk with the library's byte-string parser.
void BM_cbs_walk_client_hello(benchmark::State& state) {
    test::Bytes hello = chrome_hello();
    for (auto _ : state) {
        CBS cbs, rec, body, skip, exts;
        uint8_t u8;
        uint16_t u16;
        CBS_init(&cbs, hello.data(), hello.size());
        // Five bytes of record header come first (type, version, length), then the handshake type
        // and its 24-bit length. The 34 skipped bytes are the 2-byte version and the 32-byte
        // random; session id, cipher suites and compression methods follow, each with its own
        // length prefix. The chain stops at the first failed read, and exts is then left alone
        // because the loop below tests ok first.
        bool ok = CBS_get_u8(&cbs, &u8) && CBS_get_u16(&cbs, &u16) && CBS_get_u16_length_prefixed(&cbs, &rec) &&
                  CBS_get_u8(&rec, &u8) && CBS_get_u24_length_prefixed(&rec, &body) && CBS_skip(&body, 34) &&
                  CBS_get_u8_length_prefixed(&body, &skip) && CBS_get_u16_length_prefixed(&body, &skip) &&
                  CBS_get_u8_length_prefixed(&body, &skip) && CBS_get_u16_length_prefixed(&body, &exts);
        const uint8_t* name = nullptr;
        while (ok && CBS_len(&exts) > 0) {
            CBS ext;
            if (!CBS_get_u16(&exts, &u16) || !CBS_get_u16_length_prefixed(&exts, &ext)) {
                break;
            }
            if (u16 == 0) {
                // Extension 0 is server_name. Its data opens with a 2-byte list length, a 1-byte
                // name type and a 2-byte name length, five bytes in all. For bench.example these
                // lengths are 16 and 13, and the name starts right after them.
                name = CBS_data(&ext) + 5;
                break;
            }
        }
        benchmark::DoNotOptimize(name);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_cbs_walk_client_hello);

// Reads the whole file as text, then turns each pair of hex digits into a byte. A file that can't
// be opened gives an empty result.
test::Bytes rfc_initial() {
    FILE* f = std::fopen(HC_TEST_DATA_DIR "/quic_initial_rfc9001_a2.hex", "r");
    std::string hex;
    char buf[4096];
    size_t n = 0;
    while (f != nullptr && (n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        hex.append(buf, n);
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    test::Bytes out;
    // Asking for i + 1 inside the text drops a lone last character: "c0" and a newline give one
    // byte, 192. The digits must form one unbroken run, since a line break among them would shift
    // the pairs.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Header, decryption and CRYPTO frames of the RFC 9001 client Initial, then its SNI.
void BM_quic_initial_to_server_name(benchmark::State& state) {
    test::Bytes packet = rfc_initial();
    for (auto _ : state) {
        auto header = quic_utils::parse_quic_header(packet.data(), packet.size());
        auto frames = quic_utils::decrypt_initial(packet.data(), packet.size(), *header);
        if (!frames.has_value()) {
            state.SkipWithError("decryption failed");
            break;
        }
        auto crypto = quic_utils::collect_crypto_data(frames->data(), frames->size());
        TlsReader reader;
        // CRYPTO data holds bare handshake messages without TLS record headers, so the reader
        // starts in the handshake state and gets its bytes through rec instead of in.
        reader.state = TLS_STATE_HANDSHAKE;
        reader.rec = {crypto->data(), crypto->size()};
        tls_parse_client_hello(&reader);
        benchmark::DoNotOptimize(tls_parse_client_hello(&reader));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_quic_initial_to_server_name);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
