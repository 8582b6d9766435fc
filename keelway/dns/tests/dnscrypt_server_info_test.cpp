/*
 * Checks how a resolver certificate is read from a TXT record and how the best one is chosen from
 * an answer. The fixture acts as the provider: make_cert() lays out and signs a certificate,
 * txt_record() wraps it in character strings, and read() passes it to txt_to_cert_info(). Tests
 * then change single fields or bytes to see which check refuses them. Time comes from a fixed
 * clock that tests move through g_now, and the selection tests compare the warnings logged through
 * a callback. Clock and callback are process-wide, so the fixture resets both after each test.
 */
#include "keelway/dns/dnscrypt/dnscrypt_server_info.h"

#include <sodium.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/logger.h"

namespace hc::dns::dnscrypt {
namespace {

// 2024-01-01 00:00:00 UTC and the fixed clock the tests read.
constexpr uint32_t kStart = 1704067200;
int64_t g_now = kStart;
int64_t fixed_clock() {
    return g_now;
}

// Writes in place, highest byte first, so 0x01020304 becomes 01 02 03 04. The caller must make
// sure that four bytes exist from the given offset.
void put_be32(Uint8Vector& out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v >> 24);
    out[at + 1] = static_cast<uint8_t>(v >> 16);
    out[at + 2] = static_cast<uint8_t>(v >> 8);
    out[at + 3] = static_cast<uint8_t>(v);
}

// The defaults describe a certificate that is accepted at kStart, so a test names only the field
// it wants to differ. A resolver_pk left at its default stands for the fixture's key, and
// extensions counts the bytes added after the fixed 124.
struct CertSpec {
    uint16_t es_version = 2;
    uint32_t serial = 1;
    uint32_t ts_start = kStart;
    uint32_t ts_end = kStart + 86400;
    KeyArray resolver_pk{};
    size_t extensions = 0;
};

class DnsCryptCert : public ::testing::Test {
protected:
    void SetUp() override {
        // Two kinds of keys are in play: the provider's Ed25519 pair signs certificates, while the
        // X25519 pairs of client and resolver serve the key agreement.
        crypto_sign_keypair(provider_pk_.data(), provider_sk_.data());
        crypto_box_keypair(info_.public_key.data(), info_.secret_key.data());
        info_.server_public_key.assign(provider_pk_.begin(), provider_pk_.end());
        info_.provider_name = "2.dnscrypt-cert.example.";
        // The resolver's secret is dropped because the tests compute the shared key from the
        // client's side, for which its public key is enough.
        KeyArray unused{};
        crypto_box_keypair(resolver_pk_.data(), unused.data());
        // Some tests move the clock past the validity window, so each one starts again at the
        // first valid second.
        g_now = kStart;
        set_wall_clock(&fixed_clock);
    }
    void TearDown() override {
        set_wall_clock(nullptr);
        Logger::set_callback({});
    }

    // A certificate laid out as the protocol does, signed with the provider's key.
    Uint8Vector make_cert(CertSpec spec) const {
        if (spec.resolver_pk == KeyArray{}) {
            spec.resolver_pk = resolver_pk_;
        }
        // Offsets: magic 0, es-version 4, minor version 6, signature 8 to 71, resolver key 72,
        // client magic 104, serial 112, start 116, end 120, extensions from 124. Bytes not written
        // below, such as the extensions, keep the filler 0xee.
        Uint8Vector cert(124 + spec.extensions, 0xee);
        std::memcpy(cert.data(), "DNSC", 4);
        cert[4] = static_cast<uint8_t>(spec.es_version >> 8);
        cert[5] = static_cast<uint8_t>(spec.es_version);
        cert[6] = 0;
        cert[7] = 0;
        std::memcpy(cert.data() + 72, spec.resolver_pk.data(), 32);
        for (size_t i = 0; i < 8; ++i) {
            cert[104 + i] = static_cast<uint8_t>(0x30 + i);
        }
        put_be32(cert, 112, spec.serial);
        put_be32(cert, 116, spec.ts_start);
        put_be32(cert, 120, spec.ts_end);
        // Must come after all the fields are written, since it signs the 52 bytes from 72 to 123.
        // The bytes before the signature and the extensions lie outside that range, so tests can
        // change them without signing again.
        crypto_sign_detached(cert.data() + 8, nullptr, cert.data() + 72, 52, provider_sk_.data());
        return cert;
    }

