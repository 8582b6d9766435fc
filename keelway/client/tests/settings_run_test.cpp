// The program run on settings files that cannot give a working listener or session:
// each ends at once with its message and status 1, before or instead of a session. The
// endpoint is a loopback port that takes connections and never answers, so no row
// ends by the endpoint.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace hc {
namespace {

// Runs the client program once for each row of a table, on a settings file composed from that row,
// and checks how the run ends. A row supplies only the parts that differ; settings() adds the
// rest. Two loopback sockets stay open through the loop: one is the endpoint for rows that name
// none, the other occupies the port that one row tries to listen on. The row's texts are then
// searched for in standard error.
struct Case {
    const char* what;
    std::string top;                   // keys before the tables
    std::string address;               // the endpoint's address ("" : the silent endpoint)
    std::string socks;                 // the [listener.socks] table's lines
    std::vector<std::string> needles;  // texts standard error holds, in order
};

std::string settings(const Case& c, const std::string& endpoint) {
    return "loglevel = \"info\"\nvpn_mode = \"general\"\n" + c.top +
           "\n[endpoint]\nhostname = \"endpoint.test\"\naddresses = [\"" + (c.address.empty() ? endpoint : c.address) +
           "\"]\nusername = \"u\"\npassword = \"p\"\nupstream_protocol = \"http2\"\n\n[listener.socks]\n" + c.socks;
}

TEST(ClientSettingsRun, EndsWithItsMessageAndStatus) {
    uint16_t silent_port = 0;
    // The kernel completes connections to a listening socket even if nobody accepts them, so a
    // client that connects meets silence and not a refusal.
    int silent = testsupport::listen_loopback(64, silent_port);
    ASSERT_GE(silent, 0);
    uint16_t busy_port = 0;
    // Kept open until after the loop so that the port stays taken. Rows that are not about a busy
    // port use port 0, which lets the kernel pick a free one.
    int busy = testsupport::listen_loopback(1, busy_port);
    ASSERT_GE(busy, 0);
    const std::string endpoint = "127.0.0.1:" + std::to_string(silent_port);
    const std::string listener_failed = "Failed to create listener";
    // Also a prefix: the busy port row appends ": address in use", the credential rows match it as
    // it stands.
    const std::string client_run_failed = "Client run failed: Failed to initialize client listener";
    // Rows about the endpoint, the relay or DNS carry a usable listener, so theirs is the only
    // fault. The last row is on a non-loopback address and has no user name, yet must still give
    // the "Both or neither" message.
    const Case cases[] = {
        {"a SOCKS address that is no address",
         "",
         "",
         "address = \"not-an-address\"\n",
         {"Invalid SOCKS listener address (an IP address and a port are needed): not-an-address", listener_failed}},
        {"a SOCKS address without a port",
         "",
         "",
         "address = \"127.0.0.1\"\n",
         {"Invalid SOCKS listener address (an IP address and a port are needed): 127.0.0.1", listener_failed}},
        {"a SOCKS address with a name",
         "",
         "",
         "address = \"localhost:1080\"\n",
         {"Invalid SOCKS listener address (an IP address and a port are needed): localhost:1080", listener_failed}},
        {"an endpoint address without a port",
         "",
         "10.0.0.1",
         "address = \"127.0.0.1:0\"\n",
         {"The port is missing in the endpoint address: 10.0.0.1"}},
        {"an IPv6 endpoint address without a port",
         "",
         "[fd00::1]",
         "address = \"127.0.0.1:0\"\n",
         {"The port is missing in the endpoint address: [fd00::1]"}},
        {"a relay without a port",
         "",
         "|10.0.0.1",
         "address = \"127.0.0.1:0\"\n",
         {"The port is missing in the relay address: 10.0.0.1"}},
        {"an invalid DNS upstream",
         "dns_upstreams = [\"garbage://x\"]\n",
         "",
         "address = \"127.0.0.1:0\"\n",
         {"Invalid DNS upstream: garbage://x"}},
        {"the SOCKS port in use",
         "",
         "",
         "address = \"127.0.0.1:" + std::to_string(busy_port) + "\"\n",
         {client_run_failed + ": address in use", "Error: 3 Failed to initialize client listener: address in use"}},
        {"a non-loopback SOCKS address without credentials",
         "",
         "",
         "address = \"0.0.0.0:0\"\n",
         {"Username must be set if listening on a non-loopback address", client_run_failed}},
        {"a user name without password",
         "",
         "",
         "address = \"127.0.0.1:0\"\nusername = \"user\"\n",
         {"Both or neither username and password must be set", client_run_failed}},
        {"a password without user name",
         "",
         "",
         "address = \"0.0.0.0:0\"\npassword = \"secret\"\n",
         {"Both or neither username and password must be set", client_run_failed}},
    };
    testsupport::TempDir dir("kw-settings-run");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::write_file(dir / "settings.toml", settings(c, endpoint));
        testsupport::RunOptions opt;
        opt.cwd = dir.path();
        auto r = testsupport::run(
            {testsupport::built_program("keelway_client").string(), "-c", (dir / "settings.toml").string()}, opt);
        // A failed expectation lets the remaining rows run; an ASSERT would leave the function
        // before the sockets are closed.
        EXPECT_EQ(r.status, 1) << r.err;
        size_t at = 0;
        for (const std::string& needle : c.needles) {
            size_t found = r.err.find(needle, at);
            if (found == std::string::npos) {
                ADD_FAILURE() << "missing: " << needle << "\n"
                              << r.err.substr(r.err.size() - std::min<size_t>(r.err.size(), 3000));
                break;
            }
            // The next search starts behind this match, which enforces the order: a 25-character
            // text found at 100 moves the start to 125.
            at = found + needle.size();
        }
        EXPECT_EQ(r.err.find("Successfully connected"), std::string::npos) << r.err;
    }
    ::close(busy);
    ::close(silent);
}

}  // namespace
}  // namespace hc
