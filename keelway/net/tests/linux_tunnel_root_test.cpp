// The Linux OS tunnel against the kernel: every test runs in a child inside a network
// namespace of its own (routes to 0.0.0.0/1 would capture the host's traffic) and reports
// what it found as text; an empty report means every check held.
#include "keelway/net/linux_tunnel.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "keelway/net/network_manager.h"
#include "log_capture.h"
#include "namespace_report.h"
#include "test_support.h"

namespace hc {
namespace {

using test::in_network_namespace;
using test::Report;

// Brings up real TUN devices with chosen settings and checks the addresses, routes, names,
// offloads and cleanup against what the ip program and the descriptor say. Settings turns plain
// strings into the record that init takes, and its pointers refer back into that object, so it has
// to live through the call. Inside the child, checks go through Report, and the parent expects the
// resulting text to be empty. Where the wording of a failure matters, a LogCapture is set up
// before init and error_lines picks out the errors. Devices are released with deinit so that their
// numbers and routes are free for the next case.
std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv).out;
}

std::set<std::string> route_lines(bool ipv6, const std::string& device) {
    std::set<std::string> out;
    std::string text = ip({ipv6 ? "-6" : "-4", "route", "show", "dev", device});
    for (auto line : utils::split_by(text, '\n')) {
        out.insert(std::string{utils::split2_by(line, ' ').first});
    }
    return out;
}

// Settings from the defaults with the given routes and no DNS override.
struct Settings {
    std::vector<std::string> included{"0.0.0.0/0", "2000::/3"};
    // The first test compares the kernel's routes with those computed from the library's defaults,
    // so this list and the one above must lead to the same routes as the defaults do.
    std::vector<std::string> excluded{"10.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/3"};
    std::string device;
    std::string ipv4 = "172.16.219.2";
    // Point into the strings of included and excluded, as record points into these arrays.
    // Changing a string or a list may leave them dangling until get runs again, and a copied
    // Settings would point into the original.
    std::vector<const char*> in, ex;
    VpnOsTunnelSettings record{};

    // Rebuilds the whole record on each call, so one Settings can serve several inits with a field
    // changed in between. The result is valid while this object lives and its fields stay
    // untouched.
    const VpnOsTunnelSettings* get() {
        // Whatever is not overwritten below keeps its default; the IPv6 address and the MTU that
        // the first test expects come from here.
        record = *vpn_os_tunnel_settings_defaults();
        in.clear();
        ex.clear();
        // By reference, since c_str of a copy would dangle after the loop step.
        for (auto& s : included) {
            in.push_back(s.c_str());
        }
        for (auto& s : excluded) {
            ex.push_back(s.c_str());
        }
        // Taken after the loops, because push_back may move the array.
        record.included_routes = in.data();
        record.included_routes_count = in.size();
        record.excluded_routes = ex.data();
        record.excluded_routes_count = ex.size();
        record.device_name = device.c_str();
        record.ipv4_address = ipv4.c_str();
        record.dns_servers = nullptr;
        record.dns_servers_count = 0;
        return &record;
    }
};

// Leaves out other levels, so a test can compare for equality: a missing, additional or reworded
// error line shows, while debug or info lines do not matter.
std::string error_lines(const test::LogCapture& capture) {
    std::string out;
    for (const auto& [level, line] : capture.lines()) {
        if (level == LOG_LEVEL_ERROR) {
            out += line + "\n";
        }
    }
    return out;
}

