// A subscription server on loopback for the fetch and subscribe tests: the
// Python server next to this file, over HTTP or over HTTPS with a
// self-signed certificate made for the test.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "test_support.h"

namespace vardakit::testing {

// The server script beside this header. Found from the source root rather
// than __FILE__, which a compiler cache may have made relative to the build.
inline std::filesystem::path serverScript() {
    return testsupport::source_dir() / "vardakit" / "tests" / "subscription_server.py";
}

class SubscriptionServer {
public:
    explicit SubscriptionServer(bool https = false) : https_(https) {
        std::filesystem::create_directories(dir_.path() / "root");
        std::vector<std::string> argv = {"python3", serverScript().string(), "--root", (dir_.path() / "root").string(),
                                         "--log",   logPath().string()};
        if (https) {
            auto r =
                testsupport::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                  (dir_.path() / "key.pem").string(), "-out", (dir_.path() / "cert.pem").string()});
            EXPECT_EQ(r.status, 0) << r.err;
            argv.insert(argv.end(),
                        {"--cert", (dir_.path() / "cert.pem").string(), "--key", (dir_.path() / "key.pem").string()});
        }
        for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
            port_ = testsupport::free_port();
            auto args = argv;
            args.insert(args.end(), {"--port", std::to_string(port_)});
            auto child = std::make_unique<testsupport::Child>(args);
            if (testsupport::wait_for_port(port_, std::chrono::seconds(10)) && child->running()) {
                child_ = std::move(child);
            }
        }
        EXPECT_TRUE(child_) << "subscription server did not start";
    }

    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const {
        return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    void serve(const std::string& name, const std::string& body) const {
        testsupport::write_file(dir_.path() / "root" / name, body, 0644);
    }
    std::filesystem::path logPath() const { return dir_.path() / "requests.log"; }
    std::filesystem::path certPath() const { return dir_.path() / "cert.pem"; }
    // One JSON object per request received so far.
    std::vector<common::Json> requests() const {
        std::vector<common::Json> out;
        std::string text;
        if (std::filesystem::exists(logPath())) text = testsupport::read_file(logPath());
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos) break;
            if (auto j = common::parseJson(std::string_view(text).substr(start, nl - start))) out.push_back(*j);
            start = nl + 1;
        }
        return out;
    }

private:
    bool https_;
    testsupport::TempDir dir_{"varda-sub"};
    uint16_t port_ = 0;
    std::unique_ptr<testsupport::Child> child_;
};

// Sets (or removes) environment variables for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name.c_str())) old_ = old, had_ = true;
        if (value) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// No proxy from the caller's environment reaches the fetches of a test (nor a
// CGI marker that would turn HTTP_PROXY off).
struct NoProxyEnv {
    ScopedEnv a{"http_proxy", nullptr}, b{"https_proxy", nullptr}, c{"HTTPS_PROXY", nullptr}, d{"all_proxy", nullptr},
        e{"ALL_PROXY", nullptr}, f{"no_proxy", nullptr}, g{"NO_PROXY", nullptr}, h{"HTTP_PROXY", nullptr},
        i{"REQUEST_METHOD", nullptr};
};

}  // namespace vardakit::testing
