/*
 * Checks TLS layered over another socket, at two levels. In the first, a recording double sits
 * underneath and an in-process TLS server is the peer; exchange() carries the bytes between them
 * on the test thread, so reads and closes happen exactly when a test plays them. In the second,
 * the socket runs over real TCP against unbound, and creation, connect, send and destruction are
 * done on the loop thread, while callbacks may be replaced from the test thread. Each fixture
 * creates its certificates once per suite, before any verifier loads the CA file.
 */
#include "keelway/dns/net/secured_socket.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/net/aio_socket.h"
#include "keelway/dns/net/dns_framing.h"
#include "keelway/dns/net/tcp_stream.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/recording_socket.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "keelway/dns/tests/support/tls_peers.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::MemoryTlsServer;
using test::Recorder;
using test::RecordingSocket;

// The code of the TLS codec's error under a socket error; -1 without one.
int tls_cause(const Error<SocketError>& error) {
    if (error == nullptr) {
        return -1;
    }
    // The cast gives null both when there is no cause and when the cause is some other kind of
    // error, so either way the result is -1.
    const auto* cause = dynamic_cast<const ErrorImpl<TlsCodec::TlsError>*>(error->cause().get());
    return cause == nullptr ? -1 : cause->code();
}

class PkiTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The files have to be written here and not in
    // SetUp, because the fixture's verifier member opens ca.pem while the fixture is being
    // constructed.
    static void SetUpTestSuite() {
        pki_ = new test::TestPki();
        dir_ = new testsupport::TempDir("t35-secured");
        pki_->write(dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete pki_;
    }
    static test::TestPki* pki_;
    static testsupport::TempDir* dir_;
};
test::TestPki* PkiTest::pki_ = nullptr;
testsupport::TempDir* PkiTest::dir_ = nullptr;

