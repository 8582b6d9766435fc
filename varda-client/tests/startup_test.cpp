// Start-up of `run` in-process, with stand-ins for the data path: the
// monitor records the shared record and cancels the run at once.
#include "run.h"

#include <sys/socket.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;
using vc::profile;

namespace {

// 64 hexadecimal digits, the same form that MacApplicationMode expects of a generated secret.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Seen {
    std::mutex mu;
    std::vector<std::string> profiles;                            // router profiles, in order
    std::vector<std::pair<std::string, std::string>> supervised;  // id, dir
    // Empty when no server was selected, which differs from a map without entries.
    std::optional<std::map<std::string, std::string>> servers;
    std::map<std::string, std::string> appEngines;
    std::string appSecret;
    unsigned ifindex = 0;
    size_t ranges = 0;
    bool fixedDns = false;
    bool yandexRule = false;
    std::string yandexExit;  // id, "" for none
};

// Replaces the engine supervisor and the monitor and keeps the other default services. Both
// lambdas hold a reference to seen, so it must outlive the run. They are also coroutines, whose
// captures live in the lambda object and not in the coroutine frame, so the returned Services must
// stay alive while they run.
vc::Services stubs(Seen& seen) {
    vc::Services s = vc::defaultServices();
    s.supervise = [&seen](vc::RunContext& ctx, profile p, std::string dir, std::string, std::string,
                          vc::advancedOptions) -> asio::awaitable<void> {
        {
            // The inner block releases the lock before the co_await, so that it is not held while
            // the coroutine is suspended.
            std::lock_guard lock(seen.mu);
            seen.supervised.emplace_back(p.ID, dir);
        }
        // Stays until the run is cancelled, as an engine that keeps running would.
        co_await vc::waitCancelled(ctx);
    };
    // Copies the router's state and then cancels the run, which is what lets vc::run return in the
    // tests that start successfully.
    s.monitor = [&seen](vc::router& r, vc::RunContext& ctx, std::string) -> asio::awaitable<void> {
        {
            std::lock_guard lock(seen.mu);
            for (const auto& p : r.profiles) seen.profiles.push_back(p.ID);
            seen.servers = r.servers;
            seen.appEngines = r.appEngines;
            seen.appSecret = r.appSecret;
            seen.ifindex = r.ifindex;
            seen.ranges = r.ranges.size();
            // The resolver pointer may be null, so it is tested before its server is asked for.
            seen.fixedDns = r.resolver && r.resolver->server().has_value();
            seen.yandexRule = r.yandexRule;
            seen.yandexExit = r.yandexExit ? r.yandexExit->ID : "";
        }
        // Comes after the record is complete and the lock released, because cancelling may run
        // callbacks at once.
        ctx.cancel.cancel();
        co_return;
    };
    return s;
}

// entry("a", "external", 23400) gives {"id":"a","kind":"external","port":23400}. Nothing is
// escaped, so ids and kinds must not contain quotes or backslashes; the port is a bare number,
// unlike in the "wrong type" case.
std::string entry(const std::string& id, const std::string& kind, int port) {
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","port":)" + std::to_string(port) + "}";
}

// A temporary profile store. The store is a subdirectory, so that staging directories created
// beside it can be counted in the parent. tmp has to stay declared before dir, which is
// initialised from it. No manifest exists until write or file creates one, and the "no manifest"
// case relies on that.
struct Store {
    testsupport::TempDir tmp{"vc-start"};
    fs::path dir = tmp.path() / "store";
    Store() { fs::create_directory(dir); }
    std::string manifest() const { return (dir / "profiles.json").string(); }
    void write(const std::vector<std::string>& entries) {
        std::string s = R"({"profiles":[)";
        for (size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
        testsupport::write_file(dir / "profiles.json", s + "]}");
    }
    void file(const std::string& name, const std::string& text) { testsupport::write_file(dir / name, text); }
    // Counts the entries beside the store whose name starts with the staging prefix; rfind with
    // position 0 matches only at the start. The tests expect 0 after a run, whether it failed or
    // not.
    size_t stagingDirs() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            n += e.path().filename().string().rfind("protected-engines-", 0) == 0;
        return n;
    }
};

