#include "run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <common/encoding.h>
#include <common/fs.h>
#include <common/ip.h>

#include "address_list.h"
#include "catalog.h"
#include "engines.h"
#include "net_bind.h"
#include "policy.h"
#include "protected.h"
#include "ru_ip.h"
#include "settings.h"

namespace vc {
namespace {

using asio::ip::tcp;

std::vector<std::string> splitComma(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t c = s.find(',', start);
        out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
    }
    return out;
}

// Clean-ups run in reverse order of registration when `run` ends, however it ends.
class Cleanups {
public:
    void add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
    void runAll() {
        while (!fns_.empty()) {
            auto fn = std::move(fns_.back());
            fns_.pop_back();
            fn();
        }
    }
    ~Cleanups() { runAll(); }

private:
    std::vector<std::function<void()>> fns_;
};

// Accept failures that come and go under load; the loop backs off and goes on.
bool transientAcceptError(const std::error_code& ec) {
    if (ec.category() != asio::system_category() && ec.category() != std::system_category()) return false;
    switch (ec.value()) {
        case EINTR:
        case ECONNABORTED:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

// Descriptors the listeners should have room for: a relayed session holds two sockets, and
// pipes while data flows, so this carries a few thousand sessions at once.
constexpr rlim_t kWantedDescriptors = 8192;

// The usual soft limit of 1,024 descriptors ends a burst of sessions with refused dials and
// accepts: the soft limit goes up to the hard one (engines inherit it, and carry the same
// sessions). Returns a note for the log when the limit stays below what the listeners want.
std::string raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return "";
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised{lim.rlim_max, lim.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    if (lim.rlim_cur >= kWantedDescriptors) return "";
    return "open file limit " + std::to_string(lim.rlim_cur) + " is below the " + std::to_string(kWantedDescriptors) +
           " descriptors the listeners may need; connections beyond it fail";
}

std::string listenError(const std::string& addr, const std::string& stage, const std::error_code& ec) {
    return "listen tcp " + addr + ": " + stage + ": " + ec.message();
}

// Opens a TCP listener over IPv4 on host:port.
std::string openListener(tcp::acceptor& acc, const std::string& addr) {
    std::string host, port;
    if (!common::splitHostPort(addr, host, port)) return "listen tcp " + addr + ": missing port in address";
    unsigned p = 0;
    if (!port.empty()) {
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        if (ec != std::errc() || ptr != port.data() + port.size()) return "listen tcp " + addr + ": unknown port";
        if (p > 65535) return "listen tcp " + addr + ": invalid port";
    }
    auto ip = common::IpAddress::parse(host);
    if (!ip || !ip->unmap().is4()) return "listen tcp " + addr + ": address is not IPv4";
    std::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4(ip->unmap().v4HostOrder()), static_cast<unsigned short>(p));
    acc.open(tcp::v4(), ec);
    if (ec) return listenError(addr, "socket", ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) {
        acc.close();
        return listenError(addr, "bind", ec);
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acc.close();
        return listenError(addr, "listen", ec);
    }
    return "";
}

// Runs fn on the strand and waits for it.
void onStrand(asio::strand<asio::io_context::executor_type>& strand, std::function<void()> fn) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(strand, [&] {
        fn();
        done.set_value();
    });
    fut.wait();
}

// One listener with the strand that serialises its accept loop and its close.
struct Listener {
    explicit Listener(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    void close() {
        onStrand(strand, [this] {
            std::error_code ec;
            acceptor.close(ec);
        });
    }
};

// Accepts until the listener fails. Transient failures are retried after a
// short back-off; cancellation ends the loop without error.
asio::awaitable<std::string> acceptLoop(RunContext& ctx, Listener& l, std::function<void(tcp::socket)> onConnection) {
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto [ec, sock] = co_await l.acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (!ec) {
            backoff = std::chrono::milliseconds{0};
            onConnection(std::move(sock));
            continue;
        }
        if (ctx.cancel.cancelled()) co_return "";
        if (!transientAcceptError(ec) || !l.acceptor.is_open()) co_return ec.message();
        backoff = backoff.count() == 0 ? std::chrono::milliseconds{5}
                                       : std::min(backoff * 2, std::chrono::milliseconds{1000});
        bool more = co_await waitFor(ctx, backoff);
        if (!more) co_return "";
    }
}

class SignalBlock {
public:
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        blocked_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
    }
    ~SignalBlock() { release(); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;
    void release() {
        if (blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        blocked_ = false;
    }

private:
    sigset_t old_{};
    bool blocked_ = false;
};

void spawnDetached(asio::io_context& io, asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr) {});
}