TEST(LinuxTunnel, DefaultsGiveAddressesMtuAndEveryRoute) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_network_namespace([](Report& r) {
        auto tunnel = make_vpn_os_tunnel();
        r.equal(tunnel->get_fd(), -1, "fd before init");
        r.equal(tunnel->get_interface_name(), "", "name before init");
        Settings settings;
        VpnError error = tunnel->init(settings.get());
        r.equal(error.code, 0, "init code");
        r.check(error.text == nullptr, "init text");
        r.check(tunnel->get_fd() >= 0, "fd after init");
        r.equal(tunnel->get_interface_name(), "utun0", "name");
        r.check(tunnel->is_system_dns_set(), "the DNS manager follows the system's servers without a list");
        r.check(vpn_network_manager_has_tunnel_activity(), "tunnel activity held");

        std::string brief = ip({"-br", "addr", "show", "dev", "utun0"});
        r.check(brief.find("172.16.219.2/32") != std::string::npos, "IPv4 address: " + brief);
        r.check(brief.find("fd01::2/128") != std::string::npos, "IPv6 address: " + brief);
        std::string link = ip({"link", "show", "dev", "utun0"});
        r.check(link.find("mtu 9000") != std::string::npos, "MTU: " + link);
        // The comma matters: LOWER_UP also ends in UP, but with an underscore before it.
        r.check(link.find(",UP") != std::string::npos, "up: " + link);

        const auto* d = vpn_os_tunnel_settings_defaults();
        auto [ipv4, ipv6] = compute_tunnel_routes(d->included_routes, d->included_routes_count, d->excluded_routes,
                                                  d->excluded_routes_count);
        // What the kernel lists is compared with what compute_tunnel_routes returns for the
        // defaults, so the set check shows that every computed route was really installed and
        // nothing was added.
        std::set<std::string> expected4;
        for (const auto& range : ipv4) {
            expected4.insert(range.to_string());
        }
        auto routes4 = route_lines(false, "utun0");
        r.equal(routes4.size(), size_t(39), "IPv4 routes");
        r.check(routes4 == expected4, "IPv4 routes differ: " + utils::join(routes4, " "));
        auto routes6 = route_lines(true, "utun0");
        // 2000::/3 arrives as its two halves. Only membership is checked, because the kernel keeps
        // IPv6 routes of its own on a device, such as the one for its address.
        r.check(routes6.count("2000::/4") == 1 && routes6.count("3000::/4") == 1,
                "IPv6 routes: " + utils::join(routes6, " "));

        tunnel->deinit();
        r.equal(tunnel->get_fd(), -1, "fd after deinit");
        r.check(!vpn_network_manager_has_tunnel_activity(), "tunnel activity released");
        r.check(ip({"link", "show", "dev", "utun0"}).empty(), "the device goes with its descriptor");
    });
    EXPECT_EQ(out, "");
}

TEST(LinuxTunnel, DeviceNames) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_network_namespace([](Report& r) {
        struct Case {
            std::string device;
            std::string name;  // empty: init fails
        };
        // The order counts, as earlier devices stay open. "utun007" is read as the number 7, the
        // third request finds 0 and 7 taken and gets 1, and 4294967295 is the largest 32-bit
        // number.
        const Case cases[] = {
            {"utun007", "utun7"}, {"utun0", "utun0"}, {"", "utun1"}, {"utun4294967295", "utun4294967295"}};
        // Keeps the devices open until the end of the test: the third case and the busy checks
        // below depend on their numbers being in use.
        std::vector<std::unique_ptr<VpnOsTunnel>> held;
        for (const auto& c : cases) {
            Settings settings;
            // Several devices are open at once here, so they go without routes, which would
            // otherwise collide between them.
            settings.included = {};
            settings.excluded = {};
            settings.device = c.device;
            settings.ipv4 = "";
            held.push_back(make_vpn_os_tunnel());
            VpnError error = held.back()->init(settings.get());
            r.equal(error.code, 0, "init " + c.device);
            r.equal(held.back()->get_interface_name(), c.name, "name for '" + c.device + "'");
        }
        // Both spellings mean device 7, which is still held; the error line quotes the name as it
        // was asked for, not as it was read.
        for (const char* taken : {"utun7", "utun007"}) {
            // Made anew in each pass, so it holds the lines of this init alone.
            test::LogCapture capture;
            Settings settings;
            settings.device = taken;
            auto tunnel = make_vpn_os_tunnel();
            VpnError error = tunnel->init(settings.get());
            r.equal(error.code, -1, std::string{"busy "} + taken);
            // A string_view must not be built from a null pointer, so a missing text is turned
            // into an empty one and shows up as a difference.
            r.equal(std::string_view{error.text == nullptr ? "" : error.text}, "Failed to init tunnel", "busy text");
            r.equal(error_lines(capture),
                    fmt::format("OS_TUNNEL_LINUX tun_open: Requested utun device {} is busy\n", taken), "busy line");
            r.equal(tunnel->get_fd(), -1, "fd of a busy device");
        }
        // No number, letters in or after it, another prefix, upper case, signs and surrounding
        // spaces are all refused, as is 4294967296, one more than 32 bits can hold.
        for (const char* malformed :
             {"utun", "utunX", "utun1a", "tun1", "UTUN1", "utun4294967296", "utun-1", "utun+1", " utun1", "utun1 "}) {
            test::LogCapture capture;
            Settings settings;
            settings.device = malformed;
            auto tunnel = make_vpn_os_tunnel();
            VpnError error = tunnel->init(settings.get());
            r.equal(error.code, -1, std::string{"malformed "} + malformed);
            r.equal(error_lines(capture),
                    fmt::format("OS_TUNNEL_LINUX tun_open: Malformed macOS device_name '{}'; expected utun<N>\n",
                                malformed),
                    "malformed line");
        }
        for (auto& tunnel : held) {
            tunnel->deinit();
        }
    });
    EXPECT_EQ(out, "");
}

