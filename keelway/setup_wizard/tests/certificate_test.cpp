/*
 * Checks how certificates are described and judged by date. Certificates made by WizardCerts go in
 * as PEM text to describe_certificate and as DER bytes to check_certificate, and the results are
 * compared with fixed texts or with what openssl prints. The suite shares one WizardCerts; a test
 * first makes a certificate under a short name and then asks for its DER or key by that same name.
 * Where the moment matters, a Clock built by at() stands in for the real time.
 */
#include "keelway/setup_wizard/certificate.h"

#include <openssl/bio.h>
#include <openssl/digest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "wizard_certs.h"

namespace hc::wizard {
namespace {

using std::chrono::seconds;

// Returns a clock that stands still at the given moment. The values are captured by copy because
// the lambda outlives the call. The extra part reaches between whole seconds: at(WINDOW_END, 1 ms)
// reads 1804248000.001.
Clock at(int64_t epoch_seconds, std::chrono::milliseconds extra = {}) {
    return [=] { return WallTime(seconds(epoch_seconds)) + extra; };
}

// 2025-01-01T00:00:00Z and 2027-03-05T12:00:00Z.
constexpr int64_t WINDOW_START = 1735689600;
// 793 days and 12 hours after WINDOW_START: 793 * 86400 + 43200 = 68558400 seconds. Both constants
// must name the same instants as the date strings given to with_validity for the "window"
// certificate.
constexpr int64_t WINDOW_END = 1804248000;

// The tests share one WizardCerts through a static pointer, so certificates made by one test are
// still there in the next. Each test therefore uses short names of its own.
class Certificates : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new test::WizardCerts(); }
    static void TearDownTestSuite() {
        delete certs_;
        // Cleared so that no dangling pointer stays behind if the suite is set up again in the
        // same process, as with repeated runs.
        certs_ = nullptr;
    }
    static test::WizardCerts* certs_;
};
test::WizardCerts* Certificates::certs_ = nullptr;

// The certificate again with a second subject-alternative-name extension, signed anew.
std::string with_second_alt_name(const std::string& pem, const std::string& key_pem) {
    // A memory BIO made this way reads the caller's bytes in place without copying them, so pem
    // and key_pem must live as long as the BIOs.
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    bssl::UniquePtr<X509> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    bssl::UniquePtr<BIO> key_bio(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
    bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(x509 && key);
    // One owner is enough for the whole tree: GENERAL_NAME_set0_value hands dns to name, and the
    // push hands name to names. Freeing either one separately would free it twice.
    bssl::UniquePtr<GENERAL_NAMES> names(GENERAL_NAMES_new());
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ASN1_STRING_set(dns, "second.test", -1);
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    sk_GENERAL_NAME_push(names.get(), name);
    // X509V3_ADD_APPEND adds another extension of the same kind; the default mode would refuse
    // because the certificate already has one. The call encodes the names into the certificate, so
    // names is still freed here.
    EXPECT_EQ(X509_add1_ext_i2d(x509.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND), 1);
    // The old signature covered the certificate without the added extension, so it has to be made
    // again. X509_sign returns the signature's length, hence the check for more than 0 and not for
    // 1.
    EXPECT_GT(X509_sign(x509.get(), key.get(), EVP_sha256()), 0);
    bssl::UniquePtr<BIO> out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), x509.get());
    const uint8_t* data = nullptr;
    size_t len = 0;
    BIO_mem_contents(out.get(), &data, &len);
    // data points into the buffer owned by out, so the bytes are copied before out is destroyed on
    // return.
    return std::string(reinterpret_cast<const char*>(data), len);
}

