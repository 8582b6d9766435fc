// Health monitor: the choice per class, the status file's bytes and its
// replacement (a reader polling at 1 kHz never sees a partial file), the
// HTTPS probe through an engine against servers of a test CA (good, wrong
// host, expired, redirect, error status), and the monitor's cycles.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "data_path_harness.h"
#include "health.h"

namespace vc {
namespace {

using namespace dptest;
using testsupport::TempDir;

// chooseRoutes updates r.selected and returns one line per class that changed, so an empty string
// means nothing moved. Index 0 is general, 1 messenger and 2 chat. Profiles without a health
// record are not chosen, which is why the first call leaves all three empty.
TEST(Health, ChoiceTable) {
    router r;
    r.profiles = {makeProfile("A", "xray", 23400), makeProfile("B", "xray", 23401)};
    EXPECT_EQ(chooseRoutes(r), "");
    EXPECT_EQ(r.selected, (std::array<std::string, 3>{"", "", ""}));

    r.health["A"] = {true, true, 1};
    // With equal scores and no current choice, the profile listed first wins in each class.
    r.health["B"] = {true, true, 1};
    EXPECT_EQ(chooseRoutes(r), "route[0] = A\nroute[1] = A\nroute[2] = A\n");
    // Equal scores keep the current choice.
    r.selected = {"B", "B", "B"};
    EXPECT_EQ(chooseRoutes(r), "");
    EXPECT_EQ(r.selected[0], "B");
    // Only the chat probe passes on B: 1 for general and chat, 0 for messenger.
    r.health["A"] = {true, false, 1};
    // A passes only the messenger probe and B only the chat probe. In general both score 1, so B
    // stays; for messenger A has 1 against 0 and takes over; for chat B keeps its place.
    r.health["B"] = {false, true, 1};
    EXPECT_EQ(chooseRoutes(r), "route[1] = A\n");
    EXPECT_EQ(r.selected, (std::array<std::string, 3>{"B", "A", "B"}));
    // A strictly better profile takes over.
    r.health["A"] = {true, true, 1};
    // A now passes both probes. Chat moves to A as well, although B still passes the chat probe,
    // so passing both outranks passing just the one a class needs. Messenger is already on A and
    // prints nothing.
    EXPECT_EQ(chooseRoutes(r), "route[0] = A\nroute[2] = A\n");
    // Losing the last healthy profile prints the empty choice.
    r.health["A"] = {false, false, 1};
    r.health["B"] = {false, false, 1};
    EXPECT_EQ(chooseRoutes(r), "route[0] = \nroute[1] = \nroute[2] = \n");
    // With -profile only that one can be chosen, and only while it passes.
    r.manual = "B";
    r.health["A"] = {true, true, 1};
    // A is fully healthy but is not the manual choice, and B still fails, so all classes stay
    // empty.
    EXPECT_EQ(chooseRoutes(r), "");
    r.health["B"] = {true, false, 1};
    // B passes only the messenger probe, so general and messenger get it and chat stays empty. A
    // manual choice does not override a failed probe.
    EXPECT_EQ(chooseRoutes(r), "route[0] = B\nroute[1] = B\n");
}

// Profiles come out sorted by id whatever the order of insertion, and health entries are reported
// even though r.profiles is empty. Numbers use the shortest form: 2 has no decimals, and very
// small or large values switch to an exponent, written 1e-7 and 1e+21.
TEST(Health, StatusReportBytes) {
    router r;
    r.selected = {"own-a", "", "qr-b"};
    r.health["qr-b"] = {false, true, 6.000123};
    r.health["own-a"] = {true, false, 0.25};
    r.health["z"] = {false, false, 2};
    r.health["tiny"] = {false, false, 1e-7};
    r.health["huge"] = {false, false, 1e21};
    EXPECT_EQ(statusReport(r),
              "{\"Active\":[\"own-a\",\"\",\"qr-b\"],\"Profiles\":{"
              "\"huge\":{\"Telegram\":false,\"Chat\":false,\"Secs\":1e+21},"
              "\"own-a\":{\"Telegram\":true,\"Chat\":false,\"Secs\":0.25},"
              "\"qr-b\":{\"Telegram\":false,\"Chat\":true,\"Secs\":6.000123},"
              "\"tiny\":{\"Telegram\":false,\"Chat\":false,\"Secs\":1e-7},"
              "\"z\":{\"Telegram\":false,\"Chat\":false,\"Secs\":2}}}");
    router empty;
    EXPECT_EQ(statusReport(empty), "{\"Active\":[\"\",\"\",\"\"],\"Profiles\":{}}");
}

TEST(Health, StatusFileIsReplacedWhole) {
    TempDir dir;
    const std::string path = (dir / "status.json").string();
    // Versions of very different lengths, each recognisable as whole.
    auto version = [](int i) {
        router r;
        r.selected = {"p" + std::to_string(i), "", ""};
        // The number of entries cycles through 0, 20, ... 120 as i grows. Going from version 6
        // with 120 entries to version 7 with none would leave an old tail behind if the file were
        // overwritten in place.
        for (int k = 0; k < (i % 7) * 20; ++k) r.health["id" + std::to_string(k)] = {k % 2 == 0, true, 0.5 * k};
        return statusReport(r);
    };
    // Written once before the reader starts, so the reader never meets a missing file and counts
    // it as partial.
    ASSERT_TRUE(writeStatusFile(path, version(0)));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the file. The missing ".new" file checked next shows that
    // the temporary name does not outlive a successful write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, partial{0};
    std::thread reader([&] {
        while (!stop) {
            std::string s = testsupport::read_file(path);
            ++reads;
            // A whole report starts with {"Active", which puts the quoted key at offset 1, and
            // ends in }} even when there are no profiles. The size is tested first because substr
            // would throw on a string shorter than two characters.
            if (s.size() < 2 || s.front() != '{' || s.substr(s.size() - 2) != "}}" || s.find("\"Active\"") != 1)
                ++partial;
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 1; i <= 400; ++i) {
        ASSERT_TRUE(writeStatusFile(path, version(i)));
        // A short pause after every fourth write lets the reader meet files of different lengths
        // and not just the last one.
        if (i % 4 == 0) std::this_thread::sleep_for(1ms);
    }
    stop = true;
    reader.join();
    // Guards the next check: without a single read, a partial count of 0 would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(partial.load(), 0);
    EXPECT_EQ(testsupport::read_file(path), version(400));
    // A directory that does not exist: the write fails, nothing else happens.
    EXPECT_FALSE(writeStatusFile((dir / "missing" / "status.json").string(), "{}"));
}

// A test CA with server certificates: for localhost, for another host, and
// one that has expired.
class TestCa {
public:
    TestCa() {
        auto sh = [](const std::string& cmd) { return testsupport::sh(cmd).status; };
        const std::string d = dir.path().string();
        sh("cd " + d +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
           " -subj /CN=varda-probe-test-ca -days 2 2>/dev/null");
        // Makes a key and a signing request, writes the host name into an extension file, and has
        // the CA sign it. The name must be in subjectAltName because that is where TLS clients
        // look for the host.
        auto leaf = [&](const std::string& name, const std::string& san, const std::string& days) {
            sh("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
               ".key -out " + name + ".csr -subj /CN=" + san + " 2>/dev/null && printf 'subjectAltName=DNS:" + san +
               "\\n' > " + name + ".ext && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key" +
               " -CAcreateserial -out " + name + ".pem -days " + days + " -extfile " + name + ".ext 2>/dev/null");
        };
        // Each bad certificate differs from the good one in a single respect: "wrong" is valid but
        // names another host, and "expired" names the right host but with -1 days its validity has
        // already ended. A refusal can thus be traced to one check.
        leaf("good", "localhost", "2");
        leaf("wrong", "other.test", "2");
        leaf("expired", "localhost", "-1");
    }
    std::string file(const std::string& n) const { return (dir / n).string(); }
    TempDir dir;
};

// openssl s_server answering every GET with 200.
class SServer {
public:
    SServer(const TestCa& ca, const std::string& leaf) : port(testsupport::free_port()) {
        child_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
            "openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
            ca.file(leaf + ".pem"), "-key", ca.file(leaf + ".key")});
        // Returns once the server accepts connections, so that the first probe is not refused
        // merely because openssl is still starting.
        testsupport::wait_for_port(port);
    }
    uint16_t port;

private:
    std::unique_ptr<testsupport::Child> child_;
};

// A Python HTTPS server whose status is the path: /302, /500, ... (HEAD too).
class StatusServer {
public:
    explicit StatusServer(const TestCa& ca) : port(testsupport::free_port()) {
        const std::string script = ca.file("status.py");
        // The redirect points to port 1 of localhost, where a client that followed it would be
        // expected to fail. A passing probe of /302 therefore shows that the status alone was
        // judged. HEAD sends the same headers as GET without the body.
        testsupport::write_file(script, R"(import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def answer(self, body):
        code = int(self.path.strip("/") or "200")
        self.send_response(code)
        if code in (301, 302):
            self.send_header("Location", "https://localhost:1/elsewhere")
        self.send_header("Content-Length", "2")
        self.end_headers()
        if body:
            self.wfile.write(b"ok")
    def do_GET(self):
        self.answer(True)
    def do_HEAD(self):
        self.answer(False)
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)");
        child_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
            "python3", script, std::to_string(port), ca.file("good.pem"), ca.file("good.key")});
        testsupport::wait_for_port(port);
    }
    uint16_t port;

private:
    std::unique_ptr<testsupport::Child> child_;
};

