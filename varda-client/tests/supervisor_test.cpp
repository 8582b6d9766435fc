// Engine supervision with the stand-in engines of tests/fixtures: what each
// kind is started with, the lib<name>.so fallback, the restart cadence and
// its messages, and that cancelling kills every engine and leaves no zombie.
#include "supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <common/json.h>

#include "engine_harness.h"
#include "engines.h"
#include "test_support.h"

namespace vc {
namespace {

using namespace vc::enginetest;

class SupervisorTest : public ::testing::Test {
protected:
    // A skip returns from here before any variable is set. The test body is then left out, but
    // TearDown still runs, and unsetting a variable that is not there does no harm.
    void SetUp() override {
        for (const char* prog : {"microsocks", "tinyproxy"}) {
            if (!testsupport::have_program(prog)) GTEST_SKIP() << "needs " << prog;
        }
        ::setenv("STANDIN_LOG", logs.path().c_str(), 1);
        // Inherited values of the two engine variables are replaced.
        ::setenv("SSL_CERT_FILE", "/inherited.pem", 1);
        ::setenv("MIERU_CONFIG_JSON_FILE", "/inherited.json", 1);
    }
    void TearDown() override {
        for (const char* v : {"STANDIN_LOG", "STANDIN_EXIT", "STANDIN_EXIT_mieru", "STANDIN_EXIT_keelway"})
            ::unsetenv(v);
    }
    // GoogleTest builds a new fixture object for each test, so documents and start records begin
    // empty and the record counts below need no baseline.
    testsupport::TempDir store{"vc-store"};
    testsupport::TempDir logs{"vc-logs"};
};

// Eight profiles run side by side. Once the engine ports answer, the start records are compared
// with the command line, directory, environment and standard input expected for each.
TEST_F(SupervisorTest, EachKindIsStartedAsItsTableSays) {
    // The ports are picked first because most of them have to appear twice, in the engine's
    // document and in the profile.
    const uint16_t px = testsupport::free_port(), pxs = testsupport::free_port(), pm = testsupport::free_port(),
                   pn = testsupport::free_port(), pq = testsupport::free_port(), pk = testsupport::free_port(),
                   pw = testsupport::free_port();
    const std::string xrayDoc = R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(px) +
                                R"(,"protocol":"socks"}],"outbounds":[{"protocol":"freedom"}]})";
    testsupport::write_file(store / "px.json", xrayDoc);
    const std::string xrayDocS = R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(pxs) +
                                 R"(,"protocol":"socks"}],"outbounds":[{"protocol":"freedom"}]})";
    testsupport::write_file(store / "pxs.json", xrayDocS);
    testsupport::write_file(store / "pm.json", R"({"socks5Port":)" + std::to_string(pm) + "}");
    // pn and pq are both of kind naive and differ in the quic flag of the outbound. With false the
    // naive program is expected, with true sing-box, which gets a converted document on standard
    // input.
    testsupport::write_file(store / "pn.json", R"({"inbounds":[{"type":"socks","listen":"127.0.0.1","listen_port":)" +
                                                   std::to_string(pn) +
                                                   R"(}],"outbounds":[{"type":"naive","tag":"n","quic":false}]})");
    const std::string quicDoc = R"({"inbounds":[{"type":"socks","listen":"127.0.0.1","listen_port":)" +
                                std::to_string(pq) + R"(}],"outbounds":[{"type":"naive","tag":"n","quic":true}]})";
    testsupport::write_file(store / "pq.json", quicDoc);
    // This document names no port. The engine gets it on the command line instead, as the -listen
    // argument expected below.
    testsupport::write_file(store / "pk.conf", "[Interface]\n[Peer]\n");
    testsupport::write_file(store / "pw.toml", "vpn_mode = \"general\"\n[listener.socks]\naddress = \"127.0.0.1:" +
                                                   std::to_string(pw) + "\"\n");

    advancedOptions sniff;
    ASSERT_EQ(parseAdvanced(R"({"sniff":"on"})", sniff), "");
    std::string rewritten;
    // The expected input of pxs comes from the same conversion the options object offers, so the
    // comparison below checks that the result reaches the engine, not what the rewriting puts in
    // it.
    ASSERT_EQ(sniff.xrayConfig(xrayDocS, rewritten), "");

    Harness h;
    h.start(makeProfile("px", "vless", px), store.path(), kFixtureEngines);
    h.start(makeProfile("pxs", "trojan", pxs), store.path(), kFixtureEngines, "", sniff);
    // An underlay interface is given to a mieru profile too, yet its expected arguments stay at
    // "run": of the kinds listed below only kvx is told about it.
    h.start(makeProfile("pm", "mieru", pm), store.path(), kFixtureEngines, "lo");
    h.start(makeProfile("pn", "naive", pn), store.path(), kFixtureEngines);
    h.start(makeProfile("pq", "naive", pq), store.path(), kFixtureEngines);
    h.start(makeProfile("pk", "kovex", pk), store.path(), kFixtureEngines, "lo");
    h.start(makeProfile("pw", "keelway", pw), store.path(), kFixtureEngines);
    // Its port is left out of the wait below, since no engine is started to listen on it.
    h.start(makeProfile("pe", "external", 23999), store.path(), kFixtureEngines);
    for (uint16_t port : {px, pxs, pm, pn, pq, pk, pw}) EXPECT_TRUE(testsupport::wait_for_port(port)) << port;

    // canonical resolves symbolic links, as the paths handed to the engines are expected to be
    // resolved, and the empty last component adds the closing slash. base + "px.json" is then a
    // full path.
    const std::string base = (fs::canonical(store.path()) / "").string();
    const std::string e = kFixtureEngines.string() + "/";
    struct Expect {
        std::string name;
        std::string id;
        std::vector<std::string> argv;
        std::string stdinText;
    };
    // pxs has no row of its own. It shares the xray records with px and is checked inside the
    // loop.
    std::vector<Expect> expects = {
        {"xray", "px", {e + "xray", "run", "-c", base + "px.json"}, ""},
        {"mieru", "pm", {e + "mieru", "run"}, ""},
        {"naive", "pn", {e + "naive", base + "pn.json"}, ""},
        {"sing-box", "pq", {e + "sing-box", "run", "-c", "/dev/stdin"}, naiveTransportsOf(quicDoc).value()},
        {"kvx",
         "pk",
         {e + "kvx", "-config", base + "pk.conf", "-listen", "127.0.0.1:" + std::to_string(pk), "-underlay", "lo"},
         ""},
        {"keelway", "pw", {e + "keelway", "-c", base + "pw.toml"}, ""},
    };
    for (const auto& x : expects) {
        auto recs = records(logs.path(), x.name);
        if (x.name == "xray") {
            ASSERT_EQ(recs.size(), 2u);
            // The rewritten document goes on standard input; the order of the two starts is free.
            if (recs[0]["argv"].size() != 4) std::swap(recs[0], recs[1]);
            // After the swap recs[0] is the start of px with its four arguments, which the common
            // checks below go on to use, and recs[1] is that of pxs with six.
            EXPECT_EQ(recs[1]["argv"].get<std::vector<std::string>>(),
                      (std::vector<std::string>{e + "xray", "run", "-format", "json", "-c", "stdin:"}));
            EXPECT_EQ(recs[1]["stdin"], rewritten);
            // The certificate path follows the profile id even when the document itself is not
            // read from the store.
            EXPECT_EQ(recs[1]["env"]["SSL_CERT_FILE"], base + "pxs.pem");
        }
        ASSERT_GE(recs.size(), 1u) << x.name;
        const auto& r = recs[0];
        EXPECT_EQ(r["argv"].get<std::vector<std::string>>(), x.argv) << x.name;
        EXPECT_EQ(r["cwd"], fs::canonical(store.path()).string()) << x.name;
        // Both variables are expected for every kind, whether or not such a file exists. For pk
        // they name pk.json and pk.pem, although its document is pk.conf.
        EXPECT_EQ(r["env"]["MIERU_CONFIG_JSON_FILE"], base + x.id + ".json") << x.name;
        EXPECT_EQ(r["env"]["SSL_CERT_FILE"], base + x.id + ".pem") << x.name;
        EXPECT_EQ(r["env"]["STANDIN_LOG"], logs.path().string()) << x.name;  // the rest is inherited
        EXPECT_EQ(r["stdin"], x.stdinText) << x.name;
    }
    // external starts nothing: seven engines for eight profiles.
    EXPECT_EQ(childPids().size(), 7u);
    ASSERT_TRUE(h.stop());
    EXPECT_TRUE(eventually(noChildren, 5s));
}

// The engine directory holds nothing but libmieru.so, so a lookup of plain "mieru" has to fail
// before the engine can be found.
TEST_F(SupervisorTest, LibSoFallbackWhenTheNamedFileIsMissing) {
    testsupport::TempDir engines("vc-engines");
    fs::create_symlink(kFixtureEngines / "mieru", engines / "libmieru.so");
    const uint16_t port = testsupport::free_port();
    testsupport::write_file(store / "m1.json", R"({"socks5Port":)" + std::to_string(port) + "}");
    Harness h;
    h.start(makeProfile("m1", "mieru", port), store.path(), engines.path());
    EXPECT_TRUE(testsupport::wait_for_port(port));
    auto recs = records(logs.path(), "mieru");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["argv"][0], (engines / "libmieru.so").string());
    ASSERT_TRUE(h.stop());
}

// Five restarts of each of three profiles: an engine that ends with 0, one
// that ends with an error, and one whose program is missing. The lookup is
// redone at every start, so an engine installed mid-run is picked up.
TEST_F(SupervisorTest, RestartsComeThreeSecondsApartWithTheirMessages) {
    // A private directory with two links leaves naive without a program, which is what the "gone"
    // profile needs.
    testsupport::TempDir engines("vc-engines");
    fs::create_symlink(kFixtureEngines / "mieru", engines / "mieru");
    fs::create_symlink(kFixtureEngines / "keelway", engines / "keelway");
    ::setenv("STANDIN_EXIT_mieru", "0", 1);
    ::setenv("STANDIN_EXIT_keelway", "3", 1);
    testsupport::write_file(store / "ok.json", "{}");
    testsupport::write_file(store / "bad.toml", "");
    // The capture has to be in place before the first start, because "gone" can fail at once and
    // its first message counts.
    StderrCapture err(logs / "stderr");
    Harness h;
    h.start(makeProfile("ok", "mieru", 30001), store.path(), engines.path());
    h.start(makeProfile("bad", "keelway", 30002), store.path(), engines.path());
    h.start(makeProfile("gone", "naive", 30003), store.path(), engines.path());
    // Six starts mean five restarts, about 15 seconds in. The limit of 40 seconds equals five gaps
    // of the longest length accepted below. "gone" leaves no start records, so it is judged by its
    // messages alone.
    ASSERT_TRUE(eventually(
        [&] { return records(logs.path(), "mieru").size() >= 6 && records(logs.path(), "keelway").size() >= 6; }, 40s));
    std::string text = err.text();
    ASSERT_TRUE(h.stop());
    for (const char* name : {"mieru", "keelway"}) {
        auto recs = records(logs.path(), name);
        for (size_t i = 1; i < 6; ++i) {
            // The gap runs from start to start and so includes the engine's short run. It can't be
            // less than the pause, while the upper bound leaves room for a busy machine.
            double gap = recs[i]["time"].get<double>() - recs[i - 1]["time"].get<double>();
            EXPECT_GE(gap, 3.0) << name << " start " << i;
            EXPECT_LT(gap, 8.0) << name << " start " << i;
        }
    }
    // The line break in the searched text ties a match to the end of a message. Counts are
    // compared with "at least", since a sixth message may have been written before the text was
    // read.
    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
        return n;
    };
    // The word in brackets tells whether the run failed: false for exit status 0, true for status
    // 3 and also for a program that could not be found.
    EXPECT_GE(count("ok engine exited (false), retrying\n"), 5u) << text;
    EXPECT_GE(count("bad engine exited (true), retrying\n"), 5u) << text;
    EXPECT_GE(count("gone engine exited (true), retrying\n"), 5u) << text;
    EXPECT_EQ(count("ok engine exited (true)"), 0u);
    EXPECT_EQ(count("bad engine exited (false)"), 0u);
    EXPECT_TRUE(eventually(noChildren, 5s));
}