    // A TXT record holding the bytes in character strings of the given sizes.
    static ldns_rr* txt_record(const Uint8Vector& bytes, std::vector<size_t> sizes = {}) {
        // A character string has a one-byte length, so longer data is cut into pieces of at most
        // 255. Explicit sizes must each stay within 255 and together not exceed the data.
        if (sizes.empty()) {
            for (size_t left = bytes.size(); left > 0; left -= std::min<size_t>(left, 255)) {
                sizes.push_back(std::min<size_t>(left, 255));
            }
        }
        ldns_rr* rr = ldns_rr_new_frm_type(LDNS_RR_TYPE_TXT);
        size_t pos = 0;
        for (size_t size : sizes) {
            Uint8Vector str;
            str.push_back(static_cast<uint8_t>(size));
            str.insert(str.end(), bytes.begin() + static_cast<ptrdiff_t>(pos),
                       bytes.begin() + static_cast<ptrdiff_t>(pos + size));
            // ldns copies the bytes, so the local buffer may go away, and the record takes over
            // the new field. The caller has to free the record or hand it to a list.
            ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, str.size(), str.data()));
            pos += size;
        }
        return rr;
    }

    ServerInfo::TxtToCertInfoResult read(const Uint8Vector& bytes, std::vector<size_t> sizes = {}) const {
        ldns_rr* rr = txt_record(bytes, std::move(sizes));
        // The result is held by value, so the record can be freed before the caller looks at it.
        auto result = info_.txt_to_cert_info(*rr);
        ldns_rr_free(rr);
        return result;
    }

    std::array<uint8_t, 32> provider_pk_{};
    std::array<uint8_t, 64> provider_sk_{};
    KeyArray resolver_pk_{};
    ServerInfo info_;
};

TEST_F(DnsCryptCert, ReadsFields) {
    // The four serial bytes all differ, so a wrong byte order would show: read backwards they give
    // 0x04030201.
    auto cert = read(make_cert({.es_version = 1, .serial = 0x01020304}));
    ASSERT_TRUE(cert.has_value()) << cert.error()->str();
    EXPECT_EQ(cert->construction, CryptoConstruction::X_SALSA_20_POLY_1305);
    EXPECT_EQ(cert->serial, 0x01020304U);
    EXPECT_EQ(cert->ts_start, kStart);
    EXPECT_EQ(cert->ts_end, kStart + 86400);
    EXPECT_EQ(cert->resolver_public_key, resolver_pk_);
    EXPECT_EQ(cert->client_magic, (ClientMagicArray{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37}));
    // The certificate must already carry the key that the client's secret and the resolver's
    // public key agree on.
    auto shared = cipher_shared_key(CryptoConstruction::X_SALSA_20_POLY_1305, info_.secret_key, resolver_pk_);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(cert->shared_key, *shared);
}