TEST(LinuxTunnel, RefusedRouteIsRetriedAsHalves) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_network_namespace([](Report& r) {
        // The kernel refuses a route it already has (in another device's name) but takes its halves.
        testsupport::run({"ip", "route", "add", "10.0.0.0/8", "dev", "lo"});
        testsupport::run({"ip", "-6", "route", "add", "2001:db8::/32", "dev", "lo"});
        Settings settings;
        settings.included = {"10.0.0.0/8", "2001:db8::/32"};
        settings.excluded = {};
        auto tunnel = make_vpn_os_tunnel();
        VpnError error = tunnel->init(settings.get());
        r.equal(error.code, 0, "init");
        r.check(route_lines(false, "utun0") == std::set<std::string>{"10.0.0.0/9", "10.128.0.0/9"},
                "IPv4 halves: " + utils::join(route_lines(false, "utun0"), " "));
        auto v6 = route_lines(true, "utun0");
        // Bit 33 is the top bit of the third group, hence 8000 in the upper half.
        r.check(v6.count("2001:db8::/33") == 1 && v6.count("2001:db8:8000::/33") == 1,
                "IPv6 halves: " + utils::join(v6, " "));
        tunnel->deinit();

        // The routes in taken are put on lo first, so that the kernel refuses them to the tunnel.
        struct Case {
            std::vector<std::string> taken;
            std::string included;
        };
        const Case failing[] = {
            {{"10.1.1.1/32"}, "10.1.1.1/32"},                // a single address cannot be halved
            {{"10.0.0.0/8", "10.128.0.0/9"}, "10.0.0.0/8"},  // the high half is refused too
            {{"10.0.0.0/8", "10.0.0.0/9"}, "10.0.0.0/8"},    // the low half is refused
            {{"2001:db8::1/128"}, "2001:db8::1/128"},
        };
        for (const auto& c : failing) {
            testsupport::run({"ip", "route", "flush", "dev", "lo"});
            testsupport::run({"ip", "-6", "route", "flush", "dev", "lo"});
            for (const auto& t : c.taken) {
                testsupport::run(
                    {"ip", t.find(':') != std::string::npos ? "-6" : "-4", "route", "add", t, "dev", "lo"});
            }
            Settings failing_settings;
            failing_settings.included = {c.included};
            failing_settings.excluded = {};
            auto other = make_vpn_os_tunnel();
            VpnError refused = other->init(failing_settings.get());
            r.equal(refused.code, -1, "refused " + c.included);
            r.equal(std::string_view{refused.text == nullptr ? "" : refused.text},
                    "Unable to setup routes for mactun session", "refused text");
            // Unlike a busy or malformed name, which leaves no descriptor, a route failure leaves
            // the device and the activity token in place until deinit.
            r.check(other->get_fd() >= 0, "the device stays open after a route failure");
            r.check(vpn_network_manager_has_tunnel_activity(), "token held after a route failure");
            other->deinit();
        }
    });
    EXPECT_EQ(out, "");
}

TEST(LinuxTunnel, RouteTextsThatAreNoRangeRunNoCommand) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    testsupport::TempDir dir("kw-tun-inject");
    // The path a shell would create if it ever ran one of the texts below. It is looked for by the
    // parent at the end, as a separate network namespace does not hide files.
    std::string marker = (dir / "created").string();
    std::string out = in_network_namespace([&](Report& r) {
        const std::vector<std::string> hostile = {"10.0.0.0/8; touch " + marker,
                                                  "$(touch " + marker + ")",
                                                  "`touch " + marker + "`",
                                                  "10.0.0.0/8 dev lo",
                                                  "10.0.0.0/8|touch " + marker,
                                                  "--help",
                                                  ""};
        for (const auto& text : hostile) {
            for (bool as_exclusion : {false, true}) {
                // Raised before the capture and init so that debug lines are recorded as well, and
                // lowered again before the checks; a command logged at debug level would otherwise
                // escape the search below.
                Logger::set_default_level(LOG_LEVEL_DEBUG);
                test::LogCapture capture;
                Settings settings;
                if (as_exclusion) {
                    settings.excluded = {text};
                } else {
                    settings.included = {"11.0.0.0/8", text};
                }
                auto tunnel = make_vpn_os_tunnel();
                VpnError error = tunnel->init(settings.get());
                Logger::set_default_level(LOG_LEVEL_INFO);
                r.equal(std::string_view{error.text == nullptr ? "" : error.text},
                        "Unable to setup routes for mactun session", "refused '" + text + "'");
                for (const auto& [level, line] : capture.lines()) {
                    r.check(line.find(" route add ") == std::string::npos, "a route command ran: " + line);
                }
                // The interface name is still known here, because a failure at the routes comes
                // after the device was opened.
                r.check(route_lines(false, tunnel->get_interface_name()).empty(), "no route added");
                // Frees the device before the next pass, and after the last one leaves utun0 for
                // the checks that follow.
                tunnel->deinit();
            }
        }
        // An address that is no address is left out of the commands as well.
        Settings settings;
        settings.ipv4 = "172.16.219.2; touch " + marker;
        settings.included = {"11.0.0.0/8"};
        settings.excluded = {};
        auto tunnel = make_vpn_os_tunnel();
        // A bad address is no reason to fail, in contrast to a bad route: init succeeds and the
        // device just has no IPv4 address.
        r.equal(tunnel->init(settings.get()).code, 0, "init with a bad address");
        r.check(ip({"-4", "-br", "addr", "show", "dev", "utun0"}).find("172.16") == std::string::npos,
                "no IPv4 address");
        tunnel->deinit();
        // An address with a prefix is still set as the host itself.
        settings.ipv4 = "172.16.219.2/24";
        // The same object is opened again after deinit, and get is called anew to pick up the
        // changed address.
        r.equal(tunnel->init(settings.get()).code, 0, "init with a prefixed address");
        std::string brief = ip({"-4", "-br", "addr", "show", "dev", "utun0"});
        r.check(brief.find("172.16.219.2/32") != std::string::npos, "host address: " + brief);
        tunnel->deinit();
    });
    EXPECT_EQ(out, "");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The device is opened with the TUN offloads unless they are switched off; the descriptor says