// A secured socket over a socket double whose peer is an in-process TLS server; runs on
// the test thread.
class SecuredSocketDoubleTest : public PkiTest {
protected:
    void make(const std::string& server_name, std::vector<std::string> alpn = {"dot"}) {
        // The secured socket owns the double; raw is only a view of it and dangles once socket is
        // reset. A second call to make destroys the previous pair.
        raw = new RecordingSocket();
        socket = std::make_unique<SecuredSocket>(
            SocketPtr(raw), &verifier,
            SocketFactory::SecureSocketParameters{&cache, server_name, std::move(alpn), {}, false});
    }
    // Connects and runs the handshake; true when the user was told it is up.
    bool establish(const std::string& server_name = "dot.test") {
        make(server_name);
        AddressVariant peer = SocketAddress{"127.0.0.1", 853};
        // Nothing is contacted at this address. The double accepts the connect, play_connected
        // reports the transport as up, which starts the handshake, and exchange carries it to its
        // end or to its failure.
        EXPECT_EQ(socket->connect({nullptr, peer, rec.callbacks(), 5s}), nullptr);
        raw->play_connected();
        exchange();
        return rec.connected() == 1;
    }
    // Carries the client's bytes to the server and its answers back, one read per flight.
    void exchange() {
        // Stops as soon as neither side has bytes to pass on; the limit of 16 rounds keeps a fault
        // from looping for ever. The socket is tested each time because a callback may have
        // destroyed it, and raw with it.
        for (int i = 0; i < 16 && socket != nullptr; ++i) {
            Bytes to_server;
            for (const auto& piece : raw->sent) {
                EXPECT_LE(piece.size(), TlsCodec::kMaxEncryptedPiece);
                to_server.insert(to_server.end(), piece.begin(), piece.end());
            }
            // Emptied before the server's answer is played, because that read can make the client
            // send its next flight into the same list.
            raw->sent.clear();
            server.feed(to_server);
            Bytes to_client = server.take();
            if (to_server.empty() && to_client.empty()) {
                return;
            }
            if (!to_client.empty()) {
                raw->play_read(to_client);
            }
        }
    }
    Error<SocketError> send(const std::string& text) {
        return socket->send({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    }

    // Members are destroyed in reverse order, so the socket goes first, while the verifier, the
    // cache and the recorder it was given pointers to still exist. Keep it declared last.
    DefaultVerifier verifier{dir_->path() / "ca.pem"};
    TlsSessionCache cache{"double.secured.test"};
    MemoryTlsServer server{*pki_, pki_->leaf};
    Recorder rec;
    RecordingSocket* raw = nullptr;
    std::unique_ptr<SecuredSocket> socket;
};

TEST_F(SecuredSocketDoubleTest, HandshakeThenPlaintextBothWaysInPieces) {
    make("dot.test", {"h2"});
    AddressVariant peer = SocketAddress{"127.0.0.1", 853};
    ASSERT_EQ(socket->connect({nullptr, peer, rec.callbacks(), 5s}), nullptr);
    // The connect timeout is handed on to the socket underneath.
    EXPECT_EQ(raw->timeouts, std::vector<std::chrono::microseconds>{5s});
    EXPECT_EQ(socket->get_alpn(), std::nullopt);
    EXPECT_EQ(socket->get_protocol(), utils::TP_TCP);
    raw->play_connected();
    ASSERT_EQ(raw->sent.size(), 1u);  // the ClientHello
    // The transport is up, but the user isn't told until the handshake has finished.
    EXPECT_EQ(rec.connected(), 0);
    exchange();
    ASSERT_EQ(rec.connected(), 1);
    EXPECT_EQ(socket->get_alpn(), "h2");

    ASSERT_EQ(send("query"), nullptr);
    // An empty send succeeds and adds nothing: the server ends up with "query" alone.
    EXPECT_EQ(send(""), nullptr);
    exchange();
    EXPECT_EQ(server.received, "query");

    // Three records in one read are handed over piece by piece in that one notification.
    std::string answer = std::string(700, 'a') + std::string(700, 'b') + std::string(700, 'c');
    server.write(answer.substr(0, 700));
    server.write(answer.substr(700, 700));
    server.write(answer.substr(1400));
    raw->play_read(server.take());
    EXPECT_EQ(rec.data(), answer);
    for (size_t n : rec.read_sizes()) {
        EXPECT_LE(n, TlsCodec::kMaxDecryptedPiece);
    }
    EXPECT_TRUE(rec.closes().empty());
}

TEST_F(SecuredSocketDoubleTest, RecordSplitOverTwoReadsIsDeliveredWithItsSecondPart) {
    ASSERT_TRUE(establish());
    size_t before = rec.reads();
    server.write("split record");
    Bytes record = server.take();
    // A TLS record begins with a five-byte header, so after three bytes not even its length is
    // known and nothing can be delivered yet.
    raw->play_read(Bytes(record.begin(), record.begin() + 3));
    EXPECT_EQ(rec.data(), "");
    raw->play_read(Bytes(record.begin() + 3, record.end()));
    EXPECT_EQ(rec.data(), "split record");
    EXPECT_GT(rec.reads(), before);
}

// A user that destroys the socket from inside its own read callback. Closes are added to the same
// counter, so the final count of 1 rules out a second piece as well as a close after the
// destruction.
struct Destroyer {
    std::unique_ptr<SecuredSocket>* socket;
    int reads = 0;
    static void on_read(void* arg, std::span<const uint8_t>) {
        auto* self = static_cast<Destroyer*>(arg);
        ++self->reads;
        self->socket->reset();
    }
    static void on_close(void* arg, Error<SocketError>) { ++static_cast<Destroyer*>(arg)->reads; }
};

TEST_F(SecuredSocketDoubleTest, UserDestroyingTheSocketInsideOnReadStopsDelivery) {
    ASSERT_TRUE(establish());
    Destroyer destroyer{&socket};
    socket->set_callbacks({nullptr, &Destroyer::on_read, &Destroyer::on_close, &destroyer});
    server.write(std::string(2000, 'x'));  // four pieces
    Bytes bytes = server.take();
    RecordingSocket::Callbacks cbs = raw->callbacks;  // raw dies with the socket
    cbs.on_read(cbs.arg, bytes);
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(destroyer.reads, 1);
}

TEST_F(SecuredSocketDoubleTest, DataWaitsForAReaderAndComesWithTheNextBytes) {
    ASSERT_TRUE(establish());
    Socket::Callbacks no_reader = rec.callbacks(false);
    ASSERT_EQ(socket->set_callbacks(no_reader), nullptr);
    server.write("held ");
    raw->play_read(server.take());
    EXPECT_EQ(rec.data(), "");
    ASSERT_EQ(socket->set_callbacks(rec.callbacks()), nullptr);
    // Installing a reader doesn't deliver the held bytes by itself. They come out in front of the
    // next ones that arrive.
    EXPECT_EQ(rec.data(), "");
    server.write("and more");
    raw->play_read(server.take());
    EXPECT_EQ(rec.data(), "held and more");
}

TEST_F(SecuredSocketDoubleTest, FailuresReachTheUserAsTlsErrors) {
    // Before the handshake.
    make("dot.test");
    AddressVariant peer = SocketAddress{"127.0.0.1", 853};
    ASSERT_EQ(socket->connect({nullptr, peer, rec.callbacks(), {}}), nullptr);
    raw->play_connected();
    // Only the ClientHello has gone out at this point, so there are no keys to encrypt with and
    // the send is refused. The refusal doesn't end the connection: the exchange below completes
    // the same handshake.
    Error<SocketError> early = send("too early");
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->code(), SE_TLS_ERROR);
    EXPECT_EQ(tls_cause(early), TlsCodec::TLS_E_INVALID_STATE);

    // A close_notify from the server.
    exchange();
    ASSERT_EQ(rec.connected(), 1);
    // A close_notify is an orderly end in TLS, yet the user sees it as an error, since it was the
    // server that ended the connection.
    server.close_notify();
    raw->play_read(server.take());
    ASSERT_EQ(rec.closes().size(), 1u);
    EXPECT_EQ(rec.closes()[0].code, SE_TLS_ERROR);
    EXPECT_NE(rec.closes()[0].text.find("TLS error"), std::string::npos);
    EXPECT_NE(rec.closes()[0].text.find("Remote server unexpectedly closed TLS connection"), std::string::npos);
}

TEST_F(SecuredSocketDoubleTest, RejectedCertificateClosesWithoutConnecting) {
    // The certificate is accepted for dot.test in the other tests; only the expected name differs
    // here.
    EXPECT_FALSE(establish("other.test"));
    ASSERT_EQ(rec.closes().size(), 1u);
    EXPECT_EQ(rec.closes()[0].code, SE_TLS_ERROR);
    EXPECT_NE(rec.closes()[0].text.find("TLS handshake failed"), std::string::npos);
    EXPECT_EQ(rec.connected(), 0);
}

TEST_F(SecuredSocketDoubleTest, TlsStartFailureAndUnderlyingErrorsPassThrough) {
    // ALPN stores the length of a name in one byte, so 255 is the longest and 300 can't be
    // encoded. The fault shows when TLS starts, after the transport is up, so connect still
    // succeeds and the error arrives through the close callback.
    make("dot.test", {std::string(300, 'x')});
    AddressVariant peer = SocketAddress{"127.0.0.1", 853};
    ASSERT_EQ(socket->connect({nullptr, peer, rec.callbacks(), {}}), nullptr);
    raw->play_connected();
    ASSERT_EQ(rec.closes().size(), 1u);
    EXPECT_EQ(rec.closes()[0].code, SE_TLS_ERROR);
    EXPECT_NE(rec.closes()[0].text.find("Invalid ALPN protocol name"), std::string::npos);

    // The underlying socket's close reaches the user unchanged.
    raw->play_close(make_error(SE_CONNECTION_REFUSED));
    raw->play_close(nullptr);
    ASSERT_EQ(rec.closes().size(), 3u);
    EXPECT_EQ(rec.closes()[1].code, SE_CONNECTION_REFUSED);
    EXPECT_FALSE(rec.closes()[2].has_error);

    // A refused underlying connect is returned as it stands, and no callback is installed.
    make("dot.test");
    raw->connect_result = make_error(SE_INVALID_SOCKET_PARAMETERS, "Peer must be a socket address");
    Recorder other;
    Error<SocketError> error = socket->connect({nullptr, peer, other.callbacks(), {}});
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), SE_INVALID_SOCKET_PARAMETERS);
    // With the connect refused, a close played on the double must reach nobody.
    raw->play_close(nullptr);
    EXPECT_TRUE(other.closes().empty());
}

