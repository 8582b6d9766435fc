// Route arithmetic of the OS tunnel (cross-checked with Python's ipaddress module), the
// settings record and the argument-vector command runner.
#include "keelway/net/os_tunnel.h"

#include "keelway/net/linux_tunnel.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "log_capture.h"
#include "test_support.h"

namespace hc {
namespace {

// Keeps the order of the ranges, so comparing the result also checks the order of a route list.
std::vector<std::string> texts(const std::vector<CidrRange>& ranges) {
    std::vector<std::string> out;
    for (const auto& r : ranges) {
        out.push_back(r.to_string());
    }
    return out;
}

// The pointers borrow the strings of v, which must outlive the result and stay unchanged while it
// is used.
std::vector<const char*> c_strings(const std::vector<std::string>& v) {
    std::vector<const char*> out;
    for (const auto& s : v) {
        out.push_back(s.c_str());
    }
    return out;
}

// Both pointer arrays live until the call returns. In the result the IPv4 list comes first and the
// IPv6 list second.
TunnelRoutes compute(const std::vector<std::string>& included, const std::vector<std::string>& excluded) {
    auto in = c_strings(included);
    auto ex = c_strings(excluded);
    return compute_tunnel_routes(in.data(), in.size(), ex.data(), ex.size());
}

// What remains of the included networks once the excluded ones are cut out, per family, as
// Python's ipaddress module computes it: one "v4|v6" line of blank-separated ranges, ascending.
std::string python_remainder(const std::vector<std::string>& included, const std::vector<std::string>& excluded) {
    // The script repeats two rules of the code under test so that the results can be compared: an
    // included "::/0" is read as 2000::/3, and a range still equal to the whole space of its
    // family is given as two halves. For each exclusion a network is split around it if it
    // strictly contains it, dropped if it lies within it, and otherwise kept. Exclusions are not
    // rewritten.
    std::string script = R"PY(
import ipaddress, sys
inc, exc = sys.argv[1].split(), sys.argv[2].split()
inc = ['2000::/3' if t == '::/0' else t for t in inc]
out = []
for v in (4, 6):
    nets = [ipaddress.ip_network(t, strict=False) for t in inc]
    nets = [n for n in nets if n.version == v]
    for e in [ipaddress.ip_network(t, strict=False) for t in exc]:
        if e.version != v:
            continue
        rest = []
        for n in nets:
            if e.subnet_of(n) and e != n:
                rest.extend(n.address_exclude(e))
            elif not n.subnet_of(e):
                rest.append(n)
        nets = rest
    whole = ipaddress.ip_network('0.0.0.0/0' if v == 4 else '2000::/3')
    halves = []
    for n in nets:
        halves.extend(n.subnets() if n == whole else [n])
    out.append(' '.join(str(n) for n in sorted(halves)))
print('|'.join(out), end='')
)PY";
    // Each list travels as one blank-separated argument, and an empty list becomes an empty
    // argument that split() turns into no networks. EXPECT is used because a fatal gtest assertion
    // cannot stand in a function that returns a value.
    auto r = testsupport::run({"python3", "-c", script, utils::join(included, " "), utils::join(excluded, " ")});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Sorts its own copy, so the caller's list keeps the order that other checks compare, while this
// line matches the ascending order of the Python output.
std::string sorted_line(std::vector<CidrRange> ranges) {
    std::stable_sort(ranges.begin(), ranges.end());
    return utils::join(texts(ranges), " ");
}

// The braces select the iterator-range constructor, since a pointer to const char* does not
// convert to a string. The texts are copied, so the result does not depend on the settings record.
std::vector<std::string> defaults_of(const char* const* list, size_t count) {
    return {list, list + count};
}

TEST(TunnelRoutes, DefaultsGiveTheComplementOfTheExclusions) {
    const auto* d = vpn_os_tunnel_settings_defaults();
    auto [ipv4, ipv6] = compute_tunnel_routes(d->included_routes, d->included_routes_count, d->excluded_routes,
                                              d->excluded_routes_count);
    auto v4 = texts(ipv4);
    ASSERT_EQ(v4.size(), 39U);
    EXPECT_EQ(std::vector<std::string>(v4.begin(), v4.begin() + 4),
              (std::vector<std::string>{"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6"}));
    EXPECT_EQ(std::vector<std::string>(v4.end() - 2, v4.end()),
              (std::vector<std::string>{"200.0.0.0/5", "208.0.0.0/4"}));
    EXPECT_TRUE(std::is_sorted(ipv4.begin(), ipv4.end()));
    // The default exclusions are all IPv4, so 2000::/3 comes through uncut and appears only as its
    // two halves.
    EXPECT_EQ(texts(ipv6), (std::vector<std::string>{"2000::/4", "3000::/4"}));
    EXPECT_EQ(python_remainder(defaults_of(d->included_routes, d->included_routes_count),
                               defaults_of(d->excluded_routes, d->excluded_routes_count)),
              sorted_line(ipv4) + "|" + sorted_line(ipv6));
}

// Every case in exact order, and the same set of ranges as Python computes.
TEST(TunnelRoutes, Table) {
    struct Case {
        std::vector<std::string> included;
        std::vector<std::string> excluded;
        std::vector<std::string> ipv4;  // exact order; empty with a count: only count and ends checked
        std::vector<std::string> ipv6;
    };
    const Case cases[] = {
        {{"0.0.0.0/0", "::/0"}, {}, {"0.0.0.0/1", "128.0.0.0/1"}, {"2000::/4", "3000::/4"}},
        // the whole space moves to the end as its halves; without exclusions the order stays
        {{"10.0.0.0/8", "0.0.0.0/0", "1.0.0.0/8"}, {}, {"10.0.0.0/8", "1.0.0.0/8", "0.0.0.0/1", "128.0.0.0/1"}, {}},
        // an exclusion of the other family neither changes nor re-sorts this family's list
        {{"10.0.0.0/8", "1.0.0.0/8"}, {"2001:db8::/32"}, {"10.0.0.0/8", "1.0.0.0/8"}, {}},
        // an exclusion of this family sorts it
        {{"10.0.0.0/8", "1.0.0.0/8"}, {"9.0.0.0/8"}, {"1.0.0.0/8", "10.0.0.0/8"}, {}},
        // equal and containing exclusions remove the range
        {{"10.0.0.0/8", "11.0.0.0/8"}, {"10.0.0.0/8"}, {"11.0.0.0/8"}, {}},
        {{"10.1.0.0/16", "11.0.0.0/8"}, {"10.0.0.0/8"}, {"11.0.0.0/8"}, {}},
        {{"10.0.0.0/8"}, {"10.128.0.0/9"}, {"10.0.0.0/9"}, {}},
        // only the exact text "::/0" is rewritten
        {{"0::/0"}, {}, {}, {"::/0"}},
        {{"::/0"}, {"::/0"}, {}, {}},
        {{"::/0"}, {"2000::/4"}, {}, {"3000::/4"}},
        {{"2000::/3"}, {"2001:db8::/32"}, {}, {}},
        {{"1.2.3.4"}, {}, {"1.2.3.4/32"}, {}},
        {{}, {"10.0.0.0/8"}, {}, {}},
    };
    for (const auto& c : cases) {
        auto [ipv4, ipv6] = compute(c.included, c.excluded);
        std::string label = utils::join(c.included, ",") + " - " + utils::join(c.excluded, ",");
        // This result is too long to list in the table, so its size is checked here and its
        // content by the Python comparison below. Splitting from /3 down to /32 leaves one range
        // for each prefix length from /4 to /32, which makes 29. The included list is compared
        // too, because other cases also expect no IPv6 ranges.
        if (c.ipv6.empty() && c.included == std::vector<std::string>{"2000::/3"}) {
            EXPECT_EQ(ipv6.size(), 29U) << label;  // 2000::/3 less one /32: one range per split level
        } else {
            EXPECT_EQ(texts(ipv4), c.ipv4) << label;
            EXPECT_EQ(texts(ipv6), c.ipv6) << label;
        }
        // Both sides are sorted here, so this compares only which ranges are present; the order
        // was checked above.
        EXPECT_EQ(python_remainder(c.included, c.excluded), sorted_line(ipv4) + "|" + sorted_line(ipv6)) << label;
    }
}

TEST(TunnelRoutes, WholeSpaceLessOneAddress) {
    auto [ipv4, ipv6] = compute({"0.0.0.0/0"}, {"1.2.3.4"});
    auto v4 = texts(ipv4);
    ASSERT_EQ(v4.size(), 32U);
    EXPECT_EQ(std::vector<std::string>(v4.begin(), v4.begin() + 3),
              (std::vector<std::string>{"0.0.0.0/8", "1.0.0.0/15", "1.2.0.0/23"}));
    EXPECT_EQ(std::vector<std::string>(v4.end() - 2, v4.end()),
              (std::vector<std::string>{"64.0.0.0/2", "128.0.0.0/1"}));
    EXPECT_TRUE(ipv6.empty());
    EXPECT_EQ(python_remainder({"0.0.0.0/0"}, {"1.2.3.4"}), sorted_line(ipv4) + "|");
}

// A text that does not parse stays in the list as an invalid range, ahead of the valid ones.
TEST(TunnelRoutes, UnparsedTextsReachTheList) {
    auto [ipv4, ipv6] = compute({"10.0.0.0/8", "10.0.0.0/8; reboot"}, {"11.0.0.0/8"});
    ASSERT_EQ(ipv4.size(), 2U);
    EXPECT_FALSE(ipv4[0].valid());
    EXPECT_EQ(ipv4[1].to_string(), "10.0.0.0/8");
    EXPECT_TRUE(ipv6.empty());
}

TEST(TunnelRoutes, SplitAndHalves) {
    auto halves = split_cidr_range(CidrRange("10.0.0.0/8"));
    ASSERT_TRUE(halves.has_value());
    EXPECT_EQ(halves->first.to_string(), "10.0.0.0/9");
    EXPECT_EQ(halves->second.to_string(), "10.128.0.0/9");
    // A /32 has no bit left to split on, so the result is empty.
    EXPECT_FALSE(split_cidr_range(CidrRange("1.2.3.4/32")).has_value());

    // Each occurrence of the range is removed and adds its own pair of halves at the end, so a
    // duplicate yields two pairs, and the other ranges move to the front.
    std::vector<CidrRange> list{CidrRange("0.0.0.0/0"), CidrRange("1.0.0.0/8"), CidrRange("0.0.0.0/0")};
    replace_with_halves(list, CidrRange("0.0.0.0/0"));
    EXPECT_EQ(texts(list),
              (std::vector<std::string>{"1.0.0.0/8", "0.0.0.0/1", "128.0.0.0/1", "0.0.0.0/1", "128.0.0.0/1"}));
    std::vector<CidrRange> two{CidrRange("10.0.0.0/8"), CidrRange("11.0.0.0/8")};
    auto left = subtract_cidr_ranges(two, std::vector<CidrRange>{CidrRange("10.0.0.0/9"), CidrRange("11.0.0.0/8")});
    EXPECT_EQ(texts(left), (std::vector<std::string>{"10.128.0.0/9"}));
}

TEST(OsTunnelSettings, DefaultsAndCopies) {
    const auto* d = vpn_os_tunnel_settings_defaults();
    EXPECT_STREQ(d->ipv4_address, "172.16.219.2");
    EXPECT_STREQ(d->ipv6_address, "fd01::2");
    EXPECT_EQ(defaults_of(d->included_routes, d->included_routes_count),
              (std::vector<std::string>{"0.0.0.0/0", "2000::/3"}));
    EXPECT_EQ(
        defaults_of(d->excluded_routes, d->excluded_routes_count),
        (std::vector<std::string>{"10.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/3"}));
    EXPECT_EQ(d->mtu, 9000);
    // Servers somebody answers on, whose queries the default routes take into the tunnel: no
    // documentation addresses, which nothing answers on.
    EXPECT_EQ(defaults_of(d->dns_servers, d->dns_servers_count), (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
    TunnelRoutes routes = compute(defaults_of(d->included_routes, d->included_routes_count),
                                  defaults_of(d->excluded_routes, d->excluded_routes_count));
    // Ties two defaults together: whoever changes the servers or the excluded routes must keep
    // each server inside a computed route. Only the IPv4 list is searched, so an IPv6 server would
    // fail here.
    for (size_t i = 0; i < d->dns_servers_count; ++i) {
        auto address = CidrRange::get_address_from_string(d->dns_servers[i]);
        ASSERT_TRUE(address.has_value()) << d->dns_servers[i];
        EXPECT_TRUE(std::any_of(routes.first.begin(), routes.first.end(), [&](const CidrRange& r) {
            return r.contains(Uint8View(*address));
        })) << d->dns_servers[i];
        for (const char* documentation : {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}) {
            EXPECT_FALSE(CidrRange(documentation).contains(Uint8View(*address))) << d->dns_servers[i];
        }
    }
    EXPECT_STREQ(d->device_name, "");
    EXPECT_FALSE(d->use_existing);

    // A plain struct copy shares its pointers with the defaults, so custom owns nothing and must
    // not be passed to the destroy function. Changing its fields leaves the defaults as they are.
    VpnOsTunnelSettings custom = *d;
    custom.ipv6_address = nullptr;
    // Pointer and count are cleared together, so that the count does not describe a list that is
    // gone.
    custom.dns_servers = nullptr;
    custom.dns_servers_count = 0;
    custom.use_existing = true;
    VpnOsTunnelSettingsPtr copy{vpn_os_tunnel_settings_clone(&custom)};
    // A different pointer with equal text shows that the clone has strings and lists of its own,
    // while fields that were null stay null.
    EXPECT_NE(copy->ipv4_address, d->ipv4_address);
    EXPECT_STREQ(copy->ipv4_address, d->ipv4_address);
    EXPECT_EQ(copy->ipv6_address, nullptr);
    EXPECT_NE(copy->excluded_routes, d->excluded_routes);
    EXPECT_EQ(defaults_of(copy->excluded_routes, copy->excluded_routes_count),
              defaults_of(d->excluded_routes, d->excluded_routes_count));
    EXPECT_EQ(copy->dns_servers, nullptr);
    EXPECT_EQ(copy->mtu, 9000);
    EXPECT_TRUE(copy->use_existing);
    // Destroying null must be harmless; the check is simply that the test gets past this call.
    vpn_os_tunnel_settings_destroy(nullptr);
}

TEST(OsTunnelSettings, SplitAddressesByFamily) {
    const char* addresses[] = {"1.2.3.4", "::1", "garbage", "fe80::1", "5.6.7.8", ""};
    // Addresses keep their input order within each family and are joined with commas, while a text
    // that is not an address, such as "garbage", is dropped without an error.
    auto [v4, v6] = split_addresses_by_family(addresses, std::size(addresses));
    EXPECT_EQ(v4, "1.2.3.4,5.6.7.8");
    EXPECT_EQ(v6, "::1,fe80::1");
    EXPECT_EQ(split_addresses_by_family(nullptr, 0), (std::pair<std::string, std::string>{}));
    // The separator goes only between elements, and join accepts vectors of both string and
    // string_view.
    EXPECT_EQ(utils::join(std::vector<std::string>{}, ", "), "");
    EXPECT_EQ(utils::join(std::vector<std::string_view>{"a", "b", "c"}, ", "), "a, b, c");
}

TEST(OsTunnelSettings, HostRangesAndDeviceNames) {
    EXPECT_EQ(make_host_range("172.16.219.2/24").to_string(), "172.16.219.2/32");  // a prefix given is dropped
    EXPECT_EQ(make_host_range("172.16.219.2").to_string(), "172.16.219.2/32");
    EXPECT_EQ(make_host_range("fd01::2/64").to_string(), "fd01::2/128");
    // Trailing text makes the whole range invalid instead of being cut off after the address.
    EXPECT_FALSE(make_host_range("172.16.219.2; reboot").valid());
    // Null is accepted as input and gives a range that carries an error text.
    EXPECT_EQ(make_host_range(nullptr).error(), "Empty CIDR range string");

    struct Case {
        std::string_view device;
        // No value means that the device name is refused.
        std::optional<std::string> request;
    };
    // The number is parsed and written back, so utun007 becomes utun7. It must fit 32 bits:
    // 4294967295 passes and 4294967296 does not. The prefix is case-sensitive, and signs, blanks
    // and trailing letters are refused. The pattern utun%d can come out as a request but is not
    // accepted as a device name.
    const Case cases[] = {
        {"", "utun%d"},           {"utun0", "utun0"},
        {"utun007", "utun7"},     {"utun4294967295", "utun4294967295"},
        {"utun", std::nullopt},   {"utunX", std::nullopt},
        {"utun1a", std::nullopt}, {"tun1", std::nullopt},
        {"UTUN1", std::nullopt},  {"utun4294967296", std::nullopt},
        {"utun-1", std::nullopt}, {"utun+1", std::nullopt},
        {"utun%d", std::nullopt}, {" utun1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tun_name_request(c.device), c.request) << c.device;
    }
}

TEST(ExecWithOutput, StatusAndOutput) {
    struct Case {
        std::vector<std::string> argv;
        std::string output;
        int32_t status;
    };
    // Standard output and standard error arrive in one text, in the order written. In the two kill
    // cases $$ is the shell's own process id, so the shell itself dies from the signal, and the
    // expected statuses are 137 and 143.
    const Case cases[] = {
        {{"printf", "%s", "hello"}, "hello", 0},
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "out\nerr\n", 3},
        // no shell: metacharacters reach the program as they are
        {{"printf", "%s|", "a; touch x", "$(id)", "`id`", "'q'"}, "a; touch x|$(id)|`id`|'q'|", 0},
        // a signal ends the command: failed, 128 + the signal number
        {{"sh", "-c", "kill -KILL $$"}, "", 128 + 9},
        {{"sh", "-c", "kill -TERM $$"}, "", 128 + 15},
        // standard input is empty
        {{"cat"}, "", 0},
        {{"false"}, "", 1},
    };
    for (const auto& c : cases) {
        auto r = exec_with_output(c.argv);
        std::string label = utils::join(c.argv, " ");
        // A non-zero status still counts as a value here; an error means that the command could
        // not be run. The error text is evaluated only when the assertion fails, so it is not read
        // on success.
        ASSERT_TRUE(r.has_value()) << label << ": " << r.error()->str();
        EXPECT_EQ(r->output, c.output) << label;
        EXPECT_EQ(r->status, c.status) << label;
    }
    // 300000 bytes exceed the usual 64 KiB pipe buffer of Linux, so the output must be drained
    // while the child runs; waiting for its exit first would block both sides. As all bytes are
    // zero, the output must also be kept by length and not as a C string.
    auto r = exec_with_output({"head", "-c", "300000", "/dev/zero"});  // many pipe buffers
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->output, std::string(300000, '\0'));
}

TEST(ExecWithOutput, MissingProgram) {
    auto r = exec_with_output({"/nonexistent/program-of-no-one"});
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->code(), EE_POPEN);
    EXPECT_TRUE(r.error()->str().find(": popen(): ") != std::string::npos) << r.error()->str();
    // An empty argument vector names no program and is reported as an error too.
    EXPECT_TRUE(exec_with_output({}).has_error());
    EXPECT_EQ(code_text(EE_PCLOSE), "pclose()");
}

TEST(ExecWithOutput, SysCmdLogLines) {
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    std::vector<std::string> lines;
    {
        // The inner block ends the capture before the level is reset, so the lines are copied out
        // first.
        test::LogCapture capture;
        // The log gets the output without its trailing blank lines, while the prompt line shows
        // the argument unchanged, line breaks included.
        sys_cmd({"printf", "%s", "first line\n \t\n\n"});
        sys_cmd({"true"});
        sys_cmd({"sh", "-c", "exit 7"});
        sys_cmd({"/nonexistent/program-of-no-one", "x"});
        for (const auto& [level, line] : capture.lines()) {
            // Failures are logged at debug as well, not at a higher level.
            EXPECT_EQ(level, LOG_LEVEL_DEBUG);
            lines.push_back(line);
        }
    }
    // Reset before the assertions, because a failing ASSERT leaves the test at once and would skip
    // it.
    Logger::set_default_level(LOG_LEVEL_INFO);
    std::string prompt{geteuid() == 0 ? "#" : "$"};
    EXPECT_EQ(command_prompt(), prompt);
    // Two lines for printf, one for true, two for the failing shell and two for the missing
    // program make 7.
    ASSERT_EQ(lines.size(), 7U) << utils::join(lines, "\n");
    EXPECT_EQ(lines[0], "OS_TUNNEL sys_cmd: " + prompt + " printf %s first line\n \t\n\n");
    EXPECT_EQ(lines[1], "OS_TUNNEL sys_cmd: first line");
    EXPECT_EQ(lines[2], "OS_TUNNEL sys_cmd: " + prompt + " true");  // nothing printed: no output line
    EXPECT_EQ(lines[3], "OS_TUNNEL sys_cmd: " + prompt + " sh -c exit 7");
    EXPECT_EQ(lines[4], "OS_TUNNEL sys_cmd: Exit code: 7");
    EXPECT_EQ(lines[5], "OS_TUNNEL sys_cmd: " + prompt + " /nonexistent/program-of-no-one x");
    EXPECT_TRUE(lines[6].starts_with("OS_TUNNEL sys_cmd: Error at ")) << lines[6];
}

TEST(ExecWithOutput, SysCmdWithOutput) {
    auto ok = tunnel_utils::sys_cmd_with_output({"printf", "%s", "text \n"});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, "text \n");  // not trimmed
    // Unlike exec_with_output, this function turns a non-zero exit into an error, whose message
    // gives the exit code but not the printed text.
    auto failed = tunnel_utils::sys_cmd_with_output({"sh", "-c", "echo no; exit 2"});
    ASSERT_TRUE(failed.has_error());
    EXPECT_EQ(failed.error()->code(), tunnel_utils::EE_COMMAND_FAILURE);
    EXPECT_EQ(failed.error()->message(), "Command failed: Non-zero exit code: 2");
    auto missing = tunnel_utils::sys_cmd_with_output({"/nonexistent/program-of-no-one"});
    ASSERT_TRUE(missing.has_error());
    EXPECT_EQ(missing.error()->code(), tunnel_utils::EE_POPEN);
    EXPECT_TRUE(missing.error()->message().starts_with("popen() failed: Error at ")) << missing.error()->message();
    // The inner error is written into the message text and not attached as a cause.
    EXPECT_EQ(missing.error()->cause(), nullptr);
    EXPECT_EQ(tunnel_utils::code_text(tunnel_utils::EE_COMMAND_FAILURE), "Command failure");
}

}  // namespace
}  // namespace hc
