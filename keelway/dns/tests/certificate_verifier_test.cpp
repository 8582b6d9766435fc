#include "keelway/dns/net/certificate_verifier.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/tls_helpers.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using test::pin_of;

// A list that borrows its certificates.
struct BorrowedStackFree {
    void operator()(STACK_OF(X509) * list) const { sk_X509_free(list); }
};
using Borrowed = std::unique_ptr<STACK_OF(X509), BorrowedStackFree>;

// A handshake's verification context: target the leaf, untrusted list what the server sent.
class HandshakeContext {
public:
    HandshakeContext(X509* leaf, const std::vector<X509*>& sent)
        : store_(X509_STORE_new()), chain_(sk_X509_new_null()), ctx_(X509_STORE_CTX_new()) {
        for (X509* c : sent) {
            sk_X509_push(chain_.get(), c);
        }
        X509_STORE_CTX_init(ctx_.get(), store_.get(), leaf, chain_.get());
    }
    X509_STORE_CTX* get() const { return ctx_.get(); }

private:
    bssl::UniquePtr<X509_STORE> store_;
    Borrowed chain_;
    bssl::UniquePtr<X509_STORE_CTX> ctx_;
};

class VerifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new test::TestPki();
        dir_ = new testsupport::TempDir("t35-verifier");
        pki_->write(dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete pki_;
    }
    static test::TestPki* pki_;
    static testsupport::TempDir* dir_;
};
test::TestPki* VerifierTest::pki_ = nullptr;
testsupport::TempDir* VerifierTest::dir_ = nullptr;

enum class Kind { TEST_BUNDLE, SYSTEM, EMPTY_PATH };

struct Case {
    std::string name;
    Kind verifier;
    std::string leaf;               // which certificate the server presents
    std::vector<std::string> sent;  // the flight after the leaf
    std::string host;
    std::vector<std::pair<std::string, uint32_t>> pins;
    std::optional<std::string> expected_prefix;  // nothing: accepted
};

