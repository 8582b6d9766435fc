// DNS over TLS side by side with the plain library, read as ratios: full handshakes to
// one unbound through SecuredSocket on the DNS loop against a blocking BoringSSL client
// of the same profile; resumed against full handshakes through SecuredSocket; bulk plaintext through
// TlsCodec against SSL_write/SSL_read over memory buffers. (A query after the
// handshake would measure unbound's delayed-ACK stall, 40 ms for either client.)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "keelway/common/tls_helpers.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/secured_socket.h"
#include "keelway/dns/net/tcp_stream.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "keelway/dns/tests/support/tls_peers.h"
#include "tests/support/test_support.h"

namespace {

namespace test = hc::dns::test;
namespace tls = hc::tls;
using hc::Error;
using hc::SocketAddress;
using namespace hc::dns;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// One unbound, one verifier and one running loop shared by the benchmarks below, so starting the
// server is not part of any measurement. Members are destroyed in reverse order, so the server is
// gone before the directory that holds its key and certificate.
struct World {
    test::TestPki pki;
    testsupport::TempDir dir{"dot-bench"};
    std::unique_ptr<test::Unbound> server;
    std::unique_ptr<DefaultVerifier> verifier;
    EventLoopPtr loop = EventLoop::create();

    World() {
        // The files have to be written first: the verifier and unbound are both given paths inside
        // this directory.
        pki.write(dir.path());
        verifier = std::make_unique<DefaultVerifier>(dir.path() / "ca.pem");
        server = std::make_unique<test::Unbound>(std::vector<test::ARecord>{{"dot.test", "192.0.2.53"}},
                                                 test::UnboundTls{dir.path() / "key.pem", dir.path() / "cert.pem"});
        loop->start();
    }
    ~World() {
        // Stopping and joining here ends the loop's thread before the members it may still be
        // using are destroyed.
        loop->stop();
        loop->join();
    }
};

World& world() {
    // Built on the first call and kept until the program exits. Each benchmark calls this before
    // its timing loop, so the start-up is not timed.
    static World w;
    return w;
}

// One secured connection on the loop: ends when the handshake is complete, or (with
// `wait_ticket`) when the first bytes after it (the server's session tickets) were read.
struct Connection {
    std::unique_ptr<SecuredSocket> socket;
    std::promise<int> done;  // 1: full handshake, 2: resumed, 0: failed
    // Set before the connection is submitted to the loop; it picks which callback ends a
    // successful connection, on_connected when false and on_read when true.
    bool wait_ticket = false;
    bool finished = false;

