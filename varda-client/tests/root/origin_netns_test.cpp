// -origin-interface inside a network namespace of the test: the origin
// look-up host of the test build (origin.varda.test) resolves, through the
// namespace's own hosts file, to the address of an "en" interface there, and
// an HTTPS server of the test answers on it.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "settings.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The script reads the answer file again on each GET and splits it at the first newline into
// status and body, so the test changes the reply by rewriting that file, without a restart. Any
// path but /json gets a 404. A 3xx status carries a Location that leads back to the same URL.
const char* kServer = R"PY(
import http.server, ssl, sys
answer_path, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(answer_path) as f:
            status, body = f.read().split("\n", 1)
        if self.path != "/json":
            status, body = "404", "{}"
        data = body.encode()
        self.send_response(int(status))
        if status.startswith("3"):
            self.send_header("Location", "https://origin.varda.test:17443/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = http.server.HTTPServer(("10.123.0.1", 17443), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)PY";

}  // namespace

TEST(OriginInterface, AnswersThroughTheNamedInterface) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("openssl");
    VARDA_REQUIRE_PROGRAM("python3");
    // The certificate goes to the path named in the settings, not into the temporary directory,
    // and the server below loads that same file as its own certificate.
    const fs::path caFile{std::string(vc::settings::originCaFile)};
    ASSERT_FALSE(caFile.empty());
    fs::create_directories(caFile.parent_path());
    testsupport::TempDir tmp("vc-origin");
    const fs::path key = tmp / "key.pem";
    // The certificate is self-signed, so it is its own issuer. The host name stands in
    // subjectAltName, where TLS clients look for it, and -nodes leaves the key unencrypted so that
    // the server can load it without a passphrase.
    testsupport::sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=origin.varda.test "
                    "-addext subjectAltName=DNS:origin.varda.test -keyout " +
                    key.string() + " -out " + caFile.string() + " 2>/dev/null");

    testsupport::NetNs ns("vco");
    // `ip netns exec` mounts the files of /etc/netns/<name>/ over /etc.
    const fs::path etc = fs::path("/etc/netns") / ns.name();
    fs::create_directories(etc);
    // This directory lies outside tmp and needs its own removal. The error_code overload keeps the
    // destructor from throwing when the removal fails.
    struct EtcCleanup {
        fs::path p;
        ~EtcCleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } etcCleanup{etc};
    testsupport::write_file(etc / "hosts", "127.0.0.1 localhost\n10.123.0.1 origin.varda.test\n", 0644);
    // Both ends of each veth pair stay in this one namespace. entest0 gets the address the server
    // binds to, while entest2 is up but has no address, for the last loop of the test. lo must be
    // up because Linux carries traffic to a namespace's own addresses over it.
    ns.sh("ip link set lo up && ip link add entest0 type veth peer name entest1 && "
          "ip addr add 10.123.0.1/24 dev entest0 && ip addr add 10.123.0.2/24 dev entest1 && "
          "ip link set entest0 up && ip link set entest1 up && "
          "ip link add entest2 type veth peer name entest3 && ip link set entest2 up && ip link set entest3 up");

    const fs::path answer = tmp / "answer";
    testsupport::write_file(tmp / "server.py", kServer);
    testsupport::write_file(answer, "200\n{}");
    testsupport::Child server(ns.wrap({"python3", (tmp / "server.py").string(), answer.string(), caFile.string(),
                                       key.string()}));
    // Up to 100 attempts with a 0.2 s connect limit and a pause of 50 ms; only the TCP connect is
    // tested here, not TLS.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = ns.sh("python3 -c \"import socket; socket.create_connection(('10.123.0.1', 17443), 0.2)\"", false)
                 .status == 0;
        if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << server.err();

    const std::string program = testsupport::built_program("varda-client-loopback").string();
    // answer is the whole content of the answer file, status the exit code of the client and out
    // its exact standard output.
    struct Case {
        std::string answer;
        int status;
        std::string out;
    };
    // Keys match in any letter case. RU and GE give coordinates, while DE or an empty country
    // prints null and still exits with 0. For RU a latitude of 90 is refused but -89.9 with
    // longitude 180 passes, and a loc that is not two numbers ends with 1 and no output.
    const std::vector<Case> cases = {
        {R"(200
{"ip":"x","country":"RU","loc":"55.7,37.6","extra":[1]})",
         0, "{\"country\":\"RU\",\"lat\":55.7,\"lon\":37.6}\n"},
        {R"(200
{"COUNTRY":"GE","Loc":"41.7151,44.8271"} trailing text is not read)",
         0, "{\"country\":\"GE\",\"lat\":41.7151,\"lon\":44.8271}\n"},
        {"200\n{\"country\":\"DE\",\"loc\":\"1,2\"}", 0, "null\n"},
        {"200\n{\"country\":\"\"}", 0, "null\n"},
        {"200\n{\"country\":\"RU\",\"loc\":\"90,37.6\"}", 1, ""},
        {"200\n{\"country\":\"RU\",\"loc\":\"-89.9,180\"}", 0, "{\"country\":\"RU\",\"lat\":-89.9,\"lon\":180}\n"},
        {"200\n{\"country\":\"RU\",\"loc\":\"55.7\"}", 1, ""},
        {"200\n{\"country\":\"RU\",\"loc\":\"a,b\"}", 1, ""},
        {"200\n[1]", 1, ""},
        {"302\n{\"country\":\"RU\",\"loc\":\"1,2\"}", 1, ""},  // redirects are not followed
        {"500\n{}", 1, ""},
    };
    // The file is rewritten before the client starts, so each run sees its own case. Standard
    // error must stay empty even where the exit code is 1.
    for (const auto& c : cases) {
        testsupport::write_file(answer, c.answer);
        auto r = testsupport::run(ns.wrap({program, "-origin-interface", "entest0"}));
        EXPECT_EQ(r.status, c.status) << c.answer << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.answer;
        EXPECT_EQ(r.err, "") << c.answer;
    }

    // Pinned to an interface that does not carry the route: no answer at all.
    testsupport::write_file(answer, "200\n{\"country\":\"DE\"}");
    // The DE answer would give null and exit code 0 if it were reached, so 1 with empty output
    // shows that no answer arrived. entest9 does not exist, and entest2 exists without an address.
    for (const char* name : {"entest9", "entest2", "lo"}) {
        auto r = testsupport::run(ns.wrap({program, "-origin-interface", name}));
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "") << name;
    }
}