TEST_F(DnsCryptCert, LengthsAndSplitStrings) {
    Uint8Vector plain = make_cert({});
    auto base = read(plain);
    ASSERT_TRUE(base.has_value());

    // 123 bytes, one less than the fixed part. The expected text shows that the length is checked
    // before the signature, which this cut leaves intact.
    Uint8Vector short_cert(plain.begin(), plain.end() - 1);
    auto too_short = read(short_cert);
    ASSERT_TRUE(too_short.has_error());
    EXPECT_EQ(too_short.error()->short_str(), "Certificate is too short");

    // The extension bytes are overwritten after signing, and the certificate must still give the
    // same serial and shared key.
    Uint8Vector extended = make_cert({.extensions = 40});
    for (size_t i = 124; i < extended.size(); ++i) {
        extended[i] = static_cast<uint8_t>(i);
    }
    auto with_ext = read(extended);
    ASSERT_TRUE(with_ext.has_value());
    EXPECT_EQ(with_ext->serial, base->serial);
    EXPECT_EQ(with_ext->shared_key, base->shared_key);

    // The cut at 100 falls inside the resolver key (72 to 103), so the strings have to be joined
    // before any field is read.
    auto split = read(plain, {100, 24});
    ASSERT_TRUE(split.has_value()) << split.error()->str();
    EXPECT_EQ(split->shared_key, base->shared_key);
    EXPECT_EQ(split->client_magic, base->client_magic);

    // Empty strings and fields of other types are skipped.
    ldns_rr* rr = txt_record(plain, {60, 64});
    // An empty character string is just its length byte, zero, so the field has a size of 1.
    uint8_t empty = 0;
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, 1, &empty));
    uint8_t other[4] = {1, 2, 3, 4};
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, other));
    EXPECT_TRUE(info_.txt_to_cert_info(*rr).has_value());
    ldns_rr_free(rr);

    ldns_rr* cname = nullptr;
    ASSERT_EQ(ldns_rr_new_frm_str(&cname, "x.example. 60 IN CNAME y.example.", 0, nullptr, nullptr), LDNS_STATUS_OK);
    auto not_txt = info_.txt_to_cert_info(*cname);
    // Freed before the assertion, which would leave the function on failure.
    ldns_rr_free(cname);
    ASSERT_TRUE(not_txt.has_error());
    // A record that isn't TXT yields no certificate bytes, so it ends up as too short rather than
    // as an error of its own.
    EXPECT_EQ(not_txt.error()->code(), ServerInfo::TTCIE_TOO_SHORT);
}

TEST_F(DnsCryptCert, MagicAndConstruction) {
    Uint8Vector bad_magic = make_cert({});
    // Changed after signing, in a part the signature doesn't cover, so the magic check has to
    // catch it.
    bad_magic[3] = 'X';
    EXPECT_EQ(read(bad_magic).error()->short_str(), "Invalid cert magic");
    struct Case {
        uint16_t es;
        const char* message;
    } cases[] = {{3, ""}, {0, "UNDEFINED"}, {0x0102, ""}};
    for (const Case& c : cases) {
        auto result = read(make_cert({.es_version = c.es}));
        ASSERT_TRUE(result.has_error()) << c.es;
        EXPECT_EQ(result.error()->code(), ServerInfo::TTCIE_UNSUPPORTED_CONSTRUCTION);
        EXPECT_EQ(result.error()->message(), c.message);
    }
}

// Flips the lowest and the highest bit of bytes at the edges and inside of each region. Bytes 8 to
// 71 are the signature and 72 to 123 the signed fields; 6, 7 and the extensions from 124 to 131
// may change unnoticed. Changing byte 123 only moves the end by 1 or 128 seconds, which stays
// within the window, so the signature alone can reveal it.
TEST_F(DnsCryptCert, SignatureCoverage) {
    const Uint8Vector cert = make_cert({.extensions = 8});
    struct Case {
        size_t byte;
        bool noticed;
    } cases[] = {{8, true},   {40, true},  {71, true}, {72, true}, {100, true},  {110, true},
                 {115, true}, {123, true}, {6, false}, {7, false}, {124, false}, {131, false}};
    for (const Case& c : cases) {
        for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
            Uint8Vector changed = cert;
            changed[c.byte] ^= bit;
            auto result = read(changed);
            if (c.noticed) {
                ASSERT_TRUE(result.has_error()) << c.byte;
                EXPECT_EQ(result.error()->short_str(), "Incorrect signature") << c.byte;
            } else {
                EXPECT_TRUE(result.has_value()) << c.byte;
            }
        }
    }
    ServerInfo other_key = info_;
    other_key.server_public_key[0] ^= 1;
    ldns_rr* rr = txt_record(cert);
    EXPECT_EQ(other_key.txt_to_cert_info(*rr).error()->code(), ServerInfo::TTCIE_INCORRECT_SIGNATURE);
    // With 31 bytes the provider key has the wrong length, which must be reported like a bad
    // signature and not lead to a read past its end.
    other_key.server_public_key.pop_back();
    EXPECT_EQ(other_key.txt_to_cert_info(*rr).error()->code(), ServerInfo::TTCIE_INCORRECT_SIGNATURE);
    ldns_rr_free(rr);
}