// Against unbound serving DNS over TLS with the test certificate, over the kernel's TCP.
class SecuredSocketUnboundTest : public test::LoopTest {
protected:
    static void SetUpTestSuite() {
        pki_ = new test::TestPki();
        dir_ = new testsupport::TempDir("t35-unbound-dot");
        pki_->write(dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete pki_;
    }
    void SetUp() override {
        // Checked before the loop is set up. GTEST_SKIP returns from SetUp, so without the program
        // neither the loop nor a server is started.
        if (!testsupport::have_program("unbound")) {
            GTEST_SKIP() << "unbound is not installed";
        }
        test::LoopTest::SetUp();
        server = std::make_unique<test::Unbound>(std::vector<test::ARecord>{{"dot.test", "192.0.2.53"}},
                                                 test::UnboundTls{dir_->path() / "key.pem", dir_->path() / "cert.pem"});
        ASSERT_TRUE(server->ready()) << server->log();
    }
    SocketPtr secured(TlsSessionCache* cache, const CertificateVerifier* v) {
        return std::make_unique<SecuredSocket>(
            std::make_unique<TcpStream>(SocketFactory::SocketParameters{utils::TP_TCP, {}, false},
                                        Socket::PrepareFdCallback{}),
            v, SocketFactory::SecureSocketParameters{cache, "dot.test", {"dot"}, {}, false});
    }

    static test::TestPki* pki_;
    static testsupport::TempDir* dir_;
    std::unique_ptr<test::Unbound> server;
    DefaultVerifier verifier{dir_->path() / "ca.pem"};
};
test::TestPki* SecuredSocketUnboundTest::pki_ = nullptr;
testsupport::TempDir* SecuredSocketUnboundTest::dir_ = nullptr;

struct DotReply {
    // Empty until the coroutine has an outcome; after that it holds either the reply or the error
    // of the step that failed.
    std::optional<Result<Bytes, SocketError>> reply;
    bool reused = false;
};

// The query and the socket are taken by value so that they live in the coroutine's frame; a
// reference to a caller's temporary could dangle after the first suspension.
coro::Task<DotReply> dot_query(EventLoop* loop, SocketPtr socket, SocketAddress server, Bytes query) {
    // Taken before the socket is moved into the AioSocket and valid as long as that lives. The
    // cast requires the caller to pass a SecuredSocket.
    auto* secured = static_cast<SecuredSocket*>(socket.get());
    auto aio = std::make_unique<AioSocket>(std::move(socket));
    AddressVariant peer = server;
    DotReply out;
    auto connect = aio->connect<Error<SocketError>>({loop, peer, 5s});
    if (Error<SocketError> err = co_await connect) {
        out.reply = err;
        co_return out;
    }
    if (Error<SocketError> err = send_dns_packet(aio.get(), query)) {
        out.reply = err;
        co_return out;
    }
    out.reply = co_await receive_dns_packet(aio.get(), 5s);
    out.reused = secured->session_reused();
    co_return out;
}

TEST_F(SecuredSocketUnboundTest, AQueryOverDotReturnsTheLocalDataAndTheSecondConnectionResumes) {
    // Both connections use this one cache. It starts without a session, so the first handshake is
    // a full one, and what that leaves behind lets the second resume.
    TlsSessionCache cache("unbound.secured.test");
    DotReply first = run(dot_query(loop_.get(), on_loop([&] { return secured(&cache, &verifier); }),
                                   server->tls_address(), test::make_a_query("dot.test", 0x0d07)));
    ASSERT_TRUE(first.reply.has_value());
    ASSERT_TRUE(first.reply->has_value()) << first.reply->error()->str() << server->log();
    EXPECT_EQ(test::a_records(first.reply->value()), std::vector<std::string>{"192.0.2.53"});
    EXPECT_EQ(test::message_id(first.reply->value()), 0x0d07);
    EXPECT_FALSE(first.reused);

    DotReply second = run(dot_query(loop_.get(), on_loop([&] { return secured(&cache, &verifier); }),
                                    server->tls_address(), test::make_a_query("dot.test", 2)));
    ASSERT_TRUE(second.reply.has_value());
    ASSERT_TRUE(second.reply->has_value()) << second.reply->error()->str();
    EXPECT_EQ(test::a_records(second.reply->value()), std::vector<std::string>{"192.0.2.53"});
    EXPECT_TRUE(second.reused);
}

TEST_F(SecuredSocketUnboundTest, SystemStoreRejectsThePrivateCaWithoutConnecting) {
    // Built without a CA file, so it relies on the system's store, which doesn't contain the CA
    // generated for this test.
    DefaultVerifier system;
    TlsSessionCache cache("system.secured.test");
    Recorder rec;
    SocketPtr socket = on_loop([&] { return secured(&cache, &system); });
    AddressVariant peer = server->tls_address();
    ASSERT_EQ(on_loop([&] { return socket->connect({loop_.get(), peer, rec.callbacks(), 5s}); }), nullptr);
    ASSERT_TRUE(rec.wait_closed());
    EXPECT_EQ(rec.closes()[0].code, SE_TLS_ERROR);
    EXPECT_NE(rec.closes()[0].text.find("TLS handshake failed"), std::string::npos);
    EXPECT_EQ(rec.connected(), 0);
    // Destroyed on the loop thread, where its events are handled, and before rec goes out of
    // scope.
    on_loop([&] { socket.reset(); });
}

TEST_F(SecuredSocketUnboundTest, CallbacksReplacedFromAnotherThreadWhileRepliesArrive) {
    TlsSessionCache cache("threads.secured.test");
    Recorder rec;
    SocketPtr socket = on_loop([&] { return secured(&cache, &verifier); });
    AddressVariant peer = server->tls_address();
    ASSERT_EQ(on_loop([&] { return socket->connect({loop_.get(), peer, rec.callbacks(), 5s}); }), nullptr);
    ASSERT_TRUE(rec.wait_connected());
    ASSERT_EQ(rec.connected(), 1);
    Bytes framed;
    for (uint16_t id = 1; id <= 20; ++id) {
        Bytes query = test::make_a_query("dot.test", id);
        // Over a stream each message is preceded by its length in two bytes, high byte first: 300
        // would be 0x01 0x2c. The twenty queries go out in one send.
        framed.push_back(uint8_t(query.size() >> 8));
        framed.push_back(uint8_t(query.size()));
        framed.insert(framed.end(), query.begin(), query.end());
    }
    ASSERT_EQ(on_loop([&] { return socket->send(framed); }), nullptr);
    // The replies are read on the loop thread while this thread keeps replacing the callbacks.
    for (int i = 0; i < 2000 && rec.data().size() < 20 * 30; ++i) {
        // The same recorder is installed each time, so the data collects in one place whichever
        // set of callbacks was current when a piece arrived.
        EXPECT_EQ(socket->set_callbacks(rec.callbacks()), nullptr);
    }
    EXPECT_TRUE(rec.wait_data(20 * 30));
    EXPECT_TRUE(rec.closes().empty());
    on_loop([&] { socket.reset(); });
}

}  // namespace
}  // namespace hc::dns
