/*
 * Exercises the cache that lets TLS clients resume: sessions come in from handshakes or from a
 * directory, make_ssl offers them newest first, and saving writes them out as PEM files. The cache
 * belongs to the whole process, so the fixture empties it around each test. Offering a session
 * takes it out of the cache, which is why the expected counts depend on the order of calls. A
 * count of -1 means that there is no entry for the name and transport, and 9 is the most an entry
 * holds. The last two tests work as a pair in two processes, linked by a directory and environment
 * variables.
 */
#include "keelway/common/tls_session_cache.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "keelway/common/text_utils.h"
#include "log_capture.h"
#include "tls_test_peers.h"

namespace hc {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Wall clock time in whole seconds, the unit in which sessions store their creation time.
int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

unsigned file_mode(const fs::path& p) {
    // Zeroed first, so a failed stat yields mode 0, which does not match the expected 0600.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// A set, because directory iteration has no fixed order.
std::set<std::string> file_names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// One real TLS 1.3 session from an in-process handshake, copied as often as needed.
class SessionCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        tls_session_cache_clear();
        // The handshake is done once per process; later tests find the bytes in place and copy
        // them.
        if (template_bytes().empty()) {
            bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
            // The library calls the new-session callback of a client only when client caching is
            // switched on.
            SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
            SSL_CTX_sess_set_new_cb(ctx.get(), [](SSL*, SSL_SESSION* s) {
                uint8_t* data = nullptr;
                size_t len = 0;
                // The server may send several tickets. The first is kept, and for the others the
                // check on the left stops the serialisation, so no buffer is allocated that would
                // need freeing.
                if (template_bytes().empty() && SSL_SESSION_to_bytes(s, &data, &len)) {
                    template_bytes().assign(data, data + len);
                    OPENSSL_free(data);
                }
                // Returning 0 leaves the session with the library; the test keeps just the
                // serialised bytes.
                return 0;
            });
            bssl::UniquePtr<SSL> client(SSL_new(ctx.get()));
            SSL_set_connect_state(client.get());
            SSL_set_tlsext_host_name(client.get(), "local.example");
            ASSERT_TRUE(server().handshake(client.get()));
            ASSERT_FALSE(template_bytes().empty());
        }
        ctx_.reset(SSL_CTX_new(TLS_method()));
    }
    void TearDown() override { tls_session_cache_clear(); }

    // Static, because the framework creates a new fixture object for each test and a member would
    // lose the bytes.
    static Bytes& template_bytes() {
        static Bytes bytes;
        return bytes;
    }
    static test::LocalTlsServer& server() {
        static test::LocalTlsServer s;
        return s;
    }

    // A fresh session made age_s seconds before now (in seconds; a test that compares
    // against its own moment passes it, so that the clock's next second cannot come between).
    bssl::UniquePtr<SSL_SESSION> session(int64_t age_s = 0, uint32_t lifetime_s = 7200, int64_t now = now_s()) {
        const Bytes& b = template_bytes();
        bssl::UniquePtr<SSL_SESSION> s(SSL_SESSION_from_bytes(b.data(), b.size(), ctx_.get()));
        // The copy carries the time of the template's handshake. Time and lifetime are both
        // rewritten, so the age depends on the arguments and not on how long the tests have been
        // running.
        SSL_SESSION_set_time(s.get(), uint64_t(now - age_s));
        SSL_SESSION_set_timeout(s.get(), lifetime_s);
        return s;
    }

    // Hands a session to the cache as the library's callback would.
    SSL_SESSION* cache(const char* name, bool quic, bssl::UniquePtr<SSL_SESSION> s) {
        // This connection never handshakes. It exists to carry the server name from which the
        // cache derives its key.
        bssl::UniquePtr<SSL> ssl(SSL_new(ctx_.get()));
        if (name != nullptr) {
            SSL_set_tlsext_host_name(ssl.get(), name);
        }
        SSL_SESSION* raw = s.get();
        // A return of 1 means that the cache now owns the reference, so it must be released here
        // or it would be freed twice. The raw pointer handed back is good for comparing, and may
        // be followed only while the cache still holds the session.
        if (cache_session(ssl.get(), raw, quic) == 1) {
            s.release();  // the cache took this reference
        }
        return raw;
    }

