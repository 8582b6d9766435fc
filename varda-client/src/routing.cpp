/*
 * Decides for each target whether it is reached directly or through a profile's engine, and opens
 * the connection. The policy dial checks the target, works out its service class, and then either
 * connects directly or tries an ordered list of candidate profiles until one answers. The choice
 * and health shared by sessions are read under the record's mutex and copied out, so no lock is
 * held while a dial is awaited. Results come back as an Upstream carrying either a connection or
 * an error.
 */
#include "routing.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>

#include "net_bind.h"
#include "policy.h"
#include "ru_ip.h"
#include "settings.h"
#include "target.h"

namespace vc {

namespace {

class RouteCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "route"; }
    std::string message(int c) const override {
        switch (static_cast<RouteErrc>(c)) {
            case RouteErrc::no_upstream:
                return "no reachable upstream";
            case RouteErrc::yandex_unavailable:
                return "Yandex VPN profile unavailable";
        }
        return "route error";
    }
};

// Empty items are dropped, so "a,,b" gives a and b, and an empty text gives an empty list. Items
// are normalised here because matchesDomain compares bytes exactly. Spaces are not trimmed.
std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string item(text.substr(pos, comma - pos));
        if (!item.empty()) out.push_back(normalizeHost(item));
        pos = comma + 1;
    }
    return out;
}

constexpr auto kLookupCap = std::chrono::milliseconds(1200);
constexpr auto kCandidateTime = std::chrono::seconds(3);

}  // namespace

// Error categories compare by address, so every RouteErrc code must refer to this one instance.
const std::error_category& routeCategory() {
    static RouteCategory cat;
    return cat;
}
std::error_code make_error_code(RouteErrc e) {
    return {static_cast<int>(e), routeCategory()};
}