TEST_F(Certificates, SubjectsAndAltNames) {
    const std::string sans =
        "CN = san.test\n[v3]\nsubjectAltName = @alt\n[alt]\nDNS.1 = a.test\nIP.1 = 10.1.2.3\nIP.2 = 2001:db8::1\n"
        "email.1 = u@a.test\nURI.1 = https://a.test/p\ndirName.1 = dir_sect\nRID.1 = 1.2.3.4\n"
        "otherName.1 = 1.3.6.1.4.1.311.20.2.3;UTF8:upn@a.test\n[dir_sect]\nO = Dir Org\nCN = Dir Name\n";
    // Carries first.test in its own extension, and with_second_alt_name adds second.test in
    // another. The expected list is empty: with two such extensions neither one's names are
    // reported.
    std::string two =
        certs_->self_signed("two", "/CN=two.test", "CN = two.test\n[v3]\nsubjectAltName = DNS:first.test\n");
    // common_name is the whole subject, with "CN=" dropped where the common name comes first:
    // /CN=a/O=b gives "a, O=b", but /O=Org/CN=x keeps "O=Org, CN=x". In the unknown-attribute case
    // openssl's configuration syntax drops the text up to the first dot, so the key 1.1.2.3.4
    // stands for the type 1.2.3.4.
    struct Case {
        const char* what;
        std::string pem;
        std::string common_name;
        std::vector<std::string> alt_names;
    } cases[] = {
        {"common name alone", certs_->self_signed("cn", "/CN=x"), "x", {}},
        {"organisation first", certs_->self_signed("o-cn", "/O=Org/CN=x"), "O=Org, CN=x", {}},
        {"common name first", certs_->self_signed("cn-o", "/CN=a/O=b"), "a, O=b", {}},
        {"several attributes in one relative name",
         certs_->self_signed("multi", "/CN=a+O=b/C=XX"),
         "a + O=b, C=XX",
         {}},
        {"unknown attribute type",
         certs_->self_signed("oid", "", "CN = x\n1.1.2.3.4 = v\n[v3]\nbasicConstraints = CA:FALSE\n"),
         "x, 1.2.3.4=v",
         {}},
        {"every alternative-name kind",
         certs_->self_signed("sans", "/CN=san.test", sans),
         "san.test",
         {"DNSName(a.test)", "IPAddress(10.1.2.3)", "IPAddress(2001:db8::1)", "RFC822Name(u@a.test)",
          "URI(https://a.test/p)", "DirectoryName(O=Dir Org, CN=Dir Name)", "RegisteredID(1.2.3.4)",
          "OtherName(1.3.6.1.4.1.311.20.2.3, [...])"}},
        {"two alternative-name extensions", with_second_alt_name(two, certs_->key("two")), "two.test", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cert = describe_certificate(c.pem);
        ASSERT_TRUE(cert.has_value());
        EXPECT_EQ(cert->common_name, c.common_name);
        EXPECT_EQ(cert->alt_names, c.alt_names);
    }
}

TEST_F(Certificates, ValidityWithTheInjectedClock) {
    std::string pem = certs_->with_validity("window", "/CN=window.test", "20250101000000Z", "20270305120000Z");
    // Both ends of the validity period belong to it, and the comparison is finer than a second: at
    // WINDOW_END the certificate is valid, one millisecond later it is not. Cutting the time down
    // to whole seconds would wrongly accept that case.
    struct Case {
        const char* what;
        Clock now;
        bool valid;
    } cases[] = {
        {"not_after one second ahead", at(WINDOW_END - 1), true},
        {"not_after one second behind", at(WINDOW_END + 1), false},
        {"a fraction of a second after not_after", at(WINDOW_END, std::chrono::milliseconds(1)), false},
        {"equal to not_after", at(WINDOW_END), true},
        {"equal to not_before", at(WINDOW_START), true},
        {"not_before tomorrow", at(WINDOW_START - 86400), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The PEM and the DER entry points must come to the same verdict for the same moment, so
        // both are asked in each case.
        auto cert = describe_certificate(pem, c.now);
        EXPECT_EQ(cert.has_value(), c.valid);
        auto check = check_certificate(certs_->der("window"), c.now);
        EXPECT_EQ(std::holds_alternative<CertificateValid>(check), c.valid);
    }
    // The time text is openssl's, with "+00:00" for "GMT".
    std::string enddate = certs_->openssl_enddate("window");
    // Pins down the text the next expectations are derived from. The day is padded with a space to
    // two places, which gives the two blanks in "Mar  5".
    ASSERT_EQ(enddate, "notAfter=Mar  5 12:00:00 2027 GMT\n");
    auto cert = describe_certificate(pem, at(WINDOW_END));
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->expiration_date, "Mar  5 12:00:00 2027 +00:00");
    EXPECT_EQ(certificate_time_text(0), "Jan  1 00:00:00 1970 +00:00");
    EXPECT_EQ(certificate_time_text(WINDOW_START), "Jan  1 00:00:00 2025 +00:00");

    // A refusal still carries the name and both bounds, so that a caller can say which certificate
    // failed and why.
    auto invalid = check_certificate(certs_->der("window"), at(WINDOW_END + 1));
    ASSERT_TRUE(std::holds_alternative<CertificateNotValid>(invalid));
    const auto& n = std::get<CertificateNotValid>(invalid);
    EXPECT_EQ(n.common_name, "window.test");
    EXPECT_EQ(n.not_before, "Jan  1 00:00:00 2025 +00:00");
    EXPECT_EQ(n.not_after, "Mar  5 12:00:00 2027 +00:00");
}

// Bounds outside the years a nanosecond clock can hold (1678 to 2262), RFC 5280's "no
// well-defined expiry" among them, judged against the real clock and against fixed times.
TEST_F(Certificates, BoundsFarFromNow) {
    std::string forever = certs_->with_validity("forever", "/CN=forever.test", "20200101000000Z", "99991231235959Z");
    // The case with this certificate uses the real clock and expects it to be valid, which holds
    // until the end of 2099.
    std::string ancient = certs_->with_validity("ancient", "/CN=ancient.test", "16000101000000Z", "20991231235959Z");
    std::string both = certs_->with_validity("both", "/CN=both.test", "16000101000000Z", "99991231235959Z");
    std::string past = certs_->with_validity("past", "/CN=past.test", "16000101000000Z", "16011231235959Z");
    std::string remote = certs_->with_validity("remote", "/CN=remote.test", "99990101000000Z", "99991231235959Z");
    // 9999-12-31T23:59:59Z and 1600-01-01T00:00:00Z in seconds since the epoch.
    constexpr int64_t LAST_SECOND = 253402300799;
    // 370 years with 90 leap days are 135140 days, times 86400 seconds. As nanoseconds this is
    // about -1.2e19, below the -9.2e18 a signed 64-bit count can hold; LAST_SECOND goes over the
    // upper end in the same way.
    constexpr int64_t YEAR_1600 = -11676096000;
    // pem and name must belong to the same certificate: pem points at the text for
    // describe_certificate, and name fetches the DER for check_certificate.
    struct Case {
        const char* what;
        const std::string* pem;
        std::string name;
        Clock now;
        bool valid;
        std::string not_before;
        std::string not_after;
    } cases[] = {
        {"notAfter 99991231235959Z, now", &forever, "forever", system_clock(), true, "Jan  1 00:00:00 2020 +00:00",
         "Dec 31 23:59:59 9999 +00:00"},
        {"notBefore in 1600, now", &ancient, "ancient", system_clock(), true, "Jan  1 00:00:00 1600 +00:00",
         "Dec 31 23:59:59 2099 +00:00"},
        {"both bounds far, now", &both, "both", system_clock(), true, "Jan  1 00:00:00 1600 +00:00",
         "Dec 31 23:59:59 9999 +00:00"},
        {"both bounds far, at the last second", &both, "both", at(LAST_SECOND), true, "Jan  1 00:00:00 1600 +00:00",
         "Dec 31 23:59:59 9999 +00:00"},
        {"both bounds far, at the first second", &both, "both", at(YEAR_1600), true, "Jan  1 00:00:00 1600 +00:00",
         "Dec 31 23:59:59 9999 +00:00"},
        {"ended in 1601", &past, "past", system_clock(), false, "Jan  1 00:00:00 1600 +00:00",
         "Dec 31 23:59:59 1601 +00:00"},
        {"starts in 9999", &remote, "remote", system_clock(), false, "Jan  1 00:00:00 9999 +00:00",
         "Dec 31 23:59:59 9999 +00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cert = describe_certificate(*c.pem, c.now);
        ASSERT_EQ(cert.has_value(), c.valid);
        if (cert) {
            EXPECT_EQ(cert->expiration_date, c.not_after);
        }
        auto check = check_certificate(certs_->der(c.name), c.now);
        if (c.valid) {
            ASSERT_TRUE(std::holds_alternative<CertificateValid>(check));
            // A valid result is compared by its end alone; not_before is used in the refused cases
            // below.
            EXPECT_EQ(std::get<CertificateValid>(check).not_after, c.not_after);
        } else {
            ASSERT_TRUE(std::holds_alternative<CertificateNotValid>(check));
            EXPECT_EQ(std::get<CertificateNotValid>(check).not_before, c.not_before);
            EXPECT_EQ(std::get<CertificateNotValid>(check).not_after, c.not_after);
        }
    }
}

// The first certificate block decides. Valid then expired passes, expired then valid does not, and
// a private key in front is skipped.
TEST_F(Certificates, BlocksAndFailures) {
    std::string valid = certs_->self_signed("valid", "/CN=valid.test");
    std::string expired = certs_->with_validity("expired", "/CN=expired.test", "20200101000000Z", "20210101000000Z");
    std::string tomorrow = certs_->with_validity("tomorrow", "/CN=later.test", "20990101000000Z", "20991231000000Z");
    struct Case {
        const char* what;
        std::string pem;
        // Empty means that describe_certificate must return nothing, whatever the reason: dates,
        // no certificate block, or unreadable content.
        std::optional<std::string> common_name;
    } cases[] = {
        {"valid then expired", valid + expired, "valid.test"},
        {"expired then valid", expired + valid, std::nullopt},
        {"valid later", tomorrow, std::nullopt},
        {"a key only", certs_->key("valid"), std::nullopt},
        {"a key then the certificate", certs_->key("valid") + valid, "valid.test"},
        {"no PEM at all", "plain text\n", std::nullopt},
        {"a damaged block", "-----BEGIN CERTIFICATE-----\nMIIB!!\n-----END CERTIFICATE-----\n", std::nullopt},
        {"a block that is not DER", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cert = describe_certificate(c.pem);
        ASSERT_EQ(cert.has_value(), c.common_name.has_value());
        if (cert) {
            EXPECT_EQ(cert->common_name, *c.common_name);
        }
    }
    // The second byte announces three content bytes but only two follow, so the parse fails for
    // lack of data.
    auto garbage = check_certificate(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01});
    ASSERT_TRUE(std::holds_alternative<CertificateParseError>(garbage));
    EXPECT_FALSE(std::get<CertificateParseError>(garbage).message.empty());
    auto trailing = certs_->der("valid");
    // One byte after a complete certificate is enough to refuse it: the input must be used up to
    // its end.
    trailing.push_back(0);
    EXPECT_TRUE(std::holds_alternative<CertificateParseError>(check_certificate(trailing)));
}

TEST_F(Certificates, DebuggingForm) {
    // The C++ literal yields /CN=a"b\\c, and the subject syntax then takes the double backslash as
    // one, so the name is a"b\c. debug() puts a backslash before the quote and before the
    // backslash.
    auto cert = describe_certificate(certs_->self_signed("quote", "/CN=a\"b\\\\c"));
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->common_name, "a\"b\\c");
    EXPECT_EQ(cert->debug(), "Cert { common_name: \"a\\\"b\\\\c\", alt_names: [], expiration_date: \"" +
                                 cert->expiration_date + "\" }");
    Cert two{"x", {"DNSName(a)", "IPAddress(1.2.3.4)"}, "Jan  1 00:00:00 2030 +00:00"};
    EXPECT_EQ(two.debug(),
              "Cert { common_name: \"x\", alt_names: [\"DNSName(a)\", \"IPAddress(1.2.3.4)\"], expiration_date: \"Jan  "
              "1 00:00:00 2030 +00:00\" }");
    // A newline gets its short escape, while the escape byte, which has none, is written as its
    // hexadecimal code in braces.
    EXPECT_EQ(debug_quoted("a\nb\x1b"), "\"a\\nb\\u{1b}\"");
}

}  // namespace
}  // namespace hc::wizard