// Arguments that start successfully once a valid manifest exists; each test changes only what it
// is about. Port 0 lets the system choose a free port, so runs do not collide on the listener.
vc::RunArgs args(const Store& s) {
    vc::RunArgs a;
    a.config = s.manifest();
    a.engines = "engines";
    a.listen = "127.0.0.1:0";
    vc::parseAdvanced("{}", a.advanced);
    return a;
}

// A profile document with xhttp over TLS. In the tests below a profile of kind xhttp-tls with this
// document is one that gets staged, with addr as its server.
std::string xhttpDoc(const std::string& addr) {
    return R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":")" + addr +
           R"(","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{}}}]})";
}

// The macOS application mode listens on the fixed port 17689, which the
// program tests may hold for a moment: runs again while that is so.
std::string runMacApps(const vc::RunArgs& a, Seen& seen) {
    std::string err;
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Each attempt gets a new record, so that nothing seen in a failed attempt mixes with the
        // final one.
        Seen fresh;
        err = vc::run(a, stubs(fresh));
        // An error that names either fixed port leads to another attempt. Any other result is
        // final, including the empty string of a successful run.
        if (err.find("17689") == std::string::npos && err.find("17690") == std::string::npos) {
            std::lock_guard lock(fresh.mu);
            // A field added to Seen has to be copied here too, or the Mac tests will read its
            // default value.
            seen.profiles = fresh.profiles;
            seen.supervised = fresh.supervised;
            seen.servers = fresh.servers;
            seen.appEngines = fresh.appEngines;
            seen.appSecret = fresh.appSecret;
            seen.ifindex = fresh.ifindex;
            seen.ranges = fresh.ranges;
            seen.fixedDns = fresh.fixedDns;
            seen.yandexRule = fresh.yandexRule;
            seen.yandexExit = fresh.yandexExit;
            return err;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // After 50 attempts, with about 5 s of pauses in all, the last port error is returned and seen
    // stays untouched.
    return err;
}

}  // namespace

