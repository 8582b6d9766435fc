/*
 * Checks how PEM text becomes a certificate store, and how a chain is judged for a host against a
 * given store or, with a null one, against the system's anchors. One CA and intermediate are made
 * for the whole suite, and the tests ask the shared tool for further leaves under file names of
 * their own. The stores under test come from load_certificate itself, so the verification tests
 * rest on the loading one. Where warnings matter, a log capture is opened just before the call and
 * its lines are compared in full.
 */
#include "keelway/client/certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "cert_tool.h"
#include "log_capture.h"

namespace hc {
namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

const std::string kFormatWarning =
    "KEELWAY_CLIENT load_certificate: Failed to parse certificate, ensure it is in PEM format";
const std::string kLoadWarning = "KEELWAY_CLIENT load_certificate: Failed to load certificate";

class Certificates : public ::testing::Test {
protected:
    // Making the certificates runs the openssl program, so it is done once per suite and not once
    // per test.
    static void SetUpTestSuite() { tool_ = new test::CertTool(); }
    static void TearDownTestSuite() {
        delete tool_;
        tool_ = nullptr;
    }
    // Null outside the suite's run. Tests add files to its directory, so a leaf name used twice
    // would overwrite the earlier files.
    static test::CertTool* tool_;
};
test::CertTool* Certificates::tool_ = nullptr;

// Counts what the store holds without taking ownership: the object list belongs to the store.
size_t store_size(X509_STORE* store) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

TEST_F(Certificates, LoadCertificate) {
    // The markers are valid but the body is not base64, so the block is found and then fails to
    // decode. Text without markers skips that step and gives only the load warning.
    std::string damaged = "-----BEGIN CERTIFICATE-----\nMIIB!!notbase64\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* what;
        std::string pem;
        size_t certificates;  // 0: null store
        Lines lines;
    } cases[] = {
        {"one certificate", tool_->ca_pem, 1, {}},
        {"two certificates and a damaged block",
         tool_->ca_pem + tool_->inter_pem + damaged,
         2,
         {{LOG_LEVEL_WARN, kFormatWarning}}},
        {"a damaged block alone", damaged, 0, {{LOG_LEVEL_WARN, kFormatWarning}, {LOG_LEVEL_WARN, kLoadWarning}}},
        {"no PEM block", "junk text\n", 0, {{LOG_LEVEL_WARN, kLoadWarning}}},
        {"empty text", "", 0, {{LOG_LEVEL_WARN, kLoadWarning}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture capture;
        bssl::UniquePtr<X509_STORE> store = load_certificate(c.pem);
        EXPECT_EQ(capture.lines(), c.lines);
        EXPECT_EQ(ERR_peek_error(), 0u);  // the thread's error queue is left clear
        // When nothing could be loaded the result is a null store, not an empty one. One good
        // certificate is enough for a store, even beside a damaged block.
        if (c.certificates == 0) {
            EXPECT_EQ(store, nullptr);
        } else {
            ASSERT_NE(store, nullptr);
            EXPECT_EQ(store_size(store.get()), c.certificates);
        }
    }
}

TEST_F(Certificates, SystemVerifiableWithPrivateStore) {
    bssl::UniquePtr<X509_STORE> store = load_certificate(tool_->ca_pem);
    ASSERT_NE(store, nullptr);
    std::string chain = tool_->leaf("vpn", "vpn.test") + tool_->inter_pem;
    std::string self = tool_->self_signed("self", "vpn.test");
    struct Case {
        const char* what;
        std::string pem;
        std::string host;
        bool want;
    } cases[] = {
        {"leaf and intermediate for the host", chain, "vpn.test", true},
        {"the pipe form checks the part after the first pipe", chain, "sni.other|vpn.test", true},
        {"the part before the pipe is not the name", chain, "vpn.test|other.test", false},
        {"a name ending in a pipe", chain, "vpn.test|", false},
        {"another host", chain, "other.test", false},
        {"an empty host", chain, "", false},
        {"the leaf without its intermediate", tool_->leaf("vpn2", "vpn.test"), "vpn.test", false},
        {"self-signed", self, "vpn.test", false},
        {"no certificate", "junk", "vpn.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_certificate_system_verifiable(c.pem, c.host, store.get()), c.want);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // Without the test CA the chain is not trusted: Debian's bundle does not hold it.
    EXPECT_FALSE(is_certificate_system_verifiable(chain, "vpn.test", nullptr));
}

TEST_F(Certificates, SystemVerifiableWarnsOnDamagedText) {
    bssl::UniquePtr<X509_STORE> store = load_certificate(tool_->ca_pem);
    std::string chain = tool_->leaf("vpn3", "vpn.test") + tool_->inter_pem;
    test::LogCapture capture;
    // The damaged block follows two good certificates and has no end marker. It costs one warning,
    // and the chain read before it still verifies.
    EXPECT_TRUE(is_certificate_system_verifiable(chain + "-----BEGIN CERTIFICATE-----\n@@\n", "vpn.test", store.get()));
    EXPECT_EQ(capture.lines(),
              (Lines{{LOG_LEVEL_WARN,
                      "KEELWAY_CLIENT is_certificate_system_verifiable: Failed to parse certificate, ensure it is in "
                      "PEM format"}}));
}

}  // namespace
}  // namespace hc
