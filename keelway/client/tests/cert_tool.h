// Certificates for the client tests, made at test time with the openssl program: a
// CA, an intermediate under it, leaves for a host under the intermediate, and
// self-signed leaves.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "openssl_certs.h"
#include "test_support.h"

namespace hc::test {

class CertTool : public testsupport::OpensslCerts {
public:
    CertTool() : OpensslCerts("keelway-client-pki") {
        self_signed_with("ca", "30",
                         {"-subj", "/CN=Keelway Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"});
        testsupport::write_file(dir_ / "ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
        sign("inter", "/CN=Keelway Test Intermediate", "ca", "ca.ext");
        ca_pem = testsupport::read_file(dir_ / "ca.pem");
        inter_pem = testsupport::read_file(dir_ / "inter.pem");
    }

    // A leaf for host under the intermediate (PEM of the leaf only).
    std::string leaf(const std::string& name, const std::string& host) {
        testsupport::write_file(dir_ / (name + ".ext"),
                                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                "subjectAltName=DNS:" +
                                    host + "\n");
        sign(name, "/CN=" + host, "inter", name + ".ext");
        return testsupport::read_file(dir_ / (name + ".pem"));
    }

    std::string self_signed(const std::string& name, const std::string& host) {
        self_signed_with(name, "30", {"-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host});
        return testsupport::read_file(dir_ / (name + ".pem"));
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

    std::string ca_pem;
    std::string inter_pem;

private:
    void sign(const std::string& name, const std::string& subject, const std::string& issuer, const std::string& ext) {
        request(name, subject);
        run_ok({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path(issuer + ".pem"), "-CAkey",
                path(issuer + ".key"), "-CAcreateserial", "-out", path(name + ".pem"), "-days", "30", "-extfile",
                path(ext)});
    }
};

}  // namespace hc::test

#include <sched.h>
#include <sys/mount.h>

#include <functional>

namespace hc::test {

inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Runs `body` in a child inside a new mount namespace where the system CA bundle is
// bind-mounted over by a copy with `ca_pem` added. Needs root. The child's answer, or
// a text starting with "CHILD FAILED" / "SETUP FAILED".
inline std::string with_trusted_ca(const std::filesystem::path& dir, const std::string& ca_pem,
                                   const std::function<std::string()>& body) {
    std::filesystem::path bundle = dir / "bundle.crt";
    testsupport::write_file(bundle, testsupport::read_file(kSystemBundle) + "\n" + ca_pem, 0644);
    return testsupport::in_new_namespaces(CLONE_NEWNS, [&]() -> std::string {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
            return "SETUP FAILED: mount";
        }
        return body();
    });
}

}  // namespace hc::test