// which (IFF_VNET_HDR, with the basic 10-byte header).
TEST(LinuxTunnel, OffloadsAreAskedForUnlessSwitchedOff) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_network_namespace([](Report& r) {
        for (bool offloads : {true, false}) {
            const std::string name = offloads ? "offloads on: " : "offloads off: ";
            Settings settings;
            settings.included = {"11.0.0.0/8"};
            settings.excluded = {};
            VpnLinuxTunnel tunnel;
            r.equal(tunnel.has_offloads(), false, name + "none before init");
            // Has to come before init, which opens the device with or without the offloads.
            tunnel.set_offloads(offloads);
            r.equal(tunnel.init(settings.get()).code, 0, name + "init");
            r.equal(tunnel.has_offloads(), offloads, name + "as asked");
            ifreq request{};
            // Asks the kernel which flags the descriptor carries, so the answer does not depend on
            // what has_offloads claims.
            r.equal(ioctl(tunnel.get_fd(), TUNGETIFF, &request), 0, name + "TUNGETIFF");
            r.equal((request.ifr_flags & IFF_VNET_HDR) != 0, offloads, name + "virtio-net header on the descriptor");
            int header_size = 0;
            // The header size is of interest only when the descriptor carries that header.
            if (offloads) {
                r.equal(ioctl(tunnel.get_fd(), TUNGETVNETHDRSZ, &header_size), 0, name + "TUNGETVNETHDRSZ");
                // The form with a buffer count would be 12 bytes, and packets would then start two
                // bytes later.
                r.equal(header_size, 10, name + "the basic header");
            }
            tunnel.deinit();
            r.equal(tunnel.has_offloads(), false, name + "none after deinit");
        }
    });
    EXPECT_EQ(out, "");
}

TEST(LinuxTunnel, DeinitClosesOnceAndReleasesTheToken) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_network_namespace([](Report& r) {
        // Held by the test itself, so that a deinit which released more than its own token would
        // show.
        uint64_t outside = vpn_network_manager_acquire_tunnel_activity();
        {
            auto never_opened = make_vpn_os_tunnel();
            never_opened->deinit();  // nothing valid to close, no token to release
            r.check(vpn_network_manager_has_tunnel_activity(), "an unrelated token survives");
        }
        // Given back before the real tunnel starts; otherwise the later check that no activity is
        // left could not hold.
        vpn_network_manager_release_tunnel_activity(outside);

        Settings settings;
        settings.included = {"11.0.0.0/8"};
        settings.excluded = {};
        auto tunnel = make_vpn_os_tunnel();
        r.equal(tunnel->init(settings.get()).code, 0, "init");
        // a second init replaces the device and holds the same token
        r.equal(tunnel->init(settings.get()).code, 0, "second init");
        // Remembered now, because get_fd gives -1 after deinit.
        int fd = tunnel->get_fd();
        // One deinit answers for both inits: had the second taken another token, activity would
        // still be reported below.
        tunnel->deinit();
        r.check(fcntl(fd, F_GETFD) == -1 && errno == EBADF, "descriptor closed");
        r.check(!vpn_network_manager_has_tunnel_activity(), "token released");
        // open returns the lowest free number, so /dev/null lands on the one the tunnel just gave
        // up.
        int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
        r.equal(reused, fd, "the number is free again");
        tunnel->deinit();
        // Runs the destructor, the third chance to close the old number; a stale close in it or in
        // the deinit above would hit /dev/null and fail the next check.
        tunnel.reset();
        r.check(fcntl(reused, F_GETFD) != -1, "a second deinit and the destructor leave the reused number alone");
        close(reused);
    });
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace hc
