// A small HTTP/2 file server for tests and benchmarks (never installed), on the
// engine's server role over the tunnel library's TCP socket in server mode. By
// default it speaks TLS with ALPN h2, with a certificate for 127.0.0.1 signed by a
// test CA made at start; cleartext h2 with prior knowledge is there for the
// benchmark against a cleartext peer. It runs on its own event loop thread, so a
// test can run its peers to completion while it serves.
//
// GET and HEAD serve the in-memory files, then the directory ("/" and other paths
// ending in "/" mean their "index.html"), or 404; any other method gets its
// request body back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace hc::http::test {

struct TestH2ServerOptions {
    bool tls = true;                           // false: cleartext h2 (prior knowledge)
    std::map<std::string, std::string> files;  // contents by request path, e.g. "/index.html"
    std::filesystem::path root;                // the served directory; empty for none
    bool data_by_reference = false;            // the session's Http2Settings::data_by_reference
};

class TestH2Server {
public:
    explicit TestH2Server(TestH2ServerOptions options = {});
    ~TestH2Server();
    TestH2Server(const TestH2Server&) = delete;
    TestH2Server& operator=(const TestH2Server&) = delete;

    // Listens on 127.0.0.1:port (0: a free port of the test registry); false when
    // the port cannot be bound or the server already runs.
    bool start(uint16_t port = 0);
    // Closes the listener and every connection and joins the thread; start may follow.
    void stop();

    uint16_t port() const { return port_; }
    // "https://127.0.0.1:PORT/path" ("http://" without TLS).
    std::string url(std::string_view path = "/") const;
    // The PEM file of the CA that signed the server's certificate (empty without TLS).
    const std::filesystem::path& ca_file() const;
    // Requests answered so far.
    size_t requests() const;

    struct Impl;

private:
    TestH2ServerOptions options_;
    uint16_t port_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hc::http::test