// Every start-up message, in the order of the steps.
TEST(Startup, MessagesInStepOrder) {
    std::vector<std::string> e32, e33;
    // p0 to p31 go into e32 and only p32, on port 24032, into e33. The insert below puts the first
    // 32 in front, so e33 ends up with all 33 in order, one more than the accepted maximum.
    for (int i = 0; i < 33; ++i) (i < 32 ? e32 : e33).push_back(entry("p" + std::to_string(i), "external", 24000 + i));
    e33.insert(e33.begin(), e32.begin(), e32.end());
    const std::string policyOk = R"({"secret":")" + kSecret + R"("})";

    struct Case {
        const char* what;
        std::vector<std::string> entries;  // empty: no manifest file
        // Runs after the manifest has been written, so it can replace files as well as change
        // arguments; null means no change.
        std::function<void(vc::RunArgs&, Store&)> tweak;
        // The expected result of vc::run, empty for a start that succeeds.
        std::string error;
    };
    // Where a case breaks two rules, its message shows which step comes first. A bad listener with
    // no manifest reports the listener, and an unknown kind in the first entry is reported before
    // the bad id in the second, so entries are judged one after another.
    const std::vector<Case> cases = {
        {"listen checked before the manifest is read",
         {},
         [](vc::RunArgs& a, Store&) { a.listen = "localhost:17680"; },
         "listener must use IPv4 loopback"},
        {"listen on another address",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) { a.listen = "0.0.0.0:1080"; },
         "listener must use IPv4 loopback"},
        {"no manifest", {}, nullptr, "profile manifest unavailable"},
        {"not JSON", {}, [](vc::RunArgs&, Store& s) { s.file("profiles.json", "{"); }, "invalid profile manifest"},
        {"no entries",
         {},
         [](vc::RunArgs&, Store& s) { s.file("profiles.json", R"({"profiles":[]})"); },
         "invalid profile manifest"},
        {"33 entries", e33, nullptr, "invalid profile manifest"},
        {"32 entries", e32, nullptr, ""},
        {"wrong type", {R"({"id":"a","kind":"external","port":"23400"})"}, nullptr, "invalid profile manifest"},
        {"port 1023", {entry("a", "external", 1023)}, nullptr, "invalid or duplicate profile"},
        {"port 65536", {entry("a", "external", 65536)}, nullptr, "invalid or duplicate profile"},
        {"ports 1024 and 65535", {entry("a", "external", 1024), entry("b", "external", 65535)}, nullptr, ""},
        {"duplicate port",
         {entry("a", "external", 23400), entry("b", "external", 23400)},
         nullptr,
         "invalid or duplicate profile"},
        {"duplicate id",
         {entry("a", "external", 23400), entry("a", "external", 23401)},
         nullptr,
         "invalid or duplicate profile"},
        {"bad id", {entry("-a", "external", 23400)}, nullptr, "invalid or duplicate profile"},
        {"bad id before unknown kind",
         {entry("a", "foo", 23400), entry("b c", "vless", 23401)},
         nullptr,
         "unsupported engine"},
        {"unknown kind", {entry("a", "Vless", 23400)}, nullptr, "unsupported engine"},
        {"manual profile pattern",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) { a.profile = "a b"; },
         "invalid manual profile"},
        {"selected server disabled",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) {
             // The disabled list is separated by commas. Its "host:" item names the very server
             // selected here, and the unknown item "x" causes no error of its own.
             a.server = "203.0.113.7";
             a.disabledServers = "x,host:203.0.113.7";
         },
         "selected server disabled"},
        {"all servers disabled",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) { a.disabledServers = "profile:a"; },
         "all servers disabled"},
        {"selected profile unavailable",
         {entry("a", "external", 23400), entry("b", "external", 23401)},
         [](vc::RunArgs& a, Store&) {
             // Only a is disabled and b remains, so this is not the "all servers disabled" case;
             // the run fails because the chosen profile is the disabled one.
             a.disabledServers = "profile:a";
             a.profile = "a";
         },
         "selected profile unavailable"},
        {"policy file missing",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store& s) { a.androidPolicy = (s.tmp.path() / "none.json").string(); },
         "protected application policy unavailable"},
        {"policy without protectable profile",
         {entry("a", "external", 23400)},
         [policyOk](vc::RunArgs& a, Store& s) {
             // The policy itself is valid. The run fails because the only profile is external and
             // so cannot be protected.
             testsupport::write_file(s.tmp.path() / "policy.json", policyOk);
             a.androidPolicy = (s.tmp.path() / "policy.json").string();
         },
         "no compatible authenticated VPN routes"},
        {"server upper case",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) { a.server = "Example.com"; },
         "invalid server selection"},
        {"server trailing dot",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) { a.server = "example.com."; },
         "invalid server selection"},
        {"server with profile",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) {
             // Unlike in the two cases above, the name is lower case and has no trailing dot; the
             // error comes from selecting a server and a profile together.
             a.server = "example.com";
             a.profile = "a";
         },
         "invalid server selection"},
        {"listen 17690",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) { a.listen = "127.0.0.1:17690"; },
         "port 17690 is reserved for the pinned application proxy"},
        {"profile on 17690",
         {entry("a", "external", 17690)},
         nullptr,
         "port 17690 is reserved for the pinned application proxy"},
        {"listen on a profile port",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) { a.listen = "127.0.0.1:23400"; },
         "SOCKS port conflicts with a profile"},
        {"http on a profile port",
         {entry("a", "external", 8080)},
         [](vc::RunArgs& a, Store&) { a.advanced.HTTP = 8080; },
         "SOCKS port conflicts with a profile"},
        {"http on the listen port",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) {
             // Here the HTTP port meets the listener and not a profile, yet the message is the
             // same.
             a.advanced.HTTP = 10809;
             a.listen = "127.0.0.1:10809";
         },
         "SOCKS port conflicts with a profile"},
        {"dns with port",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) { a.dns = "192.0.2.53:53"; },
         "invalid system DNS address"},
        {"dns host name",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) { a.dns = "dns.example"; },
         "invalid system DNS address"},
        {"mac apps with a profile on 17689",
         {entry("a", "external", 17689)},
         [](vc::RunArgs& a, Store&) { a.macApps = true; },
         "protected Mac proxy unavailable"},
        {"underlay missing",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) { a.underlay = "nosuch0"; },
         "underlay interface unavailable"},
        {"mac tun without status",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store&) { a.macTun = true; },
         "invalid Mac tunnel session"},
        {"mac tun with a short token",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store& s) {
             a.macTun = true;
             // Status has to be set, because a missing status is reported first, with the other
             // message. The token is one character short of the 36 that the successful tunnel
             // tests use.
             a.status = (s.tmp.path() / "status").string();
             a.tunSession = std::string(35, 'x');
         },
         "missing tunnel session"},
        {"mac tun without token",
         {entry("a", "external", 23400)},
         [](vc::RunArgs& a, Store& s) {
             a.macTun = true;
             a.status = (s.tmp.path() / "status").string();
         },
         "missing tunnel session"},
    };
    for (const auto& c : cases) {
        // A new store for every case keeps files written by one tweak from reaching the next case.
        Store s;
        if (!c.entries.empty()) s.write(c.entries);
        vc::RunArgs a = args(s);
        if (c.tweak) c.tweak(a, s);
        Seen seen;
        EXPECT_EQ(vc::run(a, stubs(seen)), c.error) << c.what;
        // Holds for failed and successful starts alike: no staging directory may be left behind.
        EXPECT_EQ(s.stagingDirs(), 0u) << c.what;
    }
}