// Two supervisors are cancelled in different states: m1 while its engine runs, k1 while it waits
// between two starts.
TEST_F(SupervisorTest, CancellingKillsTheEngineSilentlyAndDuringThePauseStartsNothing) {
    const uint16_t port = testsupport::free_port();
    testsupport::write_file(store / "m1.json", R"({"socks5Port":)" + std::to_string(port) + "}");
    testsupport::TempDir engines("vc-engines");
    fs::create_symlink(kFixtureEngines / "mieru", engines / "mieru");
    fs::create_symlink(kFixtureEngines / "keelway", engines / "keelway");
    ::setenv("STANDIN_EXIT_keelway", "1", 1);
    testsupport::write_file(store / "k1.toml", "");
    StderrCapture err(logs / "stderr");
    Harness h;
    h.start(makeProfile("m1", "mieru", port), store.path(), engines.path());
    h.start(makeProfile("k1", "keelway", 30010), store.path(), engines.path());
    ASSERT_TRUE(testsupport::wait_for_port(port));
    // The keelway stand-in has ended once and its supervisor sits in the pause.
    ASSERT_TRUE(
        eventually([&] { return err.text().find("k1 engine exited (true), retrying\n") != std::string::npos; }));
    auto recs = records(logs.path(), "mieru");
    // A single record means the engine has not been restarted, so its pid is that of the running
    // process.
    ASSERT_EQ(recs.size(), 1u);
    int pid = recs[0]["pid"].get<int>();
    EXPECT_TRUE(alive(pid));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.stop());
    // Two seconds is less than the three-second pause, so stopping has to interrupt k1's wait;
    // sitting it out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(alive(pid));
    // A killed process keeps its /proc entry until its parent has waited for it, so a missing
    // entry proves more than a delivered signal.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));  // reaped, not a zombie
    EXPECT_TRUE(noChildren());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(records(logs.path(), "keelway").size(), 1u);
    EXPECT_EQ(err.text().find("m1 engine exited"), std::string::npos);
    // Comparing the whole text also rules out a second message from k1 and any other report caused
    // by the cancelling.
    EXPECT_EQ(err.text(), "k1 engine exited (true), retrying\n");
}

