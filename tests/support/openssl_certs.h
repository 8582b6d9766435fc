// A directory where the tests make certificates with the openssl program: the P-256 key
// requests every maker starts from, and the run of each step, which must succeed.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace testsupport {

class OpensslCerts {
public:
    explicit OpensslCerts(const std::string& dir_prefix) : dir_(dir_prefix) {}

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string pem(const std::string& name) const { return read_file(dir_ / (name + ".pem")); }
    std::string key(const std::string& name) const { return read_file(dir_ / (name + ".key")); }

protected:
    // `openssl req -x509` with a new P-256 key: NAME.key and NAME.pem, valid for `days`;
    // `more` goes after (subject, extensions, configuration).
    void self_signed_with(const std::string& name, const std::string& days, std::vector<std::string> more) {
        std::vector<std::string> argv{"openssl",
                                      "req",
                                      "-x509",
                                      "-newkey",
                                      "ec",
                                      "-pkeyopt",
                                      "ec_paramgen_curve:P-256",
                                      "-nodes",
                                      "-keyout",
                                      path(name + ".key"),
                                      "-out",
                                      path(name + ".pem"),
                                      "-days",
                                      days};
        argv.insert(argv.end(), more.begin(), more.end());
        run_ok(argv);
    }
    // `openssl req -new` with a new P-256 key: NAME.key and the request NAME.csr for `subject`.
    void request(const std::string& name, const std::string& subject) {
        run_ok({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                path(name + ".key"), "-out", path(name + ".csr"), "-subj", subject});
    }
    static void run_ok(const std::vector<std::string>& argv) {
        auto r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    TempDir dir_;
};

}  // namespace testsupport