    tls::SslPtr make(const char* name, int32_t kind = 0, tls::TlsClientProfile profile = tls::CHROME) {
        static const uint8_t alpn[] = {2, 'h', '2'};
        tls::CreateSslResult r = make_ssl(nullptr, nullptr, alpn, sizeof(alpn), name, kind, {}, {}, {}, profile);
        if (auto* e = std::get_if<std::string>(&r)) {
            ADD_FAILURE() << *e;
            // The ASSERT macros need a function returning void, so the failure is recorded and
            // null is returned instead.
            return nullptr;
        }
        return std::move(std::get<tls::SslPtr>(r));
    }

    void write_session(const fs::path& p, SSL_SESSION* s) {
        FILE* f = std::fopen(p.c_str(), "w");
        PEM_write_SSL_SESSION(f, s);
        std::fclose(f);
    }

    bssl::UniquePtr<SSL_CTX> ctx_;
};

TEST_F(SessionCacheTest, KeysPerNameAndTransport) {
    uint8_t md[32];
    // 11 is the length of "example.com" without its terminator. The key is the SHA-256 of the name
    // as 64 upper case hex digits, followed by T or Q for the transport.
    SHA256(reinterpret_cast<const uint8_t*>("example.com"), 11, md);
    std::string hex = utils::encode_to_hex({md, 32});
    for (char& c : hex) {
        // toupper is undefined for negative values, which a plain char can hold, hence the cast.
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(make_session_cache_key("example.com", false), hex + "T");
    EXPECT_EQ(make_session_cache_key("example.com", true), hex + "Q");

    cache("both.example", false, session());
    cache("both.example", true, session());
    EXPECT_EQ(tls_session_cache_count("both.example", false), 1);
    EXPECT_EQ(tls_session_cache_count("both.example", true), 1);
    auto keys = tls_session_cache_keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].back(), 'Q');  // most recently used first
    EXPECT_EQ(keys[1].back(), 'T');

    // Without a server name the library keeps the session.
    auto s = session();
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx_.get()));
    // A return of 0 means that the cache took nothing, so s keeps its reference and frees it at
    // the end of the test.
    EXPECT_EQ(cache_session(ssl.get(), s.get(), false), 0);
    EXPECT_EQ(tls_session_cache_keys().size(), 2u);
}

TEST_F(SessionCacheTest, UsableWindow) {
    // One moment serves all the checks, since a second that passes between two clock reads would
    // move the exact limits tested here.
    const int64_t now = now_s();
    const int64_t now_us = now * 1000000;
    // The lifetime of two days is longer than the age tested, so the limit of one day on the age
    // decides the result, not the lifetime.
    auto day_old = session(86400, 2 * 86400, now);
    // The two limits differ at the edge. An age of exactly 86400 seconds is still accepted, while
    // a session aged 100 seconds with a lifetime of 100 has expired and one aged 99 has not.
    EXPECT_TRUE(is_session_usable(day_old.get(), now_us));
    EXPECT_FALSE(is_session_usable(day_old.get(), now_us + 1000001));
    EXPECT_FALSE(is_session_usable(session(86401, 2 * 86400, now).get(), now_us));
    EXPECT_FALSE(is_session_usable(session(100, 100, now).get(), now_us));
    EXPECT_TRUE(is_session_usable(session(99, 100, now).get(), now_us));
    EXPECT_FALSE(is_session_usable(nullptr, now_us));
}

TEST_F(SessionCacheTest, TenthSessionDropsTheOldestAndNewestIsOffered) {
    std::vector<SSL_SESSION*> raw;
    for (int i = 0; i < 10; ++i) {
        raw.push_back(cache("ten.example", false, session()));
    }
    EXPECT_EQ(tls_session_cache_count("ten.example", false), 9);
    tls::SslPtr ssl = make("ten.example", 0, tls::FIREFOX);
    ASSERT_NE(ssl, nullptr);
    // Compares pointers: the very object cached last is offered, not a copy or an older one.
    EXPECT_EQ(SSL_get_session(ssl.get()), raw.back());
    EXPECT_EQ(tls::get_ssl_profile_name(ssl.get()), "FIREFOX");
    // Ten were cached, the oldest fell out at nine, and the one just offered has left the cache,
    // which makes eight.
    EXPECT_EQ(tls_session_cache_count("ten.example", false), 8);
    // The other transport has no entry.
    tls::SslPtr quic = make("ten.example", 1);
    EXPECT_EQ(SSL_get_session(quic.get()), nullptr);
}

