// kvx-lab-proxy: runs one Kovex profile in a userspace tunnel and serves a local HTTP CONNECT proxy
// through it. Exit status 2 for flag errors, 1 for every fatal start failure.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "kovex/cmd/kvx-lab-proxy/labbind.h"
#include "kovex/cmd/kvx-lab-proxy/profile.h"
#include "kovex/cmd/kvx-lab-proxy/proxy.h"
#include "kovex/device/device.h"
#include "kovex/device/uapi.h"
#include "kovex/tun/netstack/netstack.h"

namespace {

using kovex::labproxy::LabBind;

// Lets the signal handler reach the bind. It stays null until the device is up.
std::atomic<LabBind*> g_bind{nullptr};

void logLine(const std::string& msg) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %s\n", ts, msg.c_str());
    std::fflush(stderr);
}

// Ends with _exit, so no destructors or exit handlers run while other threads may still be
// working. Stdout needs the explicit flush because _exit skips it.
[[noreturn]] void fatal(const std::string& msg) {
    logLine(msg);
    std::fflush(stdout);
    _exit(1);
}

// The value starts out equal to def, so a flag that is not given keeps its default.
struct Flag {
    const char* name;
    const char* help;
    const char* def;
    std::string value;
};

void usage(const std::vector<Flag>& flags) {
    std::fprintf(stderr, "Usage of kvx-lab-proxy:\n");
    for (const auto& f : flags) {
        std::fprintf(stderr, "  -%s string\n    \t%s", f.name, f.help);
        if (*f.def) std::fprintf(stderr, " (default \"%s\")", f.def);
        std::fprintf(stderr, "\n");
    }
}

// Single- or double-dash flags, "-name value" or "-name=value"; parsing stops at the first non-flag or "--".
void parseFlags(int argc, char** argv, std::vector<Flag>& flags) {
    auto fail = [&](const std::string& msg) {
        std::fprintf(stderr, "%s\n", msg.c_str());
        usage(flags);
        std::exit(2);
    };
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // A lone "-" is too short to be a flag and ends parsing like any other plain word.
        if (a.size() < 2 || a[0] != '-') break;
        if (a == "--") break;
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') fail("bad flag syntax: " + a);
        std::optional<std::string> value;
        // Splits at the first "=", so "-config=a=b" gives "a=b". With "-config=" the value is
        // empty but present, and the next argument is not consumed.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "h" || name == "help") {
            usage(flags);
            std::exit(0);
        }
        Flag* f = nullptr;
        for (auto& x : flags)
            if (name == x.name) f = &x;
        if (!f) fail("flag provided but not defined: -" + name);
        if (!value) {
            if (i + 1 >= argc) fail("flag needs an argument: -" + name);
            // The next argument is taken as it is, even if it starts with a dash. A repeated flag
            // overwrites the earlier value.
            value = argv[++i];
        }
        f->value = *value;
    }
}

void onSignal(int sig) {
    // Only atomics are touched, as a signal handler may interrupt any code. SIGUSR1 switches
    // offline on, SIGUSR2 switches it off.
    if (LabBind* b = g_bind.load()) b->SetOffline(sig == SIGUSR1);
}

}  // namespace

int main(int argc, char** argv) {
    // Pause and resume take effect only once the watcher is installed; until then they are ignored.
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    // Writing to a connection the peer has closed then returns an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    std::vector<Flag> flags = {{"config", "Kovex profile", "", ""},
                               {"listen", "local HTTP CONNECT", "127.0.0.1:20480", "127.0.0.1:20480"},
                               {"underlay", "optionally bind only outer UDP to interface", "", ""}};
    parseFlags(argc, argv, flags);
    const std::string& configPath = flags[0].value;
    const std::string& listen = flags[1].value;
    const std::string& underlay = flags[2].value;

    std::string host, port, err;
    // The host is compared as text, so "localhost" is refused as well.
    if (!kovex::netstack::SplitHostPort(listen, host, port, err) || host != "127.0.0.1")
        fatal("local listen address must use 127.0.0.1");

    kovex::labproxy::Profile profile;
    // Unlike SplitHostPort, which returns true on success, this call and the start-up calls below
    // yield a true value on failure.
    if (kovex::labproxy::ReadProfile(configPath, profile)) fatal("could not parse test profile");

    std::shared_ptr<kovex::netstack::NetTun> net;
    if (kovex::netstack::CreateNetTUN(profile.addresses, profile.dns, profile.mtu, net))
        fatal("could not start userspace networking");

    auto bind = std::make_shared<LabBind>(std::make_shared<kovex::conn::StdNetBind>());
    if (!underlay.empty()) {
        unsigned idx = if_nametoindex(underlay.c_str());
        // Index 0 must not reach LabBind, which would read it as "no pin" and run without the
        // requested interface.
        if (idx == 0) fatal("underlay interface missing");
        // LabBind reads the index only in Open, so it is set before the device can open the bind.
        bind->SetIndex(static_cast<int>(idx));
    }

    auto device = std::make_unique<kovex::device::Device>(
        bind, kovex::device::NewLogger(kovex::device::LogLevelError, "kvx: "), kovex::device::SystemNow, -1, net);
    std::istringstream config(profile.config);
    // The configuration goes in first, and Up is skipped if it is rejected.
    if (kovex::device::IpcSetOperation(*device, config) || device->Up()) {
        std::fflush(stdout);
        fatal("could not start Kovex");
    }

    // Stored before the handlers are installed, so a signal they handle finds the bind. The
    // pointer stays valid because main holds a reference and never returns.
    g_bind.store(bind.get());
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Interrupted system calls are restarted where possible, so pausing does not surface as I/O
    // errors.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);

    int lfd = -1;
    {
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        // Trailing characters, as in "80x", and values above 65535 are refused. Port 0 is accepted
        // and lets the kernel choose a free port.
        if (port.empty() || *end != '\0' || p < 0 || p > 65535) fatal("local listener unavailable");
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Allows a quick restart while old connections on the port are still in TIME_WAIT.
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(p));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(lfd, 4096) != 0)
            fatal("local listener unavailable");
    }
    sockaddr_in actual{};
    socklen_t alen = sizeof actual;
    // Reads back the real port, which differs from the requested one when that was 0.
    getsockname(lfd, reinterpret_cast<sockaddr*>(&actual), &alen);
    // Logged after listen has succeeded, so a client that waits for this line can connect at once.
    logLine("ready=127.0.0.1:" + std::to_string(ntohs(actual.sin_port)));

    // Captures net by value, so the dialer holds its own reference to the tunnel network.
    auto dial = [net](const kovex::netstack::Ctx& ctx, const std::string& network, const std::string& address,
                      std::unique_ptr<kovex::netstack::Conn>& out) {
        return net->DialContext(ctx, network, address, out);
    };
    // The device is never closed: the process runs until it is killed or the server fails.
    fatal(kovex::labproxy::Serve(lfd, dial));
}
