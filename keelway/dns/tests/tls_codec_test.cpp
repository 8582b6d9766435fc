/*
 * Exercises a TLS client codec that is never handed a socket: the tests carry its encrypted bytes
 * to a peer and bring the peer's bytes back. Ciphertext leaves through drain and enters through
 * recv_encrypted, while read_all collects plaintext and returns the error that ends a stream. Most
 * handshakes run through pump against an in-memory server; drive does the same exchange over a
 * real connection to an openssl process. A codec needs a successful connect before its other
 * operations work, and the first test pins what they answer without it. Certificates come from one
 * PKI that the suite writes to disk before any fixture builds its verifier.
 */
#include "keelway/dns/net/tls_codec.h"

#include <poll.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/tests/support/tls_peers.h"
#include "log_capture.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using test::Bytes;
using test::MemoryTlsServer;

std::string text_of(const Bytes& b) {
    return {b.begin(), b.end()};
}
Bytes bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

// Takes ciphertext until the codec has none left, checking the size of each piece. An empty piece
// also ends the loop, so a pending flag that stays set by mistake cannot hang the test.
Bytes drain(TlsCodec& codec) {
    Bytes out;
    while (codec.has_pending_encrypted_data()) {
        auto piece = codec.send_encrypted();
        EXPECT_TRUE(std::holds_alternative<Bytes>(piece));
        // If the piece was an error, the expectation above has recorded it and std::get throws
        // here, so no bytes are made up in its place.
        auto& bytes = std::get<Bytes>(piece);
        EXPECT_LE(bytes.size(), TlsCodec::kMaxEncryptedPiece);
        if (bytes.empty()) {
            break;
        }
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// Reads plaintext until none is pending; the first error ends the read.
Error<TlsCodec::TlsError> read_all(TlsCodec& codec, std::string* text) {
    while (codec.has_pending_decrypted_data()) {
        auto piece = codec.read_decrypted();
        // Text from earlier pieces stays in *text when an error follows, so a caller can check
        // both the data and how the stream ended.
        if (auto* error = std::get_if<Error<TlsCodec::TlsError>>(&piece)) {
            return *error;
        }
        EXPECT_LE(std::get<Bytes>(piece).size(), TlsCodec::kMaxDecryptedPiece);
        *text += text_of(std::get<Bytes>(piece));
    }
    return {};
}

// Holds the PKI and its directory as statics, made once for the suite. The in-memory servers
// present this PKI's leaf and the verifier reads ca.pem from the same directory, so a failed
// verification comes from what a test set up and not from mismatched files.
class TlsCodecTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new test::TestPki();
        dir_ = new testsupport::TempDir("t35-codec");
        pki_->write(dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete pki_;
    }

    // Exchanges bytes until neither side has anything to say; the codec's first error ends it.
    Error<TlsCodec::TlsError> pump(TlsCodec& codec, MemoryTlsServer& server) {
        // Sixteen rounds bound a handshake that never settles. Running out of rounds also returns
        // null, so null means "no codec error" and not "handshake finished"; a test that depends
        // on the latter checks is_handshake_done.
        for (int i = 0; i < 16; ++i) {
            Bytes to_server = drain(codec);
            server.feed(to_server);
            Bytes to_client = server.take();
            if (to_server.empty() && to_client.empty()) {
                return {};
            }
            // This also runs when only the codec had something to say, as after its last handshake
            // message, so recv_encrypted has to accept an empty input without an error.
            if (Error<TlsCodec::TlsError> error = codec.recv_encrypted(to_client); error != nullptr) {
                return error;
            }
        }
        return {};
    }

    // Built anew for every test. The initializer dereferences dir_, which works because
    // SetUpTestSuite runs before the first fixture object is constructed.
    DefaultVerifier verifier_{dir_->path() / "ca.pem"};
    static test::TestPki* pki_;
    static testsupport::TempDir* dir_;
};
test::TestPki* TlsCodecTest::pki_ = nullptr;
testsupport::TempDir* TlsCodecTest::dir_ = nullptr;

TEST_F(TlsCodecTest, EverythingButConnectIsInvalidBeforeConnect) {
    TlsSessionCache cache("before.codec.test");
    TlsCodec codec(&verifier_, &cache, {});
    auto sent = codec.send_encrypted();
    ASSERT_TRUE(std::holds_alternative<Error<TlsCodec::TlsError>>(sent));
    // Index 1 of the result variant is the error alternative; std::get throws if the call
    // succeeded instead.
    EXPECT_EQ(std::get<1>(sent)->code(), TlsCodec::TLS_E_INVALID_STATE);
    EXPECT_EQ(codec.recv_encrypted(bytes_of("x"))->code(), TlsCodec::TLS_E_INVALID_STATE);
    EXPECT_EQ(std::get<1>(codec.read_decrypted())->code(), TlsCodec::TLS_E_INVALID_STATE);
    EXPECT_EQ(std::get<1>(codec.write_decrypted(bytes_of("x")))->code(), TlsCodec::TLS_E_INVALID_STATE);
    EXPECT_EQ(codec.proceed_handshake()->code(), TlsCodec::TLS_E_INVALID_STATE);
    // The plain queries have no way to return an error, so before connect they answer false or no
    // value.
    EXPECT_FALSE(codec.has_pending_encrypted_data());
    EXPECT_FALSE(codec.has_pending_decrypted_data());
    EXPECT_FALSE(codec.is_handshake_done());
    EXPECT_EQ(codec.get_alpn_selected(), std::nullopt);
}

TEST_F(TlsCodecTest, ClientHelloCarriesAlpnAndServerName) {
    struct Case {
        std::vector<std::string> alpn;
        std::string server_name;
        std::optional<Bytes> alpn_ext;
        std::optional<std::string> sni;
    };
    // The ALPN bytes are a two-byte list length, then each name behind its own length byte: "dot"
    // gives 1 + 3 = 4, and "h2" with "http/1.1" gives (1 + 2) + (1 + 8) = 12. An empty list must
    // leave the extension out altogether, and so must an empty name or an IP literal for the
    // server name.
    const std::vector<Case> cases = {
        {{"dot"}, "dot.test", Bytes{0, 4, 3, 'd', 'o', 't'}, "dot.test"},
        {{"h2", "http/1.1"},
         "dot.test",
         Bytes{0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'},
         "dot.test"},
        {{}, "dot.test", std::nullopt, "dot.test"},
        {{"dot"}, "", Bytes{0, 4, 3, 'd', 'o', 't'}, std::nullopt},
        {{"dot"}, "127.0.0.1", Bytes{0, 4, 3, 'd', 'o', 't'}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server_name + " alpn " + std::to_string(c.alpn.size()));
        TlsSessionCache cache("hello.codec.test");
        TlsCodec codec(&verifier_, &cache, {});
        ASSERT_EQ(codec.connect(c.server_name, c.alpn, false), nullptr);
        Bytes hello = drain(codec);
        // A TLS record starts with a five-byte header, so a longer output shows there is a body to
        // search for extensions.
        ASSERT_GT(hello.size(), 5u);
        EXPECT_EQ(hello[0], 0x16);
        EXPECT_EQ(test::hello_extension(hello, 16), c.alpn_ext);
        std::optional<Bytes> sni = test::hello_extension(hello, 0);
        if (c.sni.has_value()) {
            ASSERT_TRUE(sni.has_value());
            // list length 2, name type 1, name length 2
            EXPECT_EQ(text_of(Bytes(sni->begin() + 5, sni->end())), *c.sni);
        } else {
            EXPECT_EQ(sni, std::nullopt);
        }
    }
}

TEST_F(TlsCodecTest, AlpnNamesOutsideOneTo255BytesAreRefused) {
    // A name's length travels in one byte and may not be zero, so 0 and 256 are the nearest
    // lengths on either side of the valid range.
    for (const std::string& name : {std::string{}, std::string(256, 'a')}) {
        TlsSessionCache cache("alpn.codec.test");
        TlsCodec codec(&verifier_, &cache, {});
        // A valid name stands before the bad one: a single bad entry refuses the whole connect,
        // and the good one is not sent alone, as the check for pending data below shows.
        Error<TlsCodec::TlsError> error = codec.connect("dot.test", {"dot", name}, false);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), TlsCodec::TLS_E_SSL_CREATE_FAILED);
        EXPECT_EQ(error->message(), "Invalid ALPN protocol name");
        EXPECT_FALSE(codec.has_pending_encrypted_data());
    }
    TlsSessionCache cache("alpn255.codec.test");
    TlsCodec codec(&verifier_, &cache, {});
    // The upper bound itself is accepted: 255 still fits the length byte.
    EXPECT_EQ(codec.connect("dot.test", {std::string(255, 'a')}, false), nullptr);
}