TEST_F(SessionCacheTest, ExpiredFrontSessionsAreDroppedAndEmptyEntriesErased) {
    SSL_SESSION* usable = cache("expiry.example", false, session());
    // Too old at 90000 seconds, as the limit is 86400. The next one fails by its lifetime instead,
    // 5000 seconds against 60. Both are newer entries than the usable one, so make_ssl has to drop
    // them before it reaches it.
    cache("expiry.example", false, session(90000));
    cache("expiry.example", false, session(5000, 60));
    tls::SslPtr ssl = make("expiry.example");
    EXPECT_EQ(SSL_get_session(ssl.get()), usable);
    // The usable session was the last one left, so the entry itself goes and the count is -1
    // rather than 0.
    EXPECT_EQ(tls_session_cache_count("expiry.example", false), -1);
}

TEST_F(SessionCacheTest, HandshakesFillTheCacheButNotForAddressLiterals) {
    tls::SslPtr named = make("local.example");
    ASSERT_TRUE(server().handshake(named.get()));
    // At least one, because the number of tickets is up to the server.
    EXPECT_GE(tls_session_cache_count("local.example", false), 1);

    tls_session_cache_clear();
    // The handshake succeeds just as with a name, but it must not leave a key behind.
    tls::SslPtr literal = make("127.0.0.1");
    ASSERT_TRUE(server().handshake(literal.get()));
    EXPECT_TRUE(tls_session_cache_keys().empty());

    // A second connection offers the cached session and resumes.
    tls::SslPtr first = make("local.example");
    ASSERT_TRUE(server().handshake(first.get()));
    // Built after the first handshake has ended, since the session to offer is picked when the
    // connection is made.
    tls::SslPtr second = make("local.example");
    ASSERT_TRUE(server().handshake(second.get()));
    EXPECT_TRUE(SSL_session_reused(second.get()));
}

