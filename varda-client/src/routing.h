// Where each connection goes: directly, or through the engines of the
// profiles in a computed order with failover, and the shared choice of the
// profile that serves each service class.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include <common/ip.h>

#include "dns_lookup.h"
#include "handshake.h"
#include "router.h"

namespace vc {

// Service classes in index order: general, messenger, chat.
inline constexpr std::string_view kClassNames[3] = {"proxy", "telegram", "chat"};

// Failures of the routing policy itself.
enum class RouteErrc {
    no_upstream = 1,     // "no reachable upstream"
    yandex_unavailable,  // "Yandex VPN profile unavailable"
};
const std::error_category& routeCategory();
std::error_code make_error_code(RouteErrc e);

}  // namespace vc

template <>
struct std::is_error_code_enum<vc::RouteErrc> : std::true_type {};

namespace vc {

// One trailing dot dropped, then lower case (ASCII letters only; other bytes
// such as the UTF-8 of "рф" are compared as they are).
std::string normalizeHost(std::string_view host);

// Whether a normalised host equals an entry or lies below one.
bool matchesDomain(std::string_view host, std::string_view domain);
bool matchesList(std::string_view host, const std::vector<std::string>& list);

// The built-in lists.
const std::vector<std::string>& directSuffixes();
const std::vector<std::string>& messengerDomains();
const std::vector<std::string>& chatDomains();
const std::vector<std::string>& yandexDomains();

// "telegram", "chat" or "proxy".
std::string serviceClass(std::string_view host);
bool chromeYandexHost(std::string_view host);

// The class score of a health record for class index i.
int classScore(int classIndex, const health& h);

// Whether an address goes direct (loopback, private, link-local, or inside
// the embedded list).
bool ruIP(const router& r, const common::IpAddress& a);

// The name look-up of `route`: addresses of `host` by the deadline, empty
// on failure. Tests replace it.
using LookupFn = std::function<asio::awaitable<std::vector<common::IpAddress>>(const router&, std::string host,
                                                                               Clock::time_point deadline)>;
asio::awaitable<std::vector<common::IpAddress>> defaultLookup(const router& r, std::string host,
                                                              Clock::time_point deadline);

// "direct", "telegram", "chat" or "proxy". Names are looked up within 1.2 s
// (or by the caller's deadline when that is earlier).
asio::awaitable<std::string> route(const router& r, std::string host, std::optional<Clock::time_point> deadline,
                                   const LookupFn& lookup = defaultLookup);

// The profile admissions.
bool baseAdmitted(const router& r, const profile& p);
bool labelAdmitted(const router& r, const profile& p, std::string_view label, bool ready);

// The candidate list for class index i, with S the class's current choice
// and R the readiness; the caller holds the read lock (or owns the record).
std::vector<profile> candidates(const router& r, int classIndex, std::string_view label, std::string_view port,
                                const std::string& selected, bool ready);

// A connection placed by the policy. `halfClose` tells whether the upstream
// may be shut down for sending when the client ends its stream.
struct Upstream {
    std::optional<bufferedConn> conn;
    bool halfClose = true;
    std::error_code error;
    std::string via;  // the profile id, "" for direct
};

// A direct TCP connection (names through the run's resolver; sockets pinned
// to the underlay interface when one is set).
asio::awaitable<Upstream> direct(const router& r, std::string target, DialContext dc);

// One profile's engine, with the secret that applies to it.
asio::awaitable<Upstream> dialUpstream(const router& r, const profile& p, std::string target, DialContext dc);

// The one entry of the sessions and proxies. The per-candidate deadline is
// 3 s, within the caller's.
asio::awaitable<Upstream> dialPolicy(router& r, std::string target, std::string label, DialContext dc,
                                     const LookupFn& lookup = defaultLookup);

}  // namespace vc
