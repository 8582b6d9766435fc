// Build-time generator of the embedded Russian address list.
//
//   ru_ip_gen GeoIP.dat GeoIPv6.dat OUT.cpp
//
// Reads the country databases (country RU), turns each run of Russian
// addresses into the fewest CIDR prefixes that cover it exactly, and writes a
// C++ source defining vc::ruAddressListText(): one prefix per line, each line
// ended by a line feed, the IPv4 prefixes in ascending order followed by the
// IPv6 prefixes in ascending order.
#include <GeoIP.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

__extension__ typedef unsigned __int128 u128;

struct Closer {
    GeoIP* gi;
    ~Closer() {
        if (gi) GeoIP_delete(gi);
    }
};

bool isRu(int id) {
    const char* code = id > 0 ? GeoIP_code_by_id(id) : nullptr;
    return code && std::strcmp(code, "RU") == 0;
}

// Inclusive runs of addresses, in ascending order, adjacent runs merged.
template <typename T>
void addRun(std::vector<std::pair<T, T>>& runs, T start, T end) {
    if (!runs.empty() && runs.back().second + 1 == start) {
        runs.back().second = end;
    } else {
        runs.emplace_back(start, end);
    }
}

bool ipv4Runs(const char* path, std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    Closer db{GeoIP_open(path, GEOIP_MEMORY_CACHE)};
    if (!db.gi) {
        std::cerr << "ru_ip_gen: cannot open " << path << "\n";
        return false;
    }
    uint64_t ip = 0;
    while (ip <= 0xffffffffULL) {
        char* text = GeoIP_num_to_addr(static_cast<unsigned long>(ip));
        GeoIPLookup gl{};
        char** range = GeoIP_range_by_ip_gl(db.gi, text, &gl);
        std::free(text);
        if (!range || !range[0] || !range[1]) {
            std::cerr << "ru_ip_gen: range lookup failed\n";
            if (range) GeoIP_range_by_ip_delete(range);
            return false;
        }
        const uint64_t start = GeoIP_addr_to_num(range[0]);
        const uint64_t end = GeoIP_addr_to_num(range[1]);
        GeoIP_range_by_ip_delete(range);
        if (start > ip || end < ip) {
            std::cerr << "ru_ip_gen: range does not hold its address\n";
            return false;
        }
        GeoIPLookup gl2{};
        if (isRu(GeoIP_id_by_ipnum_gl(db.gi, static_cast<unsigned long>(ip), &gl2))) addRun(runs, ip, end);
        ip = end + 1;
    }
    return true;
}

in6_addr toIn6(u128 v) {
    in6_addr a{};
    for (int i = 15; i >= 0; --i) {
        a.s6_addr[i] = static_cast<uint8_t>(v & 0xff);
        v >>= 8;
    }
    return a;
}

// The database repeats the IPv4 data in address ranges that carry an IPv4
// address (IPv4-compatible, IPv4-mapped, 6to4, Teredo); only native global
// unicast blocks (2000::/3 without 2002::/16 and 2001::/32) belong in the
// IPv6 part of the list. Records are aligned blocks smaller than these
// ranges, so looking at the start is enough.
bool nativeV6(u128 start) {
    const unsigned top16 = static_cast<unsigned>(start >> 112);
    const unsigned top32 = static_cast<unsigned>(start >> 96);
    if ((top16 & 0xe000) != 0x2000) return false;
    return top16 != 0x2002 && top32 != 0x20010000;
}

bool ipv6Runs(const char* path, std::vector<std::pair<u128, u128>>& runs) {
    Closer db{GeoIP_open(path, GEOIP_MEMORY_CACHE)};
    if (!db.gi) {
        std::cerr << "ru_ip_gen: cannot open " << path << "\n";
        return false;
    }
    // Teredo addresses would otherwise be looked up by the IPv4 address they carry.
    GeoIP_enable_teredo(db.gi, 0);
    const u128 all = ~static_cast<u128>(0);
    u128 ip = 0;
    while (true) {
        GeoIPLookup gl{};
        const int id = GeoIP_id_by_ipnum_v6_gl(db.gi, toIn6(ip), &gl);
        if (gl.netmask < 1 || gl.netmask > 128) {
            std::cerr << "ru_ip_gen: bad netmask " << gl.netmask << "\n";
            return false;
        }
        // The record covers the block of the returned netmask around ip.
        const int hostBits = 128 - gl.netmask;
        const u128 hostMask = hostBits == 128 ? all : ((static_cast<u128>(1) << hostBits) - 1);
        const u128 start = ip & ~hostMask;
        const u128 end = start | hostMask;
        if (isRu(id) && nativeV6(start)) addRun(runs, ip, end);
        if (end == all) break;
        ip = end + 1;
    }
    return true;
}