// The tasks below take everything as parameters: a coroutine frame keeps its
// parameters, while captures of a temporary lambda would dangle.
asio::awaitable<std::string> socksLoop(const Services* svc, router* r, RunContext* ctx, Listener* l) {
    const std::function<void(tcp::socket)> onConnection = [svc, r, ctx](tcp::socket s) {
        spawnDetached(ctx->io, svc->acceptSession(*r, *ctx, std::move(s), false, ""));
    };
    std::string err = co_await acceptLoop(*ctx, *l, onConnection);
    co_return err;
}

asio::awaitable<void> bridgeLoop(const Services* svc, router* r, RunContext* ctx, Listener* l, std::string token) {
    const std::function<void(tcp::socket)> onConnection = [svc, r, ctx, token](tcp::socket s) {
        spawnDetached(ctx->io, svc->acceptSession(*r, *ctx, std::move(s), false, token));
    };
    co_await acceptLoop(*ctx, *l, onConnection);
}

asio::awaitable<void> closer(RunContext* ctx, Listener* l) {
    co_await waitCancelled(*ctx);
    std::error_code ec;
    l->acceptor.close(ec);
}

// Ends the signal handling once the run is cancelled by the standard-input
// watcher (a signal alone only cancels).
asio::awaitable<void> signalStopper(RunContext* ctx, std::shared_ptr<std::atomic<bool>> byWatcher,
                                    std::function<void()> stop) {
    co_await waitCancelled(*ctx);
    if (byWatcher->load()) stop();
}

}  // namespace