// Both end points count as valid: the certificate is accepted at exactly ts_start and ts_end and
// refused one second outside. The error text shows the limit that was missed, not the current
// time.
TEST_F(DnsCryptCert, ValidityWindowIsInclusive) {
    // 2024-01-01 00:00:00 to 2024-01-02 00:00:00 UTC.
    const Uint8Vector cert = make_cert({});
    struct Case {
        int64_t now;
        const char* error;
    } cases[] = {
        {kStart, nullptr},
        {kStart + 86400, nullptr},
        {kStart - 1, "Certificate is not valid yet: 2024-01-01 00:00:00 GMT"},
        {kStart + 86401, "Certificate is expired: 2024-01-02 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        g_now = c.now;
        auto result = read(cert);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value()) << c.now;
        } else {
            ASSERT_TRUE(result.has_error()) << c.now;
            EXPECT_EQ(result.error()->short_str(), c.error);
        }
    }
}

TEST_F(DnsCryptCert, WeakResolverKey) {
    // A point of small order (here 1) makes the X25519 result all zero.
    KeyArray one{};
    one[0] = 1;
    // make_cert() signs this key like any other, so the signature holds and the failure comes from
    // the key agreement. Since the key isn't the default value, it isn't replaced by the fixture's
    // own.
    auto result = read(make_cert({.resolver_pk = one}));
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->short_str(), "Error calculating shared key. Scalarmult error");
}