TEST(Health, ProbeThroughAnEngineChecksTheCertificate) {
    VARDA_REQUIRE_PROGRAM("microsocks");
    VARDA_REQUIRE_PROGRAM("openssl");
    TestCa ca;
    SServer good(ca, "good"), wrong(ca, "wrong"), expired(ca, "expired");
    StatusServer statuses(ca);
    Microsocks engine;
    Loop loop;
    router r;
    profile p = makeProfile("ms", "socks", engine.port);
    const char* saved = std::getenv("SSL_CERT_FILE");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string savedText = saved ? saved : "";
    ::setenv("SSL_CERT_FILE", ca.file("ca.pem").c_str(), 1);
    auto url = [](uint16_t port, const std::string& path) {
        return "https://localhost:" + std::to_string(port) + path;
    };
    // OpenSSL takes its default CA file from SSL_CERT_FILE, so the test CA is trusted from here
    // on. These are EXPECT checks and not ASSERT, so a failure still reaches the code that
    // restores the variable.
    EXPECT_TRUE(loop.sync(probe(r, loop.ctx, p, url(good.port, "/"))));
    EXPECT_TRUE(loop.sync(probe(r, loop.ctx, p, url(good.port, "/cdn-cgi/trace"))));
    EXPECT_FALSE(loop.sync(probe(r, loop.ctx, p, url(wrong.port, "/")))) << "wrong host";
    EXPECT_FALSE(loop.sync(probe(r, loop.ctx, p, url(expired.port, "/")))) << "expired";
    EXPECT_TRUE(loop.sync(probe(r, loop.ctx, p, url(statuses.port, "/302")))) << "a redirect counts, not followed";
    // Together with /404, /500 and /199 this marks the accepted range: statuses from 200 up to 399
    // pass, and those on either side fail.
    EXPECT_TRUE(loop.sync(probe(r, loop.ctx, p, url(statuses.port, "/399"))));
    EXPECT_FALSE(loop.sync(probe(r, loop.ctx, p, url(statuses.port, "/404"))));
    EXPECT_FALSE(loop.sync(probe(r, loop.ctx, p, url(statuses.port, "/500"))));
    EXPECT_FALSE(loop.sync(probe(r, loop.ctx, p, url(statuses.port, "/199"))));
    // An empty Method means the default. Setting HEAD checks that a reply without a body is enough
    // for the probe to pass.
    r.advanced.Method = "HEAD";
    EXPECT_TRUE(loop.sync(probe(r, loop.ctx, p, url(statuses.port, "/204"))));
    r.advanced.Method = "";
    // An engine that is down.
    profile down = makeProfile("down", "socks", testsupport::free_port());
    EXPECT_FALSE(loop.sync(probe(r, loop.ctx, down, url(good.port, "/"))));

    // Without the test CA the system trust store does not know the server.
    if (saved)
        ::setenv("SSL_CERT_FILE", savedText.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
    // The same server passed at the start, so only the trust store has changed. This also shows
    // that the CA file is looked up again for each probe and not kept from the first one.
    EXPECT_FALSE(loop.sync(probe(r, loop.ctx, p, url(good.port, "/"))));
}

TEST(Health, ProbeOfASilentServerEndsAtTheTimeout) {
    VARDA_REQUIRE_PROGRAM("microsocks");
    // Accepts the connection and reads without ever answering, so the TLS handshake cannot finish.
    // It holds on for 8 seconds, longer than the probe's 5, so the peer's own close cannot be what
    // ends the probe.
    Peer silent([](int fd) {
        bool closed = false;
        recvAll(fd, closed, 8s);
    });
    Microsocks engine;
    Loop loop;
    router r;
    r.advanced.Timeout = 5;
    auto start = Clock::now();
    EXPECT_FALSE(loop.sync(probe(r, loop.ctx, makeProfile("ms", "socks", engine.port),
                                 "https://localhost:" + std::to_string(silent.port) + "/")));
    auto took = Clock::now() - start;
    // The lower bound shows that the probe really waited and did not fail early for another
    // reason; the upper one leaves two seconds for a slow machine.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7s);
}

TEST(Health, MonitorCyclesChoosesAndWritesTheStatusFile) {
    TempDir dir;
    const std::string path = (dir / "status").string();
    Loop loop;
    router r;
    r.profiles = {makeProfile("A", "xray", 23400), makeProfile("B", "xray", 23401)};
    std::atomic<int> probes{0};
    std::atomic<bool> healthy{false};
    // Replaces the network with an answer the test controls: profile A always fails, and B passes
    // once `healthy` is set. Only the choosing, printing, writing and timing of the monitor remain
    // under test.
    ProbeFn fake = [&](const router&, RunContext&, const profile& p, std::string url) -> asio::awaitable<bool> {
        ++probes;
        EXPECT_TRUE(url.rfind("https://", 0) == 0);
        co_return healthy.load() && p.ID == "B";
    };
    std::mutex mu;
    std::string printed;
    auto print = [&](const std::string& s) {
        // The monitor calls this on a loop thread while the test reads `printed` on its own, hence
        // the lock on both sides.
        std::lock_guard lock(mu);
        printed += s;
    };
    std::promise<void> ended;
    // The coroutine uses r, path, fake and print, which are destroyed before `loop` because they
    // were declared after it. The test therefore waits for `ended` before it returns.
    asio::co_spawn(loop.io, monitorWith(r, loop.ctx, path, fake, print),
                   [&](std::exception_ptr) { ended.set_value(); });

    // First cycle after 900 ms: nobody passes, the file says so, and the
    // next cycle is 4 s later.
    auto waitFile = [&](std::chrono::milliseconds t) {
        auto end = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < end && !std::filesystem::exists(path))
            std::this_thread::sleep_for(10ms);
        return std::filesystem::exists(path);
    };
    ASSERT_TRUE(waitFile(3s));
    {
        std::shared_lock lock(r.mu);
        EXPECT_TRUE(r.ready);
    }
    std::string first = testsupport::read_file(path);
    EXPECT_EQ(
        first.find("{\"Active\":[\"\",\"\",\"\"],\"Profiles\":{\"A\":{\"Telegram\":false,\"Chat\":false,\"Secs\":"), 0u)
        << first;
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Two profiles with two probes each make 4 for one cycle. The file appears only after the
    // cycle is complete, so the count is exact here.
    EXPECT_EQ(probes.load(), 4);
    healthy = true;
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(probes.load(), 4);  // still waiting the 4 s
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end &&
           testsupport::read_file(path).find("\"B\",\"B\",\"B\"") == std::string::npos)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(testsupport::read_file(path).find("{\"Active\":[\"B\",\"B\",\"B\"]"), std::string::npos);
    {
        std::lock_guard lock(mu);
        // Only the second cycle printed. In the first one all classes stayed empty, which is no
        // change.
        EXPECT_EQ(printed, "route[0] = B\nroute[1] = B\nroute[2] = B\n");
    }
    // With a general choice the next cycle waits the interval (15 s by
    // default), not 4 s.
    EXPECT_EQ(probes.load(), 8);
    // Five seconds is longer than the short 4 second pause, so a monitor still using that pause
    // would have started a third cycle and raised the count above 8.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(probes.load(), 8);
    loop.cancel.cancel();
    EXPECT_EQ(ended.get_future().wait_for(3s), std::future_status::ready);
}