// The mux option makes a rewrite necessary before the start. x1 has no document at all, and that
// of x2 is an array.
TEST_F(SupervisorTest, NoEngineWhenTheDocumentCannotBeRewritten) {
    advancedOptions mux;
    ASSERT_EQ(parseAdvanced(R"({"mux":"off"})", mux), "");
    StderrCapture err(logs / "stderr");
    Harness h;
    // Missing document, and a document that is not an object.
    testsupport::write_file(store / "x2.json", "[1]");
    h.start(makeProfile("x1", "vless", 30020), store.path(), kFixtureEngines, "", mux);
    h.start(makeProfile("x2", "vless", 30021), store.path(), kFixtureEngines, "", mux);
    // Both supervisors end by themselves, without a call to stop. This differs from a missing
    // program, which is tried again every three seconds.
    EXPECT_TRUE(eventually([&] { return h.running() == 0; }, 5s));
    EXPECT_TRUE(records(logs.path(), "xray").empty());
    EXPECT_EQ(err.text(), "");
}

// The whole client: after SIGTERM it ends with status 0, its engines are
// gone (killed and reaped, so not even zombies remain) and nothing was
// reported about them.
TEST_F(SupervisorTest, ClientSigtermLeavesNoEngineBehind) {
    auto client = testsupport::built_program("varda-client-loopback");
    if (!fs::exists(client)) GTEST_SKIP() << "varda-client-loopback not built";
    const uint16_t pm = testsupport::free_port(), pw = testsupport::free_port(), pk = testsupport::free_port(),
                   px = testsupport::free_port(), listen = testsupport::free_port();
    testsupport::write_file(store / "m1.json", R"({"socks5Port":)" + std::to_string(pm) + "}");
    testsupport::write_file(store / "w1.toml", "vpn_mode = \"general\"\n[listener.socks]\naddress = \"127.0.0.1:" +
                                                   std::to_string(pw) + "\"\n");
    testsupport::write_file(store / "k1.conf", "[Interface]\n[Peer]\n");
    testsupport::write_file(store / "x1.json", R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(px) +
                                                   R"(,"protocol":"socks"}]})");
    // Builds one manifest entry, for example {"id":"m1","kind":"mieru","port":30001}. Nothing is
    // escaped, so ids and kinds must be plain text.
    auto entry = [](const char* id, const char* kind, uint16_t port) {
        return std::string(R"({"id":")") + id + R"(","kind":")" + kind + R"(","port":)" + std::to_string(port) + "}";
    };
    testsupport::write_file(store / "profiles.json", "{\"profiles\":[" + entry("m1", "mieru", pm) + "," +
                                                         entry("w1", "keelway", pw) + "," + entry("k1", "kovex", pk) +
                                                         "," + entry("x1", "vless", px) + "," +
                                                         entry("e1", "external", 24999) + "]}");
    testsupport::RunOptions opt;
    opt.env["STANDIN_LOG"] = logs.path().string();
    testsupport::Child c({client.string(), "-config", (store / "profiles.json").string(), "-engines",
                          kFixtureEngines.string(), "-listen", "127.0.0.1:" + std::to_string(listen)},
                         opt);
    // A client that failed to start shows up here first, so its error output is added to the
    // message.
    for (uint16_t port : {pm, pw, pk, px}) ASSERT_TRUE(testsupport::wait_for_port(port)) << port << c.err();
    std::vector<int> engines;
    for (const char* name : {"mieru", "keelway", "kvx", "xray"}) {
        auto recs = records(logs.path(), name);
        // Exactly one start per engine makes the recorded pid the one to look for after the client
        // has ended.
        ASSERT_EQ(recs.size(), 1u) << name;
        engines.push_back(recs[0]["pid"].get<int>());
    }
    for (int pid : engines) EXPECT_TRUE(alive(pid));
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(10s), 0) << c.err();
    for (int pid : engines) {
        // The engines are children of the client, not of this process, so the test cannot wait for
        // them itself and watches their /proc entries instead.
        EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 5s)) << pid;
    }
    EXPECT_EQ(c.err().find("engine exited"), std::string::npos) << c.err();
}

}  // namespace
}  // namespace vc