    void finish(int result) {
        // A promise accepts one value and throws on a second, so only the first outcome counts. A
        // close reported after the result is ignored.
        if (!finished) {
            finished = true;
            done.set_value(result);
        }
    }
    // Inside the socket's own on_connected or on_read the socket may be destroyed.
    void end() {
        // The order matters: session_reused needs the socket, so it is read before the reset. The
        // result goes out last, because the waiting thread may then return and destroy this
        // Connection; the callbacks touch nothing of it after end().
        int result = socket->session_reused() ? 2 : 1;
        socket.reset();
        finish(result);
    }
    static void on_connected(void* arg) {
        auto* self = static_cast<Connection*>(arg);
        if (!self->wait_ticket) {
            self->end();
        }
    }
    static void on_read(void* arg, std::span<const uint8_t>) {
        auto* self = static_cast<Connection*>(arg);
        // The payload is not looked at; its arrival is the signal. Once end() has reset the
        // socket, a further read does nothing.
        if (self->wait_ticket && self->socket != nullptr) {
            self->end();
        }
    }
    static void on_close(void* arg, Error<SocketError>) { static_cast<Connection*>(arg)->finish(0); }
};

// Runs one connection; 0 when it failed.
int secured_connection(World& w, TlsSessionCache* cache, bool wait_ticket) {
    Connection c;
    c.wait_ticket = wait_ticket;
    std::future<int> done = c.done.get_future();
    AddressVariant peer = w.server->tls_address();
    // The socket is created, connected and destroyed on the loop's thread, while the calling
    // thread waits on the future. Capturing locals by reference works because this function does
    // not return before a result is set.
    w.loop->submit([&] {
        c.socket = std::make_unique<SecuredSocket>(
            std::make_unique<TcpStream>(SocketFactory::SocketParameters{hc::utils::TP_TCP, {}, false},
                                        Socket::PrepareFdCallback{}),
            w.verifier.get(), SocketFactory::SecureSocketParameters{cache, "dot.test", {"dot"}, {}, false});
        if (c.socket->connect({w.loop.get(),
                               peer,
                               {&Connection::on_connected, &Connection::on_read, &Connection::on_close, &c},
                               5s}) != nullptr) {
            // A connect that fails at once is reported here as 0, so the wait below still ends.
            c.finish(0);
        }
    });
    int result = done.get();
    if (result == 0) {
        // After a failure the socket still exists, since on_close only reports. It is destroyed on
        // the loop, and get() waits for that before `c` goes out of scope under a callback.
        w.loop->async<void>(std::function<void()>([&] { c.socket.reset(); })).get();
    }
    return result;
}

// Handshakes up to their end. For resumed ones, an untimed full connection first takes
// in the server's tickets (this server issues none on a resumed connection).
void secured_socket_handshakes(benchmark::State& state, bool resume) {
    World& w = world();
    if (!w.server->ready()) {
        state.SkipWithError("unbound did not start");
        return;
    }
    // Each run has its own cache, so the full and the resumed benchmark cannot pick up each
    // other's sessions.
    TlsSessionCache cache(resume ? "bench.resumed" : "bench.full");
    int reused = 0;
    for (auto _ : state) {
        if (resume) {
            state.PauseTiming();
        }
        // Takes out sessions until none is left. Otherwise a ticket from the previous iteration
        // could turn a full handshake into a resumed one, or stand in for the fresh ticket the
        // resumed run is about to fetch.
        while (cache.get_session() != nullptr) {
        }
        bool ok = !resume || secured_connection(w, &cache, true) != 0;
        if (resume) {
            state.ResumeTiming();
        }
        // A resumed run that gets a full handshake (1) does not fail; it only lowers the counter
        // below.
        int r = ok ? secured_connection(w, &cache, false) : 0;
        if (r == 0) {
            state.SkipWithError("handshake failed");
            return;
        }
        reused += r == 2 ? 1 : 0;
    }
    state.SetItemsProcessed(state.iterations());
    // The average per iteration shows whether the run measured what its name says: 90 resumed
    // handshakes in 100 iterations give 0.90, and a full run should give 0.
    state.counters["resumed"] = benchmark::Counter(reused, benchmark::Counter::kAvgIterations);
}

// Full handshakes: against the blocking client below, and against resumed ones.
void BM_handshake_secured_socket_full(benchmark::State& state) {
    secured_socket_handshakes(state, false);
}
// The handshake runs on the loop's thread while this one sleeps on a future, so this thread's CPU
// time would miss most of the work; wall time is used.
BENCHMARK(BM_handshake_secured_socket_full)->UseRealTime();

void BM_handshake_secured_socket_resumed(benchmark::State& state) {
    secured_socket_handshakes(state, true);
}
BENCHMARK(BM_handshake_secured_socket_resumed)->UseRealTime();

// BoringSSL expects 1 for an accepted chain and 0 for a refused one, while verify returns a value
// only on error, hence the inversion.
int verify_with(X509_STORE_CTX* ctx, void* arg) {
    return static_cast<const CertificateVerifier*>(arg)->verify(ctx, "dot.test", {}).has_value() ? 0 : 1;
}

// The same full handshake with SSL_connect on a plain blocking socket.
void BM_handshake_blocking_boringssl_full(benchmark::State& state) {
    World& w = world();
    if (!w.server->ready()) {
        state.SkipWithError("unbound did not start");
        return;
    }
    // ALPN wire format: a length byte, here 3, before each protocol name.
    static const uint8_t alpn[] = {3, 'd', 'o', 't'};
    for (auto _ : state) {
        // Creating the SSL object and the TCP connection is timed too, as both are in the
        // SecuredSocket arm.
        tls::SslParameters p;
        p.profile = tls::CHROME;
        p.alpn = alpn;
        p.server_name = "dot.test";
        p.verify_callback = &verify_with;
        p.verify_arg = const_cast<DefaultVerifier*>(w.verifier.get());
        auto created = tls::create_ssl(p);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = test::loopback(w.server->tls_port());
        bool ok = std::holds_alternative<tls::SslPtr>(created) &&
                  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (ok) {
            SSL* ssl = std::get<tls::SslPtr>(created).get();
            // SSL_set_fd does not take ownership of the descriptor, so it is closed by hand below,
            // whether the handshake succeeded or not.
            SSL_set_fd(ssl, fd);
            ok = SSL_connect(ssl) == 1;
        }
        ::close(fd);
        if (!ok) {
            state.SkipWithError("handshake failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_handshake_blocking_boringssl_full)->UseRealTime();

// Bulk plaintext over memory buffers, 16 KiB per iteration, both directions.
constexpr size_t kChunk = 16384;

// A client codec and an in-memory server joined without sockets. The constructor carries the
// handshake through and leaves the check of its success to the user.
struct CodecPair {
    test::TestPki& pki = world().pki;
    TlsSessionCache cache{"bench.bulk"};
    TlsCodec codec{world().verifier.get(), &cache, {}};
    test::MemoryTlsServer server{pki, pki.leaf};

    CodecPair() {
        codec.connect("dot.test", {}, false);
        // Each round hands the client's output to the server and the server's answer back. An
        // empty answer means the server has nothing more to say; the limit of 16 keeps a stuck
        // handshake from looping forever.
        for (int i = 0; i < 16; ++i) {
            server.feed(drain());
            Bytes back = server.take();
            if (back.empty()) {
                break;
            }
            codec.recv_encrypted(back);
        }
    }
    Bytes drain() {
        Bytes out;
        while (codec.has_pending_encrypted_data()) {
            auto piece = codec.send_encrypted();
            const Bytes& b = std::get<Bytes>(piece);
            // An empty piece ends the loop even if the codec still reports pending data, so it
            // cannot spin.
            if (b.empty()) {
                break;
            }
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }
};

void BM_bulk_tls_codec(benchmark::State& state) {
    CodecPair pair;
    if (!pair.codec.is_handshake_done()) {
        state.SkipWithError("handshake failed");
        return;
    }
    Bytes data(kChunk, 'q');
    std::string answer(kChunk, 'r');
    for (auto _ : state) {
        size_t done = 0;
        // write_decrypted may take less than offered, so the rest is offered again from where it
        // stopped.
        while (done < data.size()) {
            auto n = pair.codec.write_decrypted({data.data() + done, data.size() - done});
            done += std::get<size_t>(n);
        }
        pair.server.feed(pair.drain());
        // Dropped each time so that the received data does not pile up over the iterations.
        pair.server.received.clear();
        pair.server.write(answer);
        pair.codec.recv_encrypted(pair.server.take());
        size_t got = 0;
        while (pair.codec.has_pending_decrypted_data()) {
            got += std::get<Bytes>(pair.codec.read_decrypted()).size();
        }
        benchmark::DoNotOptimize(got);
    }
    // Both directions count: 2 * 16384 = 32768 bytes an iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kChunk);
}
// No UseRealTime here: client and server both run on the benchmark's thread, so its CPU time
// covers the work.
BENCHMARK(BM_bulk_tls_codec);

void BM_bulk_plain_memory_bios(benchmark::State& state) {
    World& w = world();
    test::MemoryTlsServer server{w.pki, w.pki.leaf};
    tls::SslParameters p;
    p.profile = tls::CHROME;
    p.server_name = "dot.test";
    auto created = tls::create_ssl(p);
    SSL* ssl = std::get<tls::SslPtr>(created).get();
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object now owns both BIOs; `in` and `out` stay usable only as long as `created`
    // lives, and must not be freed separately.
    SSL_set_bio(ssl, in, out);
    auto drain = [&] {
        Bytes b(BIO_pending(out));
        if (!b.empty()) {
            BIO_read(out, b.data(), int(b.size()));
        }
        return b;
    };
    // SSL_do_handshake returns early when the memory BIO runs dry, and each round brings it the
    // next bytes. The client's last flight is still drained to the server in the round that
    // finishes the handshake.
    for (int i = 0; i < 16 && !SSL_is_init_finished(ssl); ++i) {
        SSL_do_handshake(ssl);
        server.feed(drain());
        Bytes back = server.take();
        BIO_write(in, back.data(), int(back.size()));
    }
    // Takes in what the last round wrote, should the limit have ended the loop; on a finished
    // handshake it does nothing.
    SSL_do_handshake(ssl);
    if (!SSL_is_init_finished(ssl)) {
        state.SkipWithError("handshake failed");
        return;
    }
    Bytes data(kChunk, 'q');
    std::string answer(kChunk, 'r');
    Bytes buf(kChunk);
    for (auto _ : state) {
        SSL_write(ssl, data.data(), int(data.size()));
        server.feed(drain());
        server.received.clear();
        server.write(answer);
        Bytes back = server.take();
        BIO_write(in, back.data(), int(back.size()));
        size_t got = 0;
        int n = 0;
        // With the memory BIO empty, SSL_read returns a value below 1, which ends the loop once
        // the whole answer is read.
        while ((n = SSL_read(ssl, buf.data(), int(buf.size()))) > 0) {
            got += size_t(n);
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kChunk);
}
BENCHMARK(BM_bulk_plain_memory_bios);

}  // namespace

BENCHMARK_MAIN();