TEST_F(TlsCodecTest, HandshakeAlpnAndPlaintextBothWays) {
    TlsSessionCache cache("plain.codec.test");
    TlsCodec codec(&verifier_, &cache, {});
    MemoryTlsServer server(*pki_, pki_->leaf);
    ASSERT_EQ(codec.connect("dot.test", {"h2", "dot"}, false), nullptr);
    // The choice is the server's, so there is none to report until its answer has been processed,
    // even though the names were already offered.
    EXPECT_EQ(codec.get_alpn_selected(), std::nullopt);
    ASSERT_EQ(pump(codec, server), nullptr);
    ASSERT_TRUE(codec.is_handshake_done());
    EXPECT_EQ(codec.get_alpn_selected(), "h2");
    // Nothing sent yet: an empty read, not an error.
    auto nothing = codec.read_decrypted();
    ASSERT_TRUE(std::holds_alternative<Bytes>(nothing));
    EXPECT_TRUE(std::get<Bytes>(nothing).empty());

    auto written = codec.write_decrypted(bytes_of("query"));
    ASSERT_TRUE(std::holds_alternative<size_t>(written));
    // The count is of plaintext bytes accepted. The server sees them only after drain has moved
    // the resulting ciphertext across.
    EXPECT_EQ(std::get<size_t>(written), 5u);
    server.feed(drain(codec));
    EXPECT_EQ(server.received, "query");

    std::string answer(2000, 'r');
    server.write(answer);
    ASSERT_EQ(codec.recv_encrypted(server.take()), nullptr);
    std::string got;
    ASSERT_EQ(read_all(codec, &got), nullptr);
    EXPECT_EQ(got, answer);
}