TEST_F(VerifierTest, DefaultVerifierTable) {
    const test::TestPki& p = *pki_;
    auto cert = [&](const std::string& n) -> X509* {
        if (n == "leaf") return p.leaf.cert.get();
        if (n == "reissued") return p.reissued.cert.get();
        if (n == "other") return p.other.cert.get();
        if (n == "inter") return p.inter.cert.get();
        if (n == "root") return p.root.cert.get();
        if (n == "stranger") return p.stranger.cert.get();
        ADD_FAILURE() << n;
        return nullptr;
    };
    const std::string kNoPin = "Fingerprints doesn't match with any certificate in chain";
    const std::vector<Case> cases = {
        {"host name matches", Kind::TEST_BUNDLE, "leaf", {"inter"}, "dot.test", {}, std::nullopt},
        {"IP literal listed in the certificate", Kind::TEST_BUNDLE, "leaf", {"inter"}, "127.0.0.1", {}, std::nullopt},
        {"IP literal not listed",
         Kind::TEST_BUNDLE,
         "leaf",
         {"inter"},
         "127.0.0.2",
         {},
         "Host name '127.0.0.2' does not match certificate. Leaf: Subject: "},
        {"another host is rejected before the chain check",
         Kind::SYSTEM,
         "other",
         {"inter"},
         "dot.test",
         {},
         "Host name 'dot.test' does not match certificate. Leaf: Subject: "},
        {"kind-0 pin survives re-issue",
         Kind::TEST_BUNDLE,
         "reissued",
         {"inter"},
         "dot.test",
         {{"leaf", 0}},
         std::nullopt},
        {"kind-1 pin does not survive re-issue",
         Kind::TEST_BUNDLE,
         "reissued",
         {"inter"},
         "dot.test",
         {{"leaf", 1}},
         kNoPin},
        {"kind-1 pin of the leaf", Kind::TEST_BUNDLE, "leaf", {"inter"}, "dot.test", {{"leaf", 1}}, std::nullopt},
        {"pin of a sent intermediate", Kind::TEST_BUNDLE, "leaf", {"inter"}, "dot.test", {{"inter", 1}}, std::nullopt},
        {"pin of a root not sent", Kind::TEST_BUNDLE, "leaf", {"inter"}, "dot.test", {{"root", 1}}, kNoPin},
        {"pin of a root that is sent",
         Kind::TEST_BUNDLE,
         "leaf",
         {"inter", "root"},
         "dot.test",
         {{"root", 0}},
         std::nullopt},
        {"unrelated pinned certificate appended to the flight",
         Kind::TEST_BUNDLE,
         "leaf",
         {"inter", "stranger"},
         "dot.test",
         {{"stranger", 1}},
         kNoPin},
        {"second pin matches after a first that does not",
         Kind::TEST_BUNDLE,
         "leaf",
         {"inter"},
         "dot.test",
         {{"stranger", 0}, {"inter", 0}},
         std::nullopt},
        {"system bundle rejects the private CA",
         Kind::SYSTEM,
         "leaf",
         {"inter"},
         "dot.test",
         {},
         "unable to get local issuer certificate"},
        {"missing intermediate",
         Kind::TEST_BUNDLE,
         "leaf",
         {},
         "dot.test",
         {},
         "unable to get local issuer certificate"},
        {"unreadable bundle", Kind::EMPTY_PATH, "leaf", {"inter"}, "dot.test", {}, "CA store is not set"},
    };
    DefaultVerifier bundle(dir_->path() / "ca.pem");
    DefaultVerifier system;
    DefaultVerifier none(std::filesystem::path{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<X509*> sent{cert(c.leaf)};
        for (const auto& s : c.sent) sent.push_back(cert(s));
        std::vector<CertFingerprint> pins;
        for (const auto& [n, kind] : c.pins) pins.push_back(pin_of(cert(n), kind));
        HandshakeContext ctx(cert(c.leaf), sent);
        const DefaultVerifier& v = c.verifier == Kind::TEST_BUNDLE ? bundle
                                   : c.verifier == Kind::SYSTEM    ? system
                                                                   : none;
        std::optional<std::string> result = v.verify(ctx.get(), c.host, pins);
        if (!c.expected_prefix.has_value()) {
            EXPECT_EQ(result, std::nullopt);
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_TRUE(result->starts_with(*c.expected_prefix)) << *result;
        }
    }
}

TEST_F(VerifierTest, HostNameTextDescribesTheLeafAlone) {
    DefaultVerifier v(dir_->path() / "ca.pem");
    std::optional<std::string> text = v.verify_host_name(pki_->other.cert.get(), "dot.test");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "Host name 'dot.test' does not match certificate. " +
                         tls::dump_certificate_chain(pki_->other.cert.get(), nullptr));
    EXPECT_EQ(text->find("Chain["), std::string::npos);
}

TEST_F(VerifierTest, CopiesShareTheStoreAndMovesHandItOver) {
    auto moved_from = std::make_unique<DefaultVerifier>(dir_->path() / "ca.pem");
    DefaultVerifier copy(*moved_from);
    DefaultVerifier moved(std::move(*moved_from));
    moved_from.reset();
    HandshakeContext ctx(pki_->leaf.cert.get(), {pki_->leaf.cert.get(), pki_->inter.cert.get()});
    EXPECT_EQ(copy.verify(ctx.get(), "dot.test", {}), std::nullopt);
    EXPECT_EQ(moved.verify(ctx.get(), "dot.test", {}), std::nullopt);
}

TEST_F(VerifierTest, DescribeChainListsLeafAndOtherSentCertificates) {
    HandshakeContext ctx(pki_->leaf.cert.get(), {pki_->leaf.cert.get(), pki_->inter.cert.get()});
    std::string text = describe_certificate_chain(ctx.get());
    EXPECT_TRUE(text.starts_with("Leaf: Subject: ")) << text;
    EXPECT_NE(text.find("\nChain[1]: Subject: "), std::string::npos) << text;
    EXPECT_EQ(text.find("Chain[0]"), std::string::npos) << text;
}

