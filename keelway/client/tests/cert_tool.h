// Certificates for the client tests, made at test time with the openssl program: a
// CA, an intermediate under it, leaves for a host under the intermediate, and
// self-signed leaves.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace hc::test {

class CertTool {
public:
    CertTool() : dir_("keelway-client-pki") {
        run_ok({"openssl",
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:P-256",
                "-nodes",
                "-keyout",
                path("ca.key"),
                "-out",
                path("ca.pem"),
                "-days",
                "30",
                "-subj",
                "/CN=Keelway Test CA",
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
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
        run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                path(name + ".key"), "-out", path(name + ".pem"), "-days", "30", "-subj", "/CN=" + host, "-addext",
                "subjectAltName=DNS:" + host});
        return testsupport::read_file(dir_ / (name + ".pem"));
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

    std::string ca_pem;
    std::string inter_pem;

private:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    void sign(const std::string& name, const std::string& subject, const std::string& issuer, const std::string& ext) {
        run_ok({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                path(name + ".key"), "-out", path(name + ".csr"), "-subj", subject});
        run_ok({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path(issuer + ".pem"), "-CAkey",
                path(issuer + ".key"), "-CAcreateserial", "-out", path(name + ".pem"), "-days", "30", "-extfile",
                path(ext)});
    }

    static void run_ok(const std::vector<std::string>& argv) {
        auto r = testsupport::run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    testsupport::TempDir dir_;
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