TEST_F(TlsCodecTest, CloseNotifyGivesRemoteClosedOnRead) {
    TlsSessionCache cache("close.codec.test");
    TlsCodec codec(&verifier_, &cache, {});
    MemoryTlsServer server(*pki_, pki_->leaf);
    ASSERT_EQ(codec.connect("dot.test", {}, false), nullptr);
    ASSERT_EQ(pump(codec, server), nullptr);
    server.close_notify();
    // Taking in the close_notify succeeds; the closure is reported by the read that follows. For
    // that, the codec must say it has decrypted data pending although no text came, because
    // read_all would otherwise return without reading.
    ASSERT_EQ(codec.recv_encrypted(server.take()), nullptr);
    std::string got;
    Error<TlsCodec::TlsError> error = read_all(codec, &got);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), TlsCodec::TLS_E_CONNECTION_CLOSED);
    EXPECT_NE(error->str().find("Remote server unexpectedly closed TLS connection"), std::string::npos);
}

TEST_F(TlsCodecTest, FailedHandshakesNameTheReason) {
    struct Case {
        std::string name;
        bool with_verifier;
        std::string server_name;
        std::string warning;
    };
    // The server presents the same leaf in each case, so only the client side varies: no verifier
    // at all, no name to check against, or a name the certificate does not cover. The warnings are
    // prefixes, since the text after them is not compared.
    const std::vector<Case> cases = {
        {"no verifier", false, "dot.test",
         "TlsCodec ssl_verify_callback: Cannot verify certificate for 'dot.test' due to verifier is not set"},
        {"empty server name", true, "", "TlsCodec ssl_verify_callback: Failed to verify certificate for '': Host name"},
        {"another host", true, "other.test",
         "TlsCodec ssl_verify_callback: Failed to verify certificate for 'other.test': Host name 'other.test'"},
    };
    // "\t<file>:<line>:<library text>\n" per queued error.
    const std::regex form(R"(TLS handshake failed \(
(\t[^/\\:\n]+:[0-9]+:error:[0-9a-f]{8}:[^\n]+\n)+\))");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture has to exist before the handshake runs, because the warning is logged during
        // pump.
        hc::test::LogCapture logs;
        TlsSessionCache cache("fail.codec.test");
        TlsCodec codec(c.with_verifier ? &verifier_ : nullptr, &cache, {});
        MemoryTlsServer server(*pki_, pki_->leaf);
        ASSERT_EQ(codec.connect(c.server_name, {}, false), nullptr);
        Error<TlsCodec::TlsError> error = pump(codec, server);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), TlsCodec::TLS_E_HANDSHAKE_FAILED);
        // regex_match covers the whole message, so extra text before, between or after the queued
        // library errors fails as well.
        EXPECT_TRUE(std::regex_match(error->message(), form)) << error->message();
        EXPECT_FALSE(codec.is_handshake_done());
        bool warned = false;
        // Other lines may be logged during the handshake, so one matching warning anywhere among
        // them is enough.
        for (const auto& [level, line] : logs.lines()) {
            warned = warned || (level == LOG_LEVEL_WARN && line.starts_with(c.warning));
        }
        EXPECT_TRUE(warned) << c.warning;
    }
}