TEST(Health, WithoutAStatusPathNothingIsWritten) {
    TempDir dir;
    Loop loop;
    router r;
    r.profiles = {makeProfile("A", "xray", 23400)};
    ProbeFn pass = [](const router&, RunContext&, const profile&, std::string) -> asio::awaitable<bool> {
        co_return true;
    };
    std::promise<void> ended;
    std::string printed;
    std::mutex mu;
    // A path of "" must not turn into ".new" in the working directory.
    const auto savedCwd = std::filesystem::current_path();
    // Moves into the empty directory before the monitor starts, so a file written under a relative
    // name would land there and be caught by the is_empty check.
    std::filesystem::current_path(dir.path());
    asio::co_spawn(loop.io,
                   monitorWith(r, loop.ctx, "", pass,
                               [&](const std::string& s) {
                                   std::lock_guard lock(mu);
                                   printed += s;
                               }),
                   [&](std::exception_ptr) { ended.set_value(); });
    ASSERT_TRUE(eventually([&] {
        std::shared_lock lock(r.mu);
        return r.ready;
    }));
    {
        std::shared_lock lock(r.mu);
        // The choice is made and printed as usual; an empty path turns off only the file.
        EXPECT_EQ(r.selected, (std::array<std::string, 3>{"A", "A", "A"}));
    }
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(printed, "route[0] = A\nroute[1] = A\nroute[2] = A\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // Leaves the directory before TempDir goes away, so that later tests do not run in a working
    // directory that no longer exists.
    std::filesystem::current_path(savedCwd);
    loop.cancel.cancel();
    EXPECT_EQ(ended.get_future().wait_for(3s), std::future_status::ready);
}

}  // namespace
}  // namespace vc