TEST_F(SessionCacheTest, AuthKeyWinsOverPrefix) {
    test::LogCapture logs;
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    const uint8_t alpn[] = {2, 'h', '2'};
    Bytes key(32, 7), prefix(16, 1);
    tls::CreateSslResult r =
        make_ssl(nullptr, nullptr, alpn, sizeof(alpn), "auth.example", 0, prefix, {}, key, tls::CHROME);
    // The default level is shared by the process, so it is put back before an assertion can leave
    // the test early.
    Logger::set_default_level(LOG_LEVEL_INFO);
    int warnings = 0;
    for (const auto& [level, line] : logs.lines()) {
        if (line.find("make_ssl: Both tls_client_random and tls_client_random_auth_key are set; auth key takes "
                      "priority, tls_client_random will be ignored") != std::string::npos) {
            EXPECT_EQ(level, LOG_LEVEL_WARN);
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 1);
    // The outcome of the first call depends on the TLS library. Where the client random cannot be
    // set, the call must return an error instead of a connection without it.
    if (!tls::client_random_supported()) {
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        // rfind with position 0 looks at the start of the string alone, so this is a prefix check.
        EXPECT_EQ(std::get<std::string>(r).rfind("Failed to set client random", 0), 0u);
    }
    // With an empty name the derivation itself fails. That happens ahead of setting the random, so
    // the message is the same whether or not the library supports it.
    tls::CreateSslResult no_name = make_ssl(nullptr, nullptr, alpn, sizeof(alpn), "", 0, {}, {}, key, tls::CHROME);
    ASSERT_TRUE(std::holds_alternative<std::string>(no_name));
    EXPECT_EQ(std::get<std::string>(no_name), "Failed to derive client_random from auth key");
}

TEST_F(SessionCacheTest, SaveWritesUsableSessionsOwnerOnly) {
    testsupport::TempDir dir("tls-save");
    cache("a.example", false, session());
    cache("b.example", false, session(90000));  // nothing usable
    cache("c.example", false, session());
    cache("c.example", false, session());
    std::string ka = make_session_cache_key("a.example", false);
    std::string kc = make_session_cache_key("c.example", false);
    // A file left from an earlier run with a looser mode.
    testsupport::write_file(dir / ("cache_0_0_" + kc), "old", 0644);
    ::chmod((dir / ("cache_0_0_" + kc)).c_str(), 0644);

    tls_session_cache_save(dir.path().string());
    // Names are cache_, the entry's position, the session's position and the key. c.example was
    // used last and gets 0. b.example has position 1 but nothing usable, so it writes no file and
    // its number is left out. a.example follows with 2.
    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"cache_0_0_" + kc, "cache_0_1_" + kc, "cache_2_0_" + ka}));
    for (const auto& name : file_names(dir.path())) {
        // Session files hold resumption secrets, so the mode must be 0600 for the file that
        // already existed with 0644 too, not just for new ones.
        EXPECT_EQ(file_mode(dir / name), 0600u) << name;
        std::string text = testsupport::read_file(dir / name);
        EXPECT_EQ(text.rfind("-----BEGIN SSL SESSION PARAMETERS-----", 0), 0u) << name;
    }
    // Saving changes nothing in the cache.
    EXPECT_EQ(tls_session_cache_count("c.example", false), 2);

    // Missing directories and plain files are left alone.
    tls_session_cache_save((dir / "missing").string());
    // An ordinary file where a directory is expected.
    testsupport::write_file(dir / "plain", "x");
    tls_session_cache_save((dir / "plain").string());
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(SessionCacheTest, LoadRebuildsEntriesAndDeletesSessionFiles) {
    testsupport::TempDir dir("tls-load");
    std::string k1 = make_session_cache_key("one.example", false);
    std::string k2 = make_session_cache_key("two.example", false);
    write_session(dir / ("cache_0_0_" + k1), session().get());
    write_session(dir / ("cache_0_1_" + k1), session().get());
    write_session(dir / ("cache_1_0_" + k2), session().get());
    write_session(dir / ("cache_3_0_" + k2), session(90000).get());  // unusable: deleted, not loaded
    testsupport::write_file(dir / ("cache_4_0_" + k2), "not a session");
    testsupport::write_file(dir / "cache_1", "x");
    testsupport::write_file(dir / "notes.txt", "x");
    testsupport::write_file(dir / "cache_x_0_K", "x");

    test::LogCapture logs;
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    tls_session_cache_load(dir.path().string());
    Logger::set_default_level(LOG_LEVEL_INFO);
    // The entries come back in the order of the numbers in the file names, so the most recently
    // used name is first again.
    EXPECT_EQ(tls_session_cache_keys(), (std::vector<std::string>{k1, k2}));
    EXPECT_EQ(tls_session_cache_count("one.example", false), 2);
    EXPECT_EQ(tls_session_cache_count("two.example", false), 1);
    // Files whose names fit the pattern are deleted, including the expired one and the one that is
    // not a session. The three left over do not fit: cache_1 lacks the later parts, notes.txt has
    // another prefix, and cache_x_0_K has a letter where a number belongs.
    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"cache_1", "notes.txt", "cache_x_0_K"}));
    bool logged = false;
    for (const auto& [level, line] : logs.lines()) {
        // Three sessions, two for the first name and one for the second; the two rejected files do
        // not count.
        logged = logged ||
                 line.find("load_ssl_cache: Loaded 3 SSL sessions for 2 domains from disk cache") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(SessionCacheTest, LoadKeepsTheNineNewestOfAnEntryInOrder) {
    testsupport::TempDir dir("tls-load12");
    std::string k = make_session_cache_key("twelve.example", false);
    int64_t now = now_s();
    // Session i is 10 * i seconds old and has i as its position, so a higher number means an older
    // session. Twelve files compete for nine places, and 9 to 11 must lose whatever order the
    // directory lists them in.
    for (int i = 0; i < 12; ++i) {
        auto s = session(i * 10, 7200, now);
        // Leading zeros and trailing junk in a number field are allowed.
        std::string name = i == 3 ? "cache_00_3x_" + k : "cache_0_" + std::to_string(i) + "_" + k;
        write_session(dir / name, s.get());
    }
    tls_session_cache_load(dir.path().string());
    EXPECT_EQ(tls_session_cache_count("twelve.example", false), 9);
    // Each connection takes the front session out of the cache, so nine rounds read the whole
    // entry from newest to oldest.
    for (int i = 0; i < 9; ++i) {
        tls::SslPtr ssl = make("twelve.example");
        ASSERT_NE(SSL_get_session(ssl.get()), nullptr);
        // The exact comparison works because all sessions were dated from the same now.
        EXPECT_EQ(int64_t(SSL_SESSION_get_time(SSL_get_session(ssl.get()))), now - i * 10) << i;
    }
    // The ninth offer emptied the entry, which is erased.
    EXPECT_EQ(tls_session_cache_count("twelve.example", false), -1);
}

TEST_F(SessionCacheTest, SaveThenLoadOffersTheSameSession) {
    testsupport::TempDir dir("tls-roundtrip");
    cache("round.example", false, session(20));
    SSL_SESSION* newest = cache("round.example", false, session(10));
    uint8_t* expected = nullptr;
    size_t expected_len = 0;
    // Serialised while the cache still holds the session; after the clear below, newest no longer
    // points to a live object.
    ASSERT_TRUE(SSL_SESSION_to_bytes(newest, &expected, &expected_len));
    Bytes want(expected, expected + expected_len);
    OPENSSL_free(expected);

    tls_session_cache_save(dir.path().string());
    // Without this step the sessions still in memory could answer, and the test would say nothing
    // about the files.
    tls_session_cache_clear();
    tls_session_cache_load(dir.path().string());
    // Loading removes the files it has read, so a later start does not load the same sessions a
    // second time.
    EXPECT_TRUE(file_names(dir.path()).empty());
    tls::SslPtr ssl = make("round.example");
    uint8_t* got = nullptr;
    size_t got_len = 0;
    ASSERT_TRUE(SSL_SESSION_to_bytes(SSL_get_session(ssl.get()), &got, &got_len));
    EXPECT_EQ(Bytes(got, got + got_len), want);
    OPENSSL_free(got);
}

TEST_F(SessionCacheTest, LoadOfMissingDirectoryWarns) {
    test::LogCapture logs;
    tls_session_cache_load("/nonexistent/keelway-sessions");
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_EQ(logs.lines().back().first, LOG_LEVEL_WARN);
    EXPECT_NE(logs.lines().back().second.find(
                  "load_ssl_cache: SSL sessions won't be loaded and stored on disk because provided path doesn't "
                  "exists: /nonexistent/keelway-sessions"),
              std::string::npos);
}

// Handshake threads fill the cache while others build connections and save.
TEST_F(SessionCacheTest, ConcurrentUseFromSeveralThreads) {
    testsupport::TempDir dir("tls-threads");
    const char* names[] = {"t0.example", "t1.example", "t2.example"};
    std::vector<std::thread> threads;
    // Threads 0 and 2 add sessions while 1 and 3 build connections that take them out.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // The shift by t makes the threads meet on the same three names, and i % 2 below
                // switches between the two transports.
                const char* name = names[(t + i) % 3];
                if (t % 2 == 0) {
                    cache(name, i % 2 == 1, session());
                } else {
                    tls::SslPtr ssl = make(name, i % 2);
                    EXPECT_NE(ssl, nullptr);
                }
                if (i % 25 == 0) {
                    // Runs at i = 0, 25, 50 and 75 in each thread, so saves into one directory can
                    // overlap with each other and with changes to the cache.
                    tls_session_cache_save(dir.path().string());
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (const char* name : names) {
        // The final count depends on timing, so the upper limit is what can be checked; a missing
        // entry, -1, passes as well.
        EXPECT_LE(tls_session_cache_count(name, false), 9);
        EXPECT_LE(tls_session_cache_count(name, true), 9);
    }
}

TEST(SessionAccumulator, HoldsNineNewestFirst) {
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    SessionAccumulator acc;
    std::vector<SSL_SESSION*> raw;
    for (int i = 0; i < 10; ++i) {
        bssl::UniquePtr<SSL_SESSION> s(SSL_SESSION_new(ctx.get()));
        // The address is noted before the move, since s is empty afterwards.
        raw.push_back(s.get());
        acc.push(std::move(s));
    }
    ASSERT_EQ(acc.sessions.size(), 9u);
    EXPECT_EQ(acc.sessions.front().get(), raw[9]);
    // raw[0] was pushed out by the tenth session, so raw[1] is the oldest left. Pointers are
    // compared without being followed, as raw[0] may be gone.
    EXPECT_EQ(acc.sessions.back().get(), raw[1]);
}

TEST(SessionCache, PrivateIpv4) {
    const std::pair<std::array<uint8_t, 4>, bool> cases[] = {
        {{10, 1, 2, 3}, true},     {{172, 16, 0, 1}, true},  {{172, 31, 255, 255}, true}, {{172, 32, 0, 1}, false},
        {{192, 168, 1, 1}, true},  {{169, 254, 9, 9}, true}, {{8, 8, 8, 8}, false},       {{192, 169, 0, 1}, false},
        {{169, 253, 0, 1}, false}, {{11, 0, 0, 1}, false},
    };
    for (const auto& [addr, expected] : cases) {
        EXPECT_EQ(is_private_ipv4(addr.data()), expected) << int(addr[0]) << "." << int(addr[1]);
    }
}

// Connect to `openssl s_server`, save the sessions; a new process loads them and resumes.
const char* CHILD_DIR_ENV = "HC_TLS_SESSION_CHILD_DIR";
// Both variables have to be set for the child test to do any work; in an ordinary run it skips
// itself.
const char* CHILD_PORT_ENV = "HC_TLS_SESSION_CHILD_PORT";

bool connect_and_get(SSL* ssl, uint16_t port) {
    int fd = test::connect_loopback(port);
    if (fd < 0) {
        return false;
    }
    bool ok = test::handshake_over_socket(ssl, fd);
    if (ok) {
        // In TLS 1.3 the tickets come after the handshake and are processed while the client
        // reads. Closing without this exchange could leave the cache empty.
        test::exchange(ssl, fd, "GET / HTTP/1.0\r\n\r\n");
    }
    ::close(fd);
    return ok;
}

TEST(SessionCacheChild, LoadsAndResumes) {
    const char* dir = std::getenv(CHILD_DIR_ENV);
    const char* port = std::getenv(CHILD_PORT_ENV);
    if (dir == nullptr || port == nullptr) {
        GTEST_SKIP() << "runs as the second process of SessionCacheAcrossProcesses";
    }
    tls_session_cache_load(dir);
    // Both tickets saved by the parent must have arrived. The count is taken before make_ssl,
    // which removes the one it offers.
    EXPECT_EQ(tls_session_cache_count("resume.example", false), 2);
    EXPECT_TRUE(file_names(dir).empty());
    const uint8_t alpn[] = {2, 'h', '2'};
    tls::CreateSslResult r =
        make_ssl(nullptr, nullptr, alpn, sizeof(alpn), "resume.example", 0, {}, {}, {}, tls::CHROME);
    ASSERT_TRUE(std::holds_alternative<tls::SslPtr>(r));
    SSL* ssl = std::get<tls::SslPtr>(r).get();
    ASSERT_TRUE(connect_and_get(ssl, uint16_t(std::atoi(port))));
    EXPECT_TRUE(SSL_session_reused(ssl));
}

TEST(SessionCacheAcrossProcesses, SecondProcessResumes) {
    if (!testsupport::have_program("openssl")) {
        GTEST_SKIP() << "openssl not installed";
    }
    // This test does not use the fixture, so it clears the cache itself; a session left over for
    // this name would spoil the count and the check for a full handshake.
    tls_session_cache_clear();
    testsupport::TempDir certs("tls-resume-cert");
    testsupport::TempDir dir("tls-resume");
    test::write_pem(test::make_cert("resume.example"), certs.path());
    test::OpensslServer server(certs.path(), {"-alpn", "h2"});
    ASSERT_TRUE(server.ready()) << server.err();

    const uint8_t alpn[] = {2, 'h', '2'};
    tls::CreateSslResult r =
        make_ssl(nullptr, nullptr, alpn, sizeof(alpn), "resume.example", 0, {}, {}, {}, tls::CHROME);
    ASSERT_TRUE(std::holds_alternative<tls::SslPtr>(r));
    SSL* ssl = std::get<tls::SslPtr>(r).get();
    ASSERT_TRUE(connect_and_get(ssl, server.port()));
    // Nothing was cached for the name, so this has to be a full handshake. It gives the child's
    // resumption its meaning.
    EXPECT_FALSE(SSL_session_reused(ssl));
    ASSERT_EQ(tls_session_cache_count("resume.example", false), 2);  // the server's two tickets

    tls_session_cache_save(dir.path().string());
    std::string key = make_session_cache_key("resume.example", false);
    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"cache_0_0_" + key, "cache_0_1_" + key}));
    for (const auto& name : file_names(dir.path())) {
        EXPECT_EQ(file_mode(dir / name), 0600u);
    }

    testsupport::RunOptions opt;
    // The child gets the directory and the port of the server that is still running. It must be
    // the same server process, because that process holds the keys for the tickets it issued.
    opt.env[CHILD_DIR_ENV] = dir.path().string();
    opt.env[CHILD_PORT_ENV] = std::to_string(server.port());
    // /proc/self/exe starts this test binary again, and the filter narrows it to the child test. A
    // new process has an empty cache, so a resumed session can come only from the files.
    auto child = testsupport::run({"/proc/self/exe", "--gtest_filter=SessionCacheChild.LoadsAndResumes"}, opt);
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    // The exit status is 0 for a skipped test too. The line with one passed test shows that the
    // child found its variables and really ran.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    tls_session_cache_clear();
}

}  // namespace
}  // namespace hc
