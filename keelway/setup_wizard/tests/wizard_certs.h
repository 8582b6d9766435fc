// Certificates for the wizard tests, made at test time with the openssl program:
// self-signed ones with chosen subjects and extensions (`openssl req -x509`), and ones
// with chosen validity signed by a test CA (`openssl ca -startdate/-enddate`).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_certs.h"
#include "test_support.h"

namespace hc::wizard::test {

class WizardCerts : public testsupport::OpensslCerts {
public:
    WizardCerts() : OpensslCerts("kw-wizard-pki") {
        self_signed_with("ca", "3650", {"-subj", "/CN=Wizard Test CA"});
        std::filesystem::create_directories(dir_ / "issued");
        testsupport::write_file(dir_ / "index.txt", "");
        testsupport::write_file(dir_ / "serial", "1000\n");
        testsupport::write_file(dir_ / "ca.cnf",
                                "[ca]\ndefault_ca = test_ca\n[test_ca]\ndatabase = " + path("index.txt") +
                                    "\nnew_certs_dir = " + path("issued") + "\nserial = " + path("serial") +
                                    "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                    "[any]\ncommonName = optional\n");
    }

    // Self-signed, valid for 30 days from now; `extensions` is a config text with the
    // section [v3] (and what it refers to), or empty. Without a subject the config's
    // first lines give it (section [dn]).
    std::string self_signed(const std::string& name, const std::string& subject, const std::string& extensions = {}) {
        std::vector<std::string> more;
        if (!subject.empty()) {
            more.insert(more.end(), {"-subj", subject});
        }
        if (!extensions.empty()) {
            testsupport::write_file(dir_ / (name + ".cnf"), std::string("[req]\ndistinguished_name = dn\n") +
                                                                (subject.empty() ? "prompt = no\n" : "") +
                                                                "x509_extensions = v3\n[dn]\n" + extensions);
            more.insert(more.end(), {"-config", path(name + ".cnf")});
        }
        self_signed_with(name, "30", more);
        return pem(name);
    }

    // Signed by the test CA with the validity given as YYYYMMDDHHMMSSZ.
    std::string with_validity(const std::string& name, const std::string& subject, const std::string& start,
                              const std::string& end) {
        request(name, subject);
        run_ok({"openssl", "ca", "-batch", "-notext", "-preserveDN", "-config", path("ca.cnf"), "-cert", path("ca.pem"),
                "-keyfile", path("ca.key"), "-in", path(name + ".csr"), "-out", path(name + ".pem"), "-startdate",
                start, "-enddate", end});
        return pem(name);
    }

    // `openssl x509 -noout -enddate` of a made certificate: "notAfter=Mar  5 12:00:00 2027 GMT".
    std::string openssl_enddate(const std::string& name) const {
        auto r = testsupport::run({"openssl", "x509", "-noout", "-enddate", "-in", path(name + ".pem")});
        return r.out;
    }

    std::vector<uint8_t> der(const std::string& name) const {
        auto r = testsupport::run({"openssl", "x509", "-outform", "DER", "-in", path(name + ".pem")});
        return {r.out.begin(), r.out.end()};
    }
};

}  // namespace hc::wizard::test