template <typename T>
T lowMask(int bits) {
    return bits >= static_cast<int>(sizeof(T) * 8) ? ~static_cast<T>(0) : ((static_cast<T>(1) << bits) - 1);
}

// The fewest prefixes that cover [start, end] exactly, ascending: each time
// the largest aligned block that starts at `start` and ends within the run.
template <typename T>
std::vector<std::pair<T, int>> toPrefixes(T start, T end, int width) {
    std::vector<std::pair<T, int>> out;
    while (true) {
        int size = width;
        while (size > 0 && ((start & lowMask<T>(size)) != 0 || end - start < lowMask<T>(size))) --size;
        out.emplace_back(start, width - size);
        const T last = start + lowMask<T>(size);
        if (last >= end) break;
        start = last + 1;
    }
    return out;
}

std::string v4Text(uint64_t v) {
    char buf[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = htonl(static_cast<uint32_t>(v));
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Canonical IPv6 text (RFC 5952), written here so the generator needs no library of ours.
std::string v6Text(u128 v) {
    unsigned g[8];
    for (int i = 7; i >= 0; --i) {
        g[i] = static_cast<unsigned>(v & 0xffff);
        v >>= 16;
    }
    int zs = -1, ze = -1;
    for (int i = 0; i < 8; ++i) {
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i >= 2 && j - i > ze - zs) {
            zs = i;
            ze = j;
        }
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == zs) {
            out += "::";
            i = ze;
            if (i >= 8) break;
        } else if (i > 0) {
            out += ':';
        }
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: ru_ip_gen GeoIP.dat GeoIPv6.dat OUT.cpp\n";
        return 2;
    }
    std::vector<std::pair<uint64_t, uint64_t>> runs4;
    std::vector<std::pair<u128, u128>> runs6;
    if (!ipv4Runs(argv[1], runs4) || !ipv6Runs(argv[2], runs6)) return 1;

    std::vector<std::string> lines;
    for (const auto& [s, e] : runs4) {
        for (const auto& [p, bits] : toPrefixes<uint64_t>(s, e, 32))
            lines.push_back(v4Text(p) + "/" + std::to_string(bits));
    }
    const size_t count4 = lines.size();
    for (const auto& [s, e] : runs6) {
        for (const auto& [p, bits] : toPrefixes<u128>(s, e, 128))
            lines.push_back(v6Text(p) + "/" + std::to_string(bits));
    }
    if (count4 == 0 || lines.size() == count4) {
        std::cerr << "ru_ip_gen: no Russian addresses found\n";
        return 1;
    }

    const std::string out = argv[3];
    const std::string temp = out + ".tmp";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f << "// Generated by ru_ip_gen from the GeoIP country databases; do not edit.\n"
          << "// " << count4 << " IPv4 and " << lines.size() - count4 << " IPv6 prefixes.\n"
          << "#include <string_view>\n\n#include \"ru_ip.h\"\n\nnamespace vc {\n\n"
          << "namespace {\n"
          // One literal longer than the 65536 bytes the standard guarantees;
          // both compilers of the build take it, but -Wpedantic says so.
          << "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n"
          << "constexpr char kList[] =\n";
        for (const auto& l : lines) f << "    \"" << l << "\\n\"\n";
        f << "    ;\n}  // namespace\n\n"
          << "std::string_view ruAddressListText() { return std::string_view(kList, sizeof kList - 1); }\n\n"
          << "}  // namespace vc\n";
        f.close();
        if (!f) {
            std::cerr << "ru_ip_gen: cannot write " << temp << "\n";
            std::remove(temp.c_str());
            return 1;
        }
    }
    if (std::rename(temp.c_str(), out.c_str()) != 0) {
        std::cerr << "ru_ip_gen: cannot rename onto " << out << "\n";
        std::remove(temp.c_str());
        return 1;
    }
    std::cout << "ru_ip_gen: " << count4 << " IPv4 and " << lines.size() - count4 << " IPv6 prefixes\n";
    return 0;
}