// Collects the warnings of one log source while it is in scope. The callback holds a pointer to
// this object, so it can't be copied and must be detached before the object goes away.
struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogCapture() {
        Logger::set_callback([this](LogLevel level, std::string_view line) {
            // rfind with position 0 tests for the prefix alone. The prefix is 12 characters long,
            // which is what substr drops below.
            if (level == LOG_LEVEL_WARN && line.rfind("server_info ", 0) == 0) {
                std::lock_guard lock{mutex};
                lines.emplace_back(line.substr(12));
            }
        });
    }
    ~LogCapture() { Logger::set_callback({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};

// Offers the same three certificates in both directions; serial 7 with X_CHACHA_20_POLY_1305 must
// win each time. Going up, 7 replaces 5 silently and only the change of construction at equal
// serial is logged. Going down, the weaker construction at serial 7 and then the lower serial 5
// are each turned away with a warning.
TEST_F(DnsCryptCert, SelectionPrefersSerialThenConstruction) {
    const std::string prefix = "fetch_current_dnscrypt_cert: [2.dnscrypt-cert.example.] ";
    struct Order {
        std::vector<std::pair<uint32_t, uint16_t>> certs;  // serial, es-version
        std::vector<std::string> logs;
    } orders[] = {
        {{{5, 1}, {7, 1}, {7, 2}}, {"Upgrading the construction from X_SALSA_20_POLY_1305 to X_CHACHA_20_POLY_1305"}},
        {{{7, 2}, {7, 1}, {5, 1}},
         {"Keeping the previous, preferred crypto construction", "Superseded by a previous certificate"}},
    };
    for (const Order& order : orders) {
        LogCapture capture;
        ldns_rr_list* answer = ldns_rr_list_new();
        for (auto [serial, es] : order.certs) {
            ldns_rr_list_push_rr(answer, txt_record(make_cert({.es_version = es, .serial = serial})));
        }
        std::optional<CertInfo> best = info_.select_cert(answer);
        // Frees the records along with the list; the chosen certificate is a value of its own and
        // stays valid.
        ldns_rr_list_deep_free(answer);
        // Detached before the lines are read, so nothing is added while they are compared without
        // the lock.
        Logger::set_callback({});
        ASSERT_TRUE(best.has_value());
        EXPECT_EQ(best->serial, 7U);
        EXPECT_EQ(best->construction, CryptoConstruction::X_CHACHA_20_POLY_1305);
        std::vector<std::string> expected;
        for (const std::string& line : order.logs) {
            expected.push_back(prefix + line);
        }
        EXPECT_EQ(capture.lines, expected);
    }
}

// The search starts from serial 0 and construction UNDEFINED, so a first certificate with serial 0
// ties on serial and is taken for its better construction. That is why a warning appears here but
// not for the first certificate in the test above.
TEST_F(DnsCryptCert, SerialZeroIsTakenAsAnUpgrade) {
    LogCapture capture;
    ldns_rr_list* answer = ldns_rr_list_new();
    ldns_rr_list_push_rr(answer, txt_record(make_cert({.es_version = 1, .serial = 0})));
    std::optional<CertInfo> best = info_.select_cert(answer);
    ldns_rr_list_deep_free(answer);
    Logger::set_callback({});
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->serial, 0U);
    EXPECT_EQ(capture.lines, std::vector<std::string>{"fetch_current_dnscrypt_cert: [2.dnscrypt-cert.example.] "
                                                      "Upgrading the construction from UNDEFINED to "
                                                      "X_SALSA_20_POLY_1305"});
}

// A null answer, an empty one and one with nothing but unusable records all give no certificate.
// Each record that fails is logged and skipped, so one bad record doesn't end the search.
TEST_F(DnsCryptCert, NoUsableCertificate) {
    EXPECT_FALSE(info_.select_cert(nullptr).has_value());
    LogCapture capture;
    ldns_rr_list* answer = ldns_rr_list_new();
    EXPECT_FALSE(info_.select_cert(answer).has_value());
    ldns_rr* cname = nullptr;
    ASSERT_EQ(ldns_rr_new_frm_str(&cname, "x.example. 60 IN CNAME y.example.", 0, nullptr, nullptr), LDNS_STATUS_OK);
    ldns_rr_list_push_rr(answer, cname);
    // One second past the end of the default certificate's window.
    g_now = kStart + 86401;
    ldns_rr_list_push_rr(answer, txt_record(make_cert({})));
    EXPECT_FALSE(info_.select_cert(answer).has_value());
    ldns_rr_list_deep_free(answer);
    Logger::set_callback({});
    // Two lines for two records, in answer order, so the empty list logged nothing. The assertion
    // also protects the indexing that follows.
    ASSERT_EQ(capture.lines.size(), 2U);
    EXPECT_NE(capture.lines[0].find("] Error at "), std::string::npos) << capture.lines[0];
    EXPECT_NE(capture.lines[0].find(": Certificate is too short"), std::string::npos) << capture.lines[0];
    EXPECT_NE(capture.lines[1].find(": Certificate is expired: 2024-01-02 00:00:00 GMT"), std::string::npos)
        << capture.lines[1];
    EXPECT_EQ(code_text(ServerInfo::FE_NO_USABLE_CERTIFICATE), "No usable certificate found");
    EXPECT_EQ(code_text(ServerInfo::FE_INVALID_PUBLIC_KEY_LENGTH), "Invalid public key length");
}

}  // namespace
}  // namespace hc::dns::dnscrypt