TEST_F(VerifierTest, ApplicationVerifierHandsLeafAndSentChainInOrder) {
    std::optional<CertificateVerificationEvent> seen;
    std::optional<std::string> answer = "rejected by the application";
    ApplicationVerifier v([&](CertificateVerificationEvent e) {
        seen = std::move(e);
        return answer;
    });
    std::vector<X509*> sent{pki_->leaf.cert.get(), pki_->inter.cert.get(), pki_->root.cert.get()};
    HandshakeContext ctx(pki_->leaf.cert.get(), sent);
    EXPECT_EQ(v.verify(ctx.get(), "dot.test", {}), "rejected by the application");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->certificate, hc::test::cert_der(pki_->leaf.cert.get()));
    ASSERT_EQ(seen->chain.size(), 3u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(seen->chain[i], hc::test::cert_der(sent[i])) << i;
    }
    answer.reset();
    EXPECT_EQ(v.verify(ctx.get(), "dot.test", {}), std::nullopt);
}

TEST_F(VerifierTest, ApplicationVerifierChecksHostAndPinsBeforeTheCallback) {
    int calls = 0;
    ApplicationVerifier v([&](CertificateVerificationEvent) -> std::optional<std::string> {
        ++calls;
        return std::nullopt;
    });
    const test::TestPki& p = *pki_;
    struct AppCase {
        std::string name;
        std::vector<X509*> sent;
        std::string host;
        std::vector<CertFingerprint> pins;
        std::optional<std::string> prefix;
        int calls;
    };
    const std::vector<AppCase> cases = {
        {"other host", {p.other.cert.get(), p.inter.cert.get()}, "dot.test", {}, "Host name 'dot.test'", 0},
        {"intermediate pin",
         {p.leaf.cert.get(), p.inter.cert.get()},
         "dot.test",
         {pin_of(p.inter.cert.get(), 1)},
         std::nullopt,
         1},
        {"sent root on the issuer path",
         {p.leaf.cert.get(), p.inter.cert.get(), p.root.cert.get()},
         "dot.test",
         {pin_of(p.root.cert.get(), 0)},
         std::nullopt,
         1},
        {"appended unrelated certificate",
         {p.leaf.cert.get(), p.inter.cert.get(), p.stranger.cert.get()},
         "dot.test",
         {pin_of(p.stranger.cert.get(), 1)},
         "Fingerprints doesn't match",
         0},
        {"appended intermediate that did not issue the leaf",
         {p.leaf.cert.get(), p.stranger_root.cert.get()},
         "dot.test",
         {pin_of(p.stranger_root.cert.get(), 1)},
         "Fingerprints doesn't match",
         0},
    };
    for (const AppCase& c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        HandshakeContext ctx(c.sent.front(), c.sent);
        std::optional<std::string> result = v.verify(ctx.get(), c.host, c.pins);
        if (c.prefix.has_value()) {
            ASSERT_TRUE(result.has_value());
            EXPECT_TRUE(result->starts_with(*c.prefix)) << *result;
        } else {
            EXPECT_EQ(result, std::nullopt);
        }
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(CertificateVerifier, EmptyCertificateListRejectsPinsAndUnknownKindsArePassedOver) {
    ApplicationVerifier v([](CertificateVerificationEvent) { return std::optional<std::string>{}; });
    Borrowed empty(sk_X509_new_null());
    CertFingerprint pin;
    EXPECT_EQ(v.verify_fingerprints(empty.get(), {}), std::nullopt);
    EXPECT_EQ(v.verify_fingerprints(empty.get(), {&pin, 1}),
              "Fingerprints doesn't match with any certificate in chain");
    test::TestPki pki;
    CertFingerprint odd = pin_of(pki.leaf.cert.get(), 1);
    odd.kind = 7;
    Borrowed one(sk_X509_new_null());
    sk_X509_push(one.get(), pki.leaf.cert.get());
    EXPECT_EQ(v.verify_fingerprints(one.get(), {&odd, 1}), "Fingerprints doesn't match with any certificate in chain");
}

}  // namespace
}  // namespace hc::dns