TEST(Startup, PolicyThenMacModeMessages) {
    Store s;
    // A profile that can be protected, so the policy step succeeds and the run gets as far as the
    // Mac checks. Without it both runs would stop at the "no compatible authenticated VPN routes"
    // message.
    s.write({entry("own-1", "xhttp-tls", 23400)});
    s.file("own-1.json", xhttpDoc("203.0.113.7"));
    testsupport::write_file(s.tmp.path() / "policy.json", R"({"secret":")" + kSecret + R"("})");
    {
        vc::RunArgs a = args(s);
        a.androidPolicy = (s.tmp.path() / "policy.json").string();
        a.macApps = true;
        Seen seen;
        EXPECT_EQ(vc::run(a, stubs(seen)), "protected Mac proxy unavailable");
    }
    {
        vc::RunArgs a = args(s);
        a.androidPolicy = (s.tmp.path() / "policy.json").string();
        a.macTun = true;
        // Status and a 36-character token are both given, so the remaining reason for the refusal
        // is the policy combined with the tunnel.
        a.status = (s.tmp.path() / "status").string();
        a.tunSession = std::string(36, 't');
        Seen seen;
        EXPECT_EQ(vc::run(a, stubs(seen)), "invalid Mac tunnel session");
    }
    EXPECT_EQ(s.stagingDirs(), 0u);
}

TEST(Startup, ListenerInUseGivesTheSystemError) {
    Store s;
    s.write({entry("a", "external", 23400)});
    // Occupies a port for the whole run. The zeroed address asks the system for any free port, and
    // getsockname then tells which one it was.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    vc::RunArgs a = args(s);
    a.listen = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    Seen seen;
    std::string err = vc::run(a, stubs(seen));
    // Closed only after the run; an earlier close would free the port and let the listener start.
    close(fd);
    // Only the beginning is compared, because the text after "bind: " comes from the system.
    EXPECT_EQ(err.rfind("listen tcp " + a.listen + ": bind: ", 0), 0u) << err;
}

