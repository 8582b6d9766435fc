// Real traffic through the SOCKS listener and the Tunnel: curl downloads over the bypass
// upstream and over the HTTP/2 endpoint upstream and the test endpoint, and half-closed
// clients whose target answers only after the end of their data.
#include <gtest/gtest.h>

#include <string>

#include "keelway/common/logger.h"
#include "tunnel_e2e_rig.h"

namespace hc::test {
namespace {

const bool g_verbose = [] {
    if (std::getenv("KEELWAY_TEST_TRACE") != nullptr) {
        Logger::set_default_level(LOG_LEVEL_TRACE);
    }
    return true;
}();

struct HttpServer {
    explicit HttpServer(const testsupport::TempDir& dir)
        : port(testsupport::free_port()),
          child({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path().string(),
                 std::to_string(port)}) {
        EXPECT_TRUE(testsupport::wait_for_port(port));
    }
    uint16_t port;
    testsupport::Child child;
};

TEST(TunnelRelay, CurlDownloadsThroughBypassAndEndpoint) {
    VARDA_REQUIRE_PROGRAM("curl");
    testsupport::TempDir dir("kw-tunnel");
    write_random_blob(dir / "blob", 6 << 20, 11);
    std::string expected = testsupport::file_sha256(dir / "blob");
    HttpServer http(dir);
    auto options = e2e_endpoint_options();
    options.hosts["target.test"] = SocketAddress("127.0.0.1", http.port);
    E2eRig e(options);

    struct Case {
        const char* name;
        std::string url;
        bool remote_names;
        bool through_endpoint;
    } cases[] = {
        {"loopback address: bypass", "http://127.0.0.1:" + std::to_string(http.port) + "/blob", false, false},
        {"host name: endpoint", "http://target.test:" + std::to_string(http.port) + "/blob", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t streams = e.endpoint.streams();
        auto out = dir / "got";
        auto curl = testsupport::run(
            {"curl", "-sS", "--max-time", "60", "-x", e.socks_url(c.remote_names), "-o", out.string(), c.url});
        ASSERT_EQ(curl.status, 0) << curl.err;
        EXPECT_EQ(testsupport::file_sha256(out), expected);
        if (c.through_endpoint) {
            EXPECT_GT(e.endpoint.streams(), streams);
            // Tunnelled connections of the client listener are counted: 6 MiB pass the
            // threshold, and the last count goes out when the record goes unless one of
            // its two figures is zero.
            EXPECT_TRUE(testsupport::wait_until([&] { return e.records() == 0; }));
            uint64_t counted = 0;
            e.rig.loop.run([&] {
                for (const auto& s : e.rig.events.stats) {
                    counted += s.download;
                }
            });
            EXPECT_GT(counted, 0u);
            EXPECT_LE(counted, 7u << 20);
        } else {
            EXPECT_EQ(e.endpoint.streams(), streams);
        }
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return e.records() == 0; })) << "every record went with its connection";
}

TEST(TunnelRelay, HalfClosedClientGetsTheWholeAnswerOverBypassAndEndpoint) {
    uint16_t port = testsupport::free_port();
    testsupport::Child server({"python3", "-c", kHalfCloseServer, "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(testsupport::wait_until([&] { return server.out() == "ready\n"; }));
    auto options = e2e_endpoint_options();
    options.hosts["half.test"] = SocketAddress("127.0.0.1", port);
    E2eRig e(options);
    for (const char* host : {"127.0.0.1", "half.test"}) {
        SCOPED_TRACE(host);
        auto client = testsupport::run({"python3", "-c", kHalfCloseClient, e.proxy.host_str(),
                                        std::to_string(e.proxy.port()), host, std::to_string(port)},
                                       {.input = std::string(8 << 20, 'q')});
        EXPECT_EQ(client.status, 0) << client.err;
        EXPECT_TRUE(client.out == half_close_answer(8 << 20)) << client.out.size() << " bytes back";
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return e.records() == 0; }));
}

TEST(TunnelRelay, NoEndpointUpstreamRefusesTheDefaultRoute) {
    VARDA_REQUIRE_PROGRAM("curl");
    E2eRig e(e2e_endpoint_options(), false);
    // With no endpoint upstream at all the default route has no upstream: refused.
    auto curl =
        testsupport::run({"curl", "-sS", "--max-time", "20", "-x", e.socks_url(true), "http://nowhere.test:1/"});
    EXPECT_NE(curl.status, 0);
    EXPECT_TRUE(testsupport::wait_until([&] { return e.records() == 0; }));
}

}  // namespace
}  // namespace hc::test