std::string normalizeHost(std::string_view host) {
    // Only one dot goes: "a.ru.." becomes "a.ru.", which no longer matches the suffix "ru".
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string out(host);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool matchesDomain(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
           host[host.size() - domain.size() - 1] == '.';
}

bool matchesList(std::string_view host, const std::vector<std::string>& list) {
    for (const auto& d : list)
        if (matchesDomain(host, d)) return true;
    return false;
}

// These entries are not passed through normalizeHost, so they must be written in lower case and
// without a trailing dot. The Cyrillic zone stands in both its punycode and UTF-8 forms, since
// hosts are not converted between them.
const std::vector<std::string>& directSuffixes() {
    static const std::vector<std::string> v = {"ru", "su", "xn--p1ai", "рф", "local", "localhost", "lan", "home.arpa"};
    return v;
}
const std::vector<std::string>& messengerDomains() {
    static const std::vector<std::string> v = splitList(settings::messengerDomains);
    return v;
}
const std::vector<std::string>& chatDomains() {
    static const std::vector<std::string> v = splitList(settings::chatDomains);
    return v;
}
const std::vector<std::string>& yandexDomains() {
    static const std::vector<std::string> v = splitList(settings::yandexDomains);
    return v;
}

// The messenger list is asked first, so a host on both lists is "telegram".
std::string serviceClass(std::string_view host) {
    std::string h = normalizeHost(host);
    if (matchesList(h, messengerDomains())) return "telegram";
    if (matchesList(h, chatDomains())) return "chat";
    return "proxy";
}

bool chromeYandexHost(std::string_view host) {
    return matchesList(normalizeHost(host), yandexDomains());
}

// A class whose own probe failed scores 0 whatever the other probe says: with only Chat up, class
// 1 gets 0 while classes 0 and 2 get 1. candidates treats 1 or more as healthy.
int classScore(int classIndex, const health& h) {
    if (classIndex == 1 && !h.Telegram) return 0;
    if (classIndex == 2 && !h.Chat) return 0;
    return (h.Telegram ? 1 : 0) + (h.Chat ? 1 : 0);
}

bool ruIP(const router& r, const common::IpAddress& a) {
    if (r.ruSet) return vc::ruIP(*r.ruSet, a);
    // A record filled without the prepared set: the plain scan in list order.
    common::IpAddress u = a.unmap();
    if (u.isLoopback() || u.isPrivate() || u.isLinkLocalUnicast()) return true;
    for (const auto& p : r.ranges)
        if (p.contains(u)) return true;
    return false;
}

asio::awaitable<std::vector<common::IpAddress>> defaultLookup(const router& r, std::string host,
                                                              Clock::time_point deadline) {
    if (!r.resolver) co_return co_await lookupSystem(std::move(host), deadline);
    co_return co_await lookupHost(*r.resolver, std::move(host), deadline);
}

// Cheap tests come first: an address literal, the direct suffixes and the service lists are
// settled without a look-up. Of the remaining names, one matching address is enough for "direct",
// and a failed look-up, which yields no addresses, ends as "proxy".
asio::awaitable<std::string> route(const router& r, std::string host, std::optional<Clock::time_point> deadline,
                                   const LookupFn& lookup) {
    std::string h = normalizeHost(host);
    if (auto ip = common::IpAddress::parse(h)) co_return ruIP(r, *ip) ? "direct" : "proxy";
    if (matchesList(h, directSuffixes())) co_return "direct";
    std::string cls = serviceClass(h);
    if (cls != "proxy") co_return cls;
    Clock::time_point cap = Clock::now() + kLookupCap;
    if (deadline && *deadline < cap) cap = *deadline;
    auto addrs = co_await lookup(r, h, cap);
    for (const auto& a : addrs)
        if (ruIP(r, a)) co_return "direct";
    co_return "proxy";
}

// Both filters must pass when both are set. With a server required but no server map, nothing is
// admitted, as the host of a profile cannot be confirmed.
bool baseAdmitted(const router& r, const profile& p) {
    if (!r.manual.empty() && r.manual != p.ID) return false;
    if (!r.server.empty()) {
        if (!r.servers) return false;
        auto it = r.servers->find(p.ID);
        if (it == r.servers->end() || it->second != r.server) return false;
    }
    return true;
}

bool labelAdmitted(const router& r, const profile& p, std::string_view label, bool ready) {
    if (label == "mac-claude") {
        auto it = r.appEngines.find(p.ID);
        return ready && r.server == settings::pinnedServer && it != r.appEngines.end() &&
               it->second == settings::pinnedServer && baseAdmitted(r, p);
    }
    if (label == "mac-app") return r.appEngines.count(p.ID) && baseAdmitted(r, p);
    if (label.empty() || label == "any") return baseAdmitted(r, p);
    // Any other label is taken as a server host and compared with the profile's entry;
    // baseAdmitted is not consulted on this path.
    if (!r.servers) return false;
    auto it = r.servers->find(p.ID);
    return it != r.servers->end() && it->second == label;
}

// Builds the order in passes that cannot repeat a profile: the current choice first, whatever its
// score; then the healthy ones and the manual one, or everybody while health is not ready; then,
// if a server is required, those scoring 0 as a last resort. Within a pass the manifest order
// holds.
std::vector<profile> candidates(const router& r, int classIndex, std::string_view label, std::string_view port,
                                const std::string& selected, bool ready) {
    std::vector<profile> out;
    auto score = [&](const profile& p) {
        auto it = r.health.find(p.ID);
        return it == r.health.end() ? 0 : classScore(classIndex, it->second);
    };
    for (const auto& p : r.profiles)
        if (p.ID == selected && labelAdmitted(r, p, label, ready)) out.push_back(p);
    for (const auto& p : r.profiles) {
        if (p.ID == selected || !labelAdmitted(r, p, label, ready)) continue;
        if (!ready || p.ID == r.manual || score(p) >= 1) out.push_back(p);
    }
    if (!r.server.empty() && ready) {
        for (const auto& p : r.profiles) {
            if (p.ID == selected || !labelAdmitted(r, p, label, ready)) continue;
            if (p.ID != r.manual && score(p) == 0) out.push_back(p);
        }
    }
    // On other ports "naive" profiles move behind the rest, even the current choice. The partition
    // is stable, so both groups keep their order.
    if (port != "80" && port != "443" && r.manual.empty()) {
        std::stable_partition(out.begin(), out.end(), [](const profile& p) { return p.Kind != "naive"; });
    }
    return out;
}

namespace {

// The connect of `direct`, on a strand of its own so that the deadline and
// the run's cancellation may cut it short safely.
asio::awaitable<Upstream> directOnStrand(const router* r, std::string target, DialContext dc) {
    Upstream up;
    std::string host, portText;
    if (auto ec = splitTarget(target, host, portText)) {
        up.error = ec;
        co_return up;
    }
    auto port = parsePort(portText);
    if (!port) {
        up.error = EngineErrc::bad_port;
        co_return up;
    }
    if (!dialableHost(host)) {
        up.error = EngineErrc::bad_target;
        co_return up;
    }
    std::vector<common::IpAddress> addrs;
    if (auto ip = common::IpAddress::parse(host)) {
        addrs.push_back(*ip);
    } else {
        // Without a caller's deadline only the look-up is bounded, by 30 s; the timer below is not
        // armed then.
        Clock::time_point dl = dc.deadline ? *dc.deadline : Clock::now() + std::chrono::seconds(30);
        addrs = co_await defaultLookup(*r, host, dl);
        if (addrs.empty()) {
            up.error = std::make_error_code(std::errc::host_unreachable);
            co_return up;
        }
    }
    auto exec = co_await asio::this_coro::executor;
    // Shared by the connect loop, the timer and the cancellation callback. `sock` is set only
    // while a connect is pending, and `stopped` stays true so that no further address is tried.
    struct Guard {
        asio::ip::tcp::socket* sock = nullptr;
        bool stopped = false;
        void stop() {
            stopped = true;
            std::error_code ignored;
            if (sock) sock->cancel(ignored);
        }
    };
    // Held by shared_ptr because a queued timer handler or posted stop may run after this
    // coroutine has returned; it then finds `sock` null and touches nothing.
    auto guard = std::make_shared<Guard>();
    asio::steady_timer timer(exec);
    if (dc.deadline) {
        timer.expires_at(*dc.deadline);
        timer.async_wait([guard](std::error_code ec) {
            if (!ec) guard->stop();
        });
    }
    Cancellation::Token token = 0;
    // The callback only posts, so the socket is cancelled on the strand whichever thread raises
    // the cancellation.
    if (dc.cancel) token = dc.cancel->subscribe([guard, exec] { asio::post(exec, [guard] { guard->stop(); }); });

    std::error_code last = std::make_error_code(std::errc::host_unreachable);
    for (const auto& a : addrs) {
        if (guard->stopped) break;
        // A mapped address is dialled over an IPv4 socket.
        common::IpAddress u = a.is4in6() ? a.unmap() : a;
        asio::ip::tcp::endpoint ep;
        if (u.is4()) {
            ep = asio::ip::tcp::endpoint(asio::ip::address_v4(u.v4HostOrder()), *port);
        } else {
            asio::ip::address_v6 v6(u.bytes16());
            ep = asio::ip::tcp::endpoint(v6, *port);
        }
        asio::ip::tcp::socket sock(exec);
        std::error_code ec;
        sock.open(ep.protocol(), ec);
        // Binding must precede the connect to govern its route. If it fails, this address is given
        // up instead of being dialled outside the chosen interface.
        if (!ec && r->ifindex != 0) {
            if (!bindToInterface(sock.native_handle(), r->ifindex).empty())
                ec = std::make_error_code(std::errc::no_such_device);
        }
        if (!ec) {
            guard->sock = &sock;
            co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
            // The socket dies with this iteration, so the guard must not keep its address.
            guard->sock = nullptr;
        }
        // A stop may arrive when the connect has already completed without error; the connection
        // is then dropped and reported as timed out, as is a cancelled one.
        if (!ec && !guard->stopped) {
            sock.set_option(asio::ip::tcp::no_delay(true), ec);
            up.conn.emplace(std::move(sock));
            up.halfClose = true;
            break;
        }
        last = guard->stopped ? std::make_error_code(std::errc::timed_out) : ec;
    }
    timer.cancel();
    if (dc.cancel) dc.cancel->unsubscribe(token);
    if (!up.conn) up.error = last;
    co_return up;
}

}  // namespace

// The new socket keeps this strand as its executor. `r` is passed on by address and must outlive
// the await.
asio::awaitable<Upstream> direct(const router& r, std::string target, DialContext dc) {
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    co_return co_await asio::co_spawn(strand, directOnStrand(&r, std::move(target), dc), asio::use_awaitable);
}

asio::awaitable<Upstream> dialUpstream(const router& r, const profile& p, std::string target, DialContext dc) {
    std::string secret;
    // Application engines have a secret of their own, which takes precedence over the policy's;
    // with neither, the secret is empty.
    if (r.appEngines.count(p.ID))
        secret = r.appSecret;
    else if (r.policy)
        secret = r.policy->Secret;
    Upstream up;
    auto res = co_await dialAuthenticated(p, std::move(target), std::move(secret), dc);
    up.error = res.error;
    if (!res.error) {
        up.conn = std::move(res.conn);
        up.halfClose = p.Kind != "kovex";
        up.via = p.ID;
    }
    co_return up;
}

asio::awaitable<Upstream> dialPolicy(router& r, std::string target, std::string label, DialContext dc,
                                     const LookupFn& lookup) {
    Upstream up;
    std::string host, port;
    if (auto ec = splitTarget(target, host, port)) {
        up.error = ec;
        co_return up;
    }
    // Outside names with control bytes would be judged by one reading and
    // dialled by another (a NUL cuts the name short); refuse them first.
    if (!dialableHost(host)) {
        up.error = EngineErrc::bad_target;
        co_return up;
    }
    // This rule comes before any classing and has a single exit: when that is missing or its dial
    // fails, the error is returned with no failover to other profiles.
    if (r.yandexRule && label == "mac-app" && chromeYandexHost(host)) {
        if (!r.yandexExit) {
            up.error = RouteErrc::yandex_unavailable;
            co_return up;
        }
        auto res = co_await dialAuthenticated(*r.yandexExit, target, r.appSecret, dc);
        up.error = res.error;
        if (!res.error) {
            up.conn = std::move(res.conn);
            up.halfClose = r.yandexExit->Kind != "kovex";
            up.via = r.yandexExit->ID;
        }
        co_return up;
    }
    std::string cls;
    // Only an unlabelled connection outside VPN-only mode can be sent direct. Otherwise
    // serviceClass decides, which never answers "direct", so a .ru name on neither service list is
    // "proxy".
    if (label.empty() && !r.vpnOnly)
        cls = co_await route(r, host, dc.deadline, lookup);
    else
        cls = serviceClass(host);
    if (cls == "direct") co_return co_await direct(r, target, dc);
    // The index follows kClassNames and also addresses r.selected.
    int i = cls == "telegram" ? 1 : cls == "chat" ? 2 : 0;

    std::string S;
    std::vector<profile> list;
    {
        // Choice, health and readiness are read under one lock to give a consistent view; the
        // copies let the dials below run without it.
        std::shared_lock lock(r.mu);
        S = r.selected[i];
        list = candidates(r, i, label, port, S, r.ready);
    }
    for (const auto& p : list) {
        DialContext sub = dc;
        auto dl = Clock::now() + kCandidateTime;
        // With 10 s left a candidate gets 3 s, with 2 s left it gets 2 s, so one silent engine
        // cannot use up a long deadline.
        if (!sub.deadline || dl < *sub.deadline) sub.deadline = dl;
        auto res = co_await dialUpstream(r, p, target, sub);
        if (res.error) {
            // A failed candidate leads to the next one unless the whole request was cancelled or
            // is out of time.
            if (dc.cancel && dc.cancel->cancelled()) break;
            if (dc.deadline && Clock::now() >= *dc.deadline) break;
            continue;
        }
        // Failover moves the shared choice only when a server is required. baseAdmitted is asked
        // again because a host label admits profiles without it.
        if (!r.server.empty() && p.ID != S && baseAdmitted(r, p)) {
            std::unique_lock lock(r.mu);
            // Another session may have changed the choice during the dial; it is replaced only if
            // it is still the one this list was built from.
            if (r.selected[i] == S) r.selected[i] = p.ID;
        }
        co_return res;
    }
    // Reached with an empty list, after every candidate failed, or on an early stop; the
    // candidates' own errors are not passed on.
    up.error = RouteErrc::no_upstream;
    co_return up;
}

}  // namespace vc