TEST(Startup, ServerFilterAndOrder) {
    Store s;
    // Profiles a, c and b share one server, x has another, and the external e has no document and
    // therefore no known server.
    s.write({entry("a", "vless", 23400), entry("c", "vless", 23401), entry("x", "vless", 23402),
             entry("b", "vless", 23403), entry("e", "external", 23404)});
    for (const char* id : {"a", "c", "b"})
        s.file(std::string(id) + ".json", R"({"outbounds":[{"settings":{"vnext":[{"address":"198.51.100.5"}]}}]})");
    s.file("x.json", R"({"outbounds":[{"settings":{"vnext":[{"address":"198.51.100.6"}]}}]})");
    {
        vc::RunArgs a = args(s);
        a.server = "198.51.100.5";
        a.order = "b,a";
        Seen seen;
        ASSERT_EQ(vc::run(a, stubs(seen)), "");
        // Profiles named in the order come first, in that order. The unnamed c follows, and x and
        // e are filtered out by the server.
        EXPECT_EQ(seen.profiles, (std::vector<std::string>{"b", "a", "c"}));
        ASSERT_TRUE(seen.servers.has_value());
        // The server map covers the whole manifest, including the profiles that the filter
        // removed; an unknown server is an empty string.
        EXPECT_EQ(seen.servers->at("x"), "198.51.100.6");
        EXPECT_EQ(seen.servers->at("e"), "");
        EXPECT_EQ(seen.supervised.size(), 3u);
        EXPECT_FALSE(seen.fixedDns);
        EXPECT_GT(seen.ranges, 0u);
    }
    {
        // A repeated id keeps its last position; items are compared exactly.
        vc::RunArgs a = args(s);
        a.server = "198.51.100.5";
        // The items are "c", " b", "a" and "c". The blank keeps " b" from matching b, and the
        // first c gives way to the last, so a and c lead and the unnamed b follows.
        a.order = "c, b,a,c";
        Seen seen;
        ASSERT_EQ(vc::run(a, stubs(seen)), "");
        EXPECT_EQ(seen.profiles, (std::vector<std::string>{"a", "c", "b"}));
    }
    {
        vc::RunArgs a = args(s);
        a.order = "b,a";  // no effect without -server
        // A bare address is accepted here, while the message cases refuse one with a port and a
        // host name.
        a.dns = "::1";
        Seen seen;
        ASSERT_EQ(vc::run(a, stubs(seen)), "");
        EXPECT_EQ(seen.profiles, (std::vector<std::string>{"a", "c", "x", "b", "e"}));
        EXPECT_FALSE(seen.servers.has_value());
        EXPECT_TRUE(seen.fixedDns);
        // External profiles start no engine.
        EXPECT_EQ(seen.supervised.size(), 4u);
    }
    {
        vc::RunArgs a = args(s);
        a.server = "203.0.113.99";  // no profile uses it: no profiles, no engines
        Seen seen;
        ASSERT_EQ(vc::run(a, stubs(seen)), "");
        EXPECT_TRUE(seen.profiles.empty());
        EXPECT_TRUE(seen.supervised.empty());
    }
}

TEST(Startup, PolicyModeRunsStagedProfilesFromTheStagingDirectory) {
    Store s;
    // Only own-1 has a document. The other two cannot be staged and so are missing from the
    // router's profiles below.
    s.write({entry("own-1", "xhttp-tls", 23400), entry("own-2", "vless", 23401), entry("n", "naive", 23402)});
    s.file("own-1.json", xhttpDoc("203.0.113.7"));
    testsupport::write_file(s.tmp.path() / "policy.json", R"({"secret":")" + kSecret + R"(","apps":{"501":"any"}})");
    vc::RunArgs a = args(s);
    a.androidPolicy = (s.tmp.path() / "policy.json").string();
    // The loopback interface exists on any Linux system, so the name resolves to an index other
    // than 0.
    a.underlay = "lo";
    Seen seen;
    ASSERT_EQ(vc::run(a, stubs(seen)), "");
    EXPECT_EQ(seen.profiles, (std::vector<std::string>{"own-1"}));
    ASSERT_EQ(seen.supervised.size(), 1u);
    // The engine gets the staging directory and not the store as its working place; the final
    // check shows that this directory is gone after the run.
    EXPECT_EQ(fs::path(seen.supervised[0].second).filename().string().rfind("protected-engines-", 0), 0u);
    EXPECT_EQ(seen.servers->at("own-1"), "203.0.113.7");
    EXPECT_NE(seen.ifindex, 0u);
    EXPECT_EQ(s.stagingDirs(), 0u);  // removed when the run ended
}