std::string run(const RunArgs& a, const Services& svc) {
    // SIGINT and SIGTERM are held back until their handling is installed
    // (step 14), so that a signal in between cannot end the process with a
    // staging directory (and the secret in it) left behind. Declared first:
    // on an early return the mask is restored after every clean-up, and a
    // held-back signal then takes its ordinary effect.
    SignalBlock blockSignals;
    Cleanups cleanups;

    // 1. Listen address.
    std::string listen = a.listen;
    if (listen.rfind("127.0.0.1:", 0) != 0) return "listener must use IPv4 loopback";

    // 2-3. Manifest.
    std::string manifestText;
    try {
        manifestText = common::readFile(a.config);
    } catch (const std::exception&) {
        return "profile manifest unavailable";
    }
    bundle b;
    if (!decodeBundle(manifestText, b).empty() || b.Profiles.empty() || b.Profiles.size() > 32)
        return "invalid profile manifest";

    // 4. Entries.
    std::vector<int64_t> profilePorts;
    {
        std::vector<std::string> ids;
        for (const auto& p : b.Profiles) {
            bool bad = !common::validProfileId(p.ID) || p.Port < 1024 || p.Port > 65535 ||
                       std::find(profilePorts.begin(), profilePorts.end(), p.Port) != profilePorts.end();
            if (bad || std::find(ids.begin(), ids.end(), p.ID) != ids.end()) return "invalid or duplicate profile";
            if (!command(p, "").supported) return "unsupported engine";
            ids.push_back(p.ID);
            profilePorts.push_back(p.Port);
        }
    }
    auto isProfilePort = [&](int64_t port) {
        return std::find(profilePorts.begin(), profilePorts.end(), port) != profilePorts.end();
    };

    // 5. Manual profile.
    if (!a.profile.empty() && !common::validProfileId(a.profile)) return "invalid manual profile";

    // 6. Store directory.
    std::string storeDir = dirOf(a.config);
    std::vector<profile> profiles = b.Profiles;

    // 7. Yandex rule and its exit candidate.
    const bool yandexRule = a.chromeYandex && a.macApps && a.macTun && a.server == settings::pinnedServer;
    std::optional<profile> yandexCandidate;
    if (yandexRule) {
        for (const auto& p : profiles) {
            if (!p.Hidden && p.Kind == "mieru" && profileHost(storeDir, p) == settings::yandexExitServer) {
                yandexCandidate = p;
                break;
            }
        }
    }

    // 8. Disabled servers.
    if (!a.disabledServers.empty()) {
        auto items = splitComma(a.disabledServers);
        if (!a.server.empty() && std::find(items.begin(), items.end(), "host:" + a.server) != items.end())
            return "selected server disabled";
        profiles = enabledProfiles(storeDir, profiles, items);
        if (profiles.empty()) return "all servers disabled";
        if (!a.profile.empty() &&
            std::none_of(profiles.begin(), profiles.end(), [&](const profile& p) { return p.ID == a.profile; }))
            return "selected profile unavailable";
    }

    // 9. Protected-application policy.
    std::shared_ptr<androidPolicy> policy;
    std::optional<std::map<std::string, std::string>> servers;
    if (!a.androidPolicy.empty()) {
        auto pol = std::make_shared<androidPolicy>();
        if (auto err = readAndroidPolicy(a.androidPolicy, *pol); !err.empty()) return err;
        Staging st;
        if (auto err = prepareProtectedProfiles(storeDir, profiles, pol->Secret, st); !err.empty()) return err;
        cleanups.add([dir = st.dir] { removeStaging(dir); });
        storeDir = st.dir;
        profiles = st.profiles;
        servers = st.hosts;
        policy = std::move(pol);
    }

    // 10. Server restriction and order.
    if (!a.server.empty()) {
        if (a.server != catalogHost(a.server) || !a.profile.empty()) return "invalid server selection";
        if (!policy) {
            std::map<std::string, std::string> hosts;
            std::vector<profile> kept;
            for (const auto& p : profiles) {
                std::string h = profileHost(storeDir, p);
                hosts[p.ID] = h;
                if (h == a.server) kept.push_back(p);
            }
            servers = std::move(hosts);
            profiles = std::move(kept);
        }
        std::map<std::string, size_t> rank;
        auto order = splitComma(a.order);
        for (size_t k = 0; k < order.size(); ++k) rank[order[k]] = k + 1;
        std::stable_sort(profiles.begin(), profiles.end(), [&](const profile& x, const profile& y) {
            auto rx = rank.find(x.ID), ry = rank.find(y.ID);
            if (rx == rank.end()) return false;
            if (ry == rank.end()) return true;
            return rx->second < ry->second;
        });
    }

    // 11. Listen port.
    int64_t listenPort = 0;
    {
        std::string port = listen.substr(std::strlen("127.0.0.1:"));
        unsigned long v = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        if (ec == std::errc() && ptr == port.data() + port.size() && !port.empty() && v <= 65535)
            listenPort = static_cast<int64_t>(v);
    }

    // 12. Ports.
    const int64_t httpPort = a.advanced.HTTP;
    if (isProfilePort(17690) || listenPort == 17690 || httpPort == 17690)
        return "port 17690 is reserved for the pinned application proxy";
    if (isProfilePort(listenPort)) return "SOCKS port conflicts with a profile";
    if (httpPort != 0 && (httpPort == listenPort || isProfilePort(httpPort)))
        return "SOCKS port conflicts with a profile";

    // 13. SOCKS listener. The event loop starts here; its threads run until
    // every clean-up is done. Descriptors first, for every listener and engine.
    const std::string descriptorNote = raiseDescriptorLimit();
    router r;
    asio::io_context io;
    auto cancellation = std::make_shared<Cancellation>();
    RunContext ctx{io, *cancellation};
    std::vector<std::thread> pool;
    auto work = asio::make_work_guard(io);
    Listener socks(io);
    std::optional<Listener> appProxy, pinnedProxy, bridge;
    std::string appStagingDir;
    std::mutex supMu;
    std::condition_variable supCv;
    int supervisors = 0;
    std::promise<std::string> result;
    auto resultFuture = result.get_future();
    // Everything the tasks use is declared above this guard, which stops the
    // loop and joins its threads before any of it is destroyed.
    // The run is cancelled first (on every way out), so that no wait of a
    // task stays subscribed to the cancellation past the loop's end.
    struct PoolStop {
        asio::io_context& io;
        std::vector<std::thread>& pool;
        Cancellation& cancel;
        ~PoolStop() {
            cancel.cancel();
            io.stop();
            for (auto& t : pool) t.join();
        }
    } poolStop{io, pool, *cancellation};
    // Declared after the pool guard, so that its clean-ups run (on an early
    // return too) while the loop still runs.
    Cleanups late;

    if (auto err = openListener(socks.acceptor, listen); !err.empty()) return err;
    late.add([&socks] { socks.close(); });

    // 14. Signals cancel the run from here on.
    auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
    auto stopSignals = [signals, &io] {
        std::promise<void> done;
        auto fut = done.get_future();
        asio::post(io, [&] {
            std::error_code ec;
            signals->clear(ec);  // restores the default handling
            signals->cancel(ec);
            done.set_value();
        });
        fut.wait();
    };
    signals->async_wait([cancellation](const std::error_code& ec, int) {
        if (!ec) cancellation->cancel();
    });
    // Handling is in place: a signal held back during the first steps is
    // delivered now and cancels the run. The loop's threads start after this,
    // with the signals unblocked, so that engines started from them inherit
    // an ordinary signal mask.
    blockSignals.release();
    unsigned nthreads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < nthreads; ++i) pool.emplace_back([&io] { io.run(); });
    auto signalsStopped = std::make_shared<std::atomic<bool>>(false);
    late.add([stopSignals, signalsStopped] {
        if (!signalsStopped->exchange(true)) stopSignals();
    });

    // 15. Resolver.
    std::shared_ptr<Resolver> resolver = systemResolver();
    if (!a.dns.empty()) {
        auto addr = common::IpAddress::parse(a.dns);
        if (!addr) return "invalid system DNS address";
        resolver = fixedServerResolver(*addr);
    }

    // 16. The shared record.
    r.advanced = a.advanced;
    r.vpnOnly = a.vpnOnly;
    r.profiles = profiles;
    r.resolver = resolver;
    r.policy = policy;
    r.servers = servers;
    r.manual = a.profile;
    r.server = a.server;

    // 17. macOS application mode.
    if (a.macApps) {
        if (policy || isProfilePort(17689)) return "protected Mac proxy unavailable";
        std::string secret;
        try {
            secret = common::randomHex(32);
        } catch (const std::exception& e) {
            return e.what();
        }
        r.appSecret = secret;
        std::vector<profile> toStage = profiles;
        if (yandexCandidate) toStage.push_back(*yandexCandidate);
        Staging st;
        std::string err = stageProtectedRoutes(storeDir, toStage, secret, true, st);
        if (!err.empty() && err != kNoProtectedRoutes) return err;
        if (err.empty()) {
            appStagingDir = st.dir;
            late.add([dir = st.dir] { removeStaging(dir); });
            r.appEngines = st.hosts;
        }
        r.yandexRule = yandexRule;
        if (yandexCandidate) {
            auto it = r.appEngines.find(yandexCandidate->ID);
            if (it != r.appEngines.end() && it->second == settings::yandexExitServer) r.yandexExit = yandexCandidate;
        }
        appProxy.emplace(io);
        if (auto e = openListener(appProxy->acceptor, "127.0.0.1:17689"); !e.empty()) return e;
        late.add([&appProxy] { appProxy->close(); });
        if (a.macTun && a.server == settings::pinnedServer) {
            pinnedProxy.emplace(io);
            if (auto e = openListener(pinnedProxy->acceptor, "127.0.0.1:17690"); !e.empty()) return e;
            late.add([&pinnedProxy] { pinnedProxy->close(); });
        }
    }

    // 18. Standard-input watcher. It is detached: a read blocked on a
    // terminal or pipe cannot be interrupted, and it ends with the process.
    if (a.macApps || a.macTun) {
        auto byWatcher = std::make_shared<std::atomic<bool>>(false);
        spawnDetached(io, signalStopper(&ctx, byWatcher, [signals] {
                          std::error_code ec;
                          signals->clear(ec);  // restores the default handling
                      }));
        // Only the cancellation (shared) is touched from this thread, so it
        // may outlive the run without harm.
        std::thread([cancellation, byWatcher] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(0, buf, sizeof buf);
                if (n > 0) continue;
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            byWatcher->store(true);
            cancellation->cancel();
        }).detach();
    }

    // 19. Underlay.
    if (!a.underlay.empty()) {
        unsigned idx = interfaceIndex(a.underlay);
        if (idx == 0) return "underlay interface unavailable";
        r.ifindex = idx;
    }

    // 20. Address list.
    r.ranges = parseAddressList(embeddedAddressList());
    if (r.ranges.empty()) return "RU address rules unavailable";
    r.ruSet = std::make_shared<const RuAddressSet>(r.ranges);

    // The application proxies begin serving now that the record is complete.
    if (appProxy)
        asio::co_spawn(appProxy->strand, svc.serveHttp(r, ctx, appProxy->acceptor, "mac-app"),
                       [](std::exception_ptr) {});
    if (pinnedProxy)
        asio::co_spawn(pinnedProxy->strand, svc.serveHttp(r, ctx, pinnedProxy->acceptor, "mac-claude"),
                       [](std::exception_ptr) {});

    // 21. Extra listeners.
    {
        std::function<void()> closer;
        if (auto err = svc.extraListeners(r, ctx, a.advanced.WiFi, static_cast<int>(listenPort),
                                          static_cast<int>(httpPort), closer);
            !err.empty())
            return err;
        if (closer) late.add(closer);
    }

    // 22. Packet bridge.
    if (a.macTun) {
        if (policy || a.status.empty()) return "invalid Mac tunnel session";
        std::string token = a.tunSession.value_or("");
        if (token.size() != 36) return "missing tunnel session";
        bridge.emplace(io);
        if (auto e = openListener(bridge->acceptor, "127.0.0.1:0"); !e.empty()) return e;
        late.add([&bridge] { bridge->close(); });
        const std::string portFile = a.status + ".tun";
        try {
            common::writeFile(portFile, std::to_string(bridge->acceptor.local_endpoint().port()), 0600);
        } catch (const std::filesystem::filesystem_error& e) {
            return "open " + portFile + ": " + e.code().message();
        }
        late.add([portFile] {
            std::error_code ec;
            std::filesystem::remove(portFile, ec);
        });
        asio::co_spawn(bridge->strand, bridgeLoop(&svc, &r, &ctx, &*bridge, token), [](std::exception_ptr) {});
    }

    // 23-24. Engines, and the clean-up that stops them first.
    late.add([&] {
        cancellation->cancel();
        if (!signalsStopped->exchange(true)) stopSignals();
        std::unique_lock lock(supMu);
        supCv.wait(lock, [&] { return supervisors == 0; });
    });
    {
        std::vector<profile> engines = r.profiles;
        if (r.yandexExit) engines.push_back(*r.yandexExit);
        for (const auto& p : engines) {
            if (p.Kind == "external") continue;
            std::string dir = r.appEngines.count(p.ID) ? appStagingDir : storeDir;
            {
                std::lock_guard lock(supMu);
                ++supervisors;
            }
            asio::co_spawn(io, svc.supervise(ctx, p, dir, a.engines, a.underlay, a.advanced), [&](std::exception_ptr) {
                std::lock_guard lock(supMu);
                --supervisors;
                supCv.notify_all();
            });
        }
    }

    // 25. Closer.
    asio::co_spawn(socks.strand, closer(&ctx, &socks), [](std::exception_ptr) {});

    // 26. Monitor.
    spawnDetached(io, svc.monitor(r, ctx, a.status));

    // Told once the run serves, so that a failed start-up prints only its error.
    if (!descriptorNote.empty()) std::cerr << "Client: warning: " << descriptorNote << "\n";

    // 27. Main loop.
    asio::co_spawn(socks.strand, socksLoop(&svc, &r, &ctx, &socks), [&](std::exception_ptr ep, std::string err) {
        if (ep) err = "accept loop failed";
        result.set_value(std::move(err));
    });
    std::string err = resultFuture.get();
    late.runAll();
    return err;
}

}  // namespace vc