TEST_F(TlsCodecTest, TicketsAreSavedAndTheNextConnectionResumes) {
    TlsSessionCache cache("resume.codec.test");
    MemoryTlsServer server(*pki_, pki_->leaf);
    {
        // This codec is destroyed before the second one connects, so the session that is resumed
        // must have been kept outside it.
        TlsCodec first(&verifier_, &cache, {});
        ASSERT_EQ(first.connect("dot.test", {}, false), nullptr);
        ASSERT_EQ(pump(first, server), nullptr);
        server.write("hi");  // the server's tickets go out with its first data
        ASSERT_EQ(first.recv_encrypted(server.take()), nullptr);
        std::string got;
        ASSERT_EQ(read_all(first, &got), nullptr);
        EXPECT_EQ(got, "hi");
        // The cache name is used by no other test here, so the first connection finds nothing to
        // resume.
        EXPECT_FALSE(first.session_reused());
    }
    // The same server object takes the second connection, after dropping the state of the first.
    server.reset();
    TlsCodec second(&verifier_, &cache, {});
    ASSERT_EQ(second.connect("dot.test", {}, false), nullptr);
    ASSERT_EQ(pump(second, server), nullptr);
    ASSERT_TRUE(second.is_handshake_done());
    EXPECT_TRUE(second.session_reused());
}

// Drives the codec over a connected blocking socket until `until` holds.
bool drive(TlsCodec& codec, int fd, const std::function<bool()>& until, Error<TlsCodec::TlsError>* error) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        // Output goes out before the condition is tested and before waiting. The peer may be
        // waiting for these bytes, and when the condition is a finished handshake, the codec's
        // last message has been written by the time this returns.
        Bytes out = drain(codec);
        if (!out.empty() && ::write(fd, out.data(), out.size()) != ssize_t(out.size())) {
            return false;
        }
        if (until()) {
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        // A wait of at most 50 ms brings the loop back to the condition and the deadline even when
        // the peer stays silent.
        if (::poll(&p, 1, 50) != 1) {
            continue;
        }
        uint8_t buf[16384];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // The peer closed or the read failed. No more bytes will come, but those already taken in
        // may satisfy the condition, so it gets a last look.
        if (n <= 0) {
            return until();
        }
        if (*error = codec.recv_encrypted({buf, size_t(n)}); *error != nullptr) {
            return false;
        }
    }
    return false;
}

TEST_F(TlsCodecTest, OpensslServerSelectsH2AndEndsWithCloseNotify) {
    hc::test::OpensslServer server(dir_->path(), {"-alpn", "h2", "-cert_chain", (dir_->path() / "cert.pem").string()});
    ASSERT_TRUE(server.ready()) << server.err();
    TlsSessionCache cache("openssl.codec.test");
    TlsCodec codec(&verifier_, &cache, {});
    int fd = hc::test::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    // The server knows only "h2", so the codec's first offer, "dot", must lose.
    ASSERT_EQ(codec.connect("dot.test", {"dot", "h2"}, false), nullptr);
    EXPECT_EQ(codec.get_alpn_selected(), std::nullopt);
    Error<TlsCodec::TlsError> error;
    ASSERT_TRUE(drive(
        codec, fd, [&] { return codec.is_handshake_done(); }, &error))
        << (error ? error->str() : "");
    EXPECT_EQ(codec.get_alpn_selected(), "h2");
    // This only queues the request inside the codec; the first drain of the next drive sends it.
    ASSERT_TRUE(std::holds_alternative<size_t>(codec.write_decrypted(bytes_of("GET / HTTP/1.0\r\n\r\n"))));
    std::string page;
    Error<TlsCodec::TlsError> read_error;
    // The result is not checked here, because the assertions on page and read_error below decide
    // the outcome.
    drive(
        codec, fd,
        [&] {
            // The condition does the reading as a side effect, adding to page on every call. Once
            // an error is held it is kept and nothing more is read, so the first error is the one
            // checked.
            read_error = read_error != nullptr ? read_error : read_all(codec, &page);
            return read_error != nullptr;
        },
        &error);
    ::close(fd);
    EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page.substr(0, 200);
    ASSERT_NE(read_error, nullptr);
    EXPECT_EQ(read_error->code(), TlsCodec::TLS_E_CONNECTION_CLOSED);
}

TEST(TlsCodecErrors, LibraryErrorKindsHaveTheLibraryText) {
    EXPECT_EQ(code_text(TlsCodec::OSSL_WANT_READ), "WANT_READ");
    EXPECT_EQ(code_text(TlsCodec::OSSL_ZERO_RETURN), "ZERO_RETURN");
    // A value without a text of its own falls back to its number, so an unfamiliar library code
    // still shows up in messages.
    EXPECT_EQ(code_text(static_cast<TlsCodec::OSslError>(999)), "Unknown error: 999");
    EXPECT_EQ(code_text(TlsCodec::TLS_E_HANDSHAKE_FAILED), "TLS handshake failed");
}

}  // namespace
}  // namespace hc::dns