// The Yandex rule needs -chrome-yandex, -mac-apps, -mac-tun and -server equal
// to the pinned server (127.0.0.10 in the test build). Its exit candidate, a
// mieru profile on the exit server (127.0.0.20), becomes the exit and gets an
// engine only when it was staged, which a loopback server never is.
TEST(Startup, YandexRuleAndExitCandidate) {
    // pin sits on the pinned server and m1 on the exit server, so the three cases differ only in
    // the flag and the selected server.
    Store s;
    s.write({entry("pin", "vless", 23400), entry("m1", "mieru", 23402)});
    s.file("pin.json", R"({"outbounds":[{"settings":{"vnext":[{"address":"127.0.0.10"}]}}]})");
    const std::string mieru =
        R"({"activeProfile":"a","profiles":[{"profileName":"a","user":{"name":"n","password":"p"},"servers":[{"ipAddress":"127.0.0.20","portBindings":[{"port":100,"protocol":"TCP"}]}]}]})";
    s.file("m1.json", mieru);
    struct Case {
        bool chromeYandex;
        std::string server;
        bool rule;
    };
    // The first case meets every condition of the rule, the second lacks the flag and the third
    // selects another server.
    for (const Case& c :
         {Case{true, "127.0.0.10", true}, Case{false, "127.0.0.10", false}, Case{true, "203.0.113.99", false}}) {
        SCOPED_TRACE(c.server + (c.chromeYandex ? " with" : " without") + " -chrome-yandex");
        vc::RunArgs a = args(s);
        a.macApps = true;
        a.macTun = true;
        a.chromeYandex = c.chromeYandex;
        a.server = c.server;
        a.status = (s.tmp.path() / "status").string();
        a.tunSession = std::string(36, 't');
        Seen seen;
        ASSERT_EQ(runMacApps(a, seen), "");
        EXPECT_EQ(seen.yandexRule, c.rule);
        // Empty in all three cases, even when the rule is on, because the candidate on the
        // loopback server is not staged.
        EXPECT_EQ(seen.yandexExit, "");
        // Only the profiles of the -server run engines; an unstaged candidate gets none.
        std::vector<std::string> ids;
        for (const auto& [id, dir] : seen.supervised) ids.push_back(id);
        EXPECT_EQ(ids, c.server == "127.0.0.10" ? std::vector<std::string>{"pin"} : std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(a.status + ".tun"));
    }
    EXPECT_EQ(s.stagingDirs(), 0u);
}

// The macOS application mode opens 127.0.0.1:17689, a fixed port: all of its
// cases run in this one test.
TEST(Startup, MacApplicationMode) {
    Store s;
    // own-1 and m have documents and can be staged; own-2 has none and stays an ordinary profile.
    s.write({entry("own-1", "xhttp-tls", 23400), entry("own-2", "vless", 23401), entry("m", "mieru", 23402)});
    s.file("own-1.json", xhttpDoc("203.0.113.7"));
    s.file(
        "m.json",
        R"({"activeProfile":"a","profiles":[{"profileName":"a","user":{"name":"n","password":"p"},"servers":[{"ipAddress":"198.51.100.4","portBindings":[{"port":100,"protocol":"TCP"}]}]}]})");
    {
        vc::RunArgs a = args(s);
        a.macApps = true;
        Seen seen;
        ASSERT_EQ(runMacApps(a, seen), "");
        // The secret is generated by the run, so only its form is checked: 64 lower-case
        // hexadecimal digits.
        EXPECT_EQ(seen.appSecret.size(), 64u);
        EXPECT_EQ(seen.appSecret.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Holds just the staged profiles, own-1 and m, each with the address of its server.
        EXPECT_EQ(seen.appEngines.size(), 2u);
        EXPECT_EQ(seen.appEngines.at("m"), "198.51.100.4");
        // Staged profiles run from the staging directory, the others from the store.
        std::map<std::string, std::string> dirs(seen.supervised.begin(), seen.supervised.end());
        EXPECT_EQ(dirs.at("own-2"), s.dir.string());
        EXPECT_EQ(fs::path(dirs.at("m")).filename().string().rfind("protected-engines-", 0), 0u);
        EXPECT_EQ(s.stagingDirs(), 0u);
    }
    {
        // Nothing protectable is accepted in this mode.
        Store t;
        t.write({entry("own-2", "vless", 23401)});
        vc::RunArgs a = args(t);
        a.macApps = true;
        Seen seen;
        // In policy mode the same store would end the start with an error; here the run goes on
        // with no application engines.
        ASSERT_EQ(runMacApps(a, seen), "");
        EXPECT_TRUE(seen.appEngines.empty());
        EXPECT_EQ(t.stagingDirs(), 0u);
    }
    {
        // A start-up failure after the staging removes it again.
        vc::RunArgs a = args(s);
        a.macApps = true;
        // The interface name is valid as an argument but does not exist, so the run fails only at
        // the later step that looks it up.
        a.underlay = "nosuch0";
        Seen seen;
        EXPECT_EQ(runMacApps(a, seen), "underlay interface unavailable");
        EXPECT_EQ(s.stagingDirs(), 0u);
    }
}
