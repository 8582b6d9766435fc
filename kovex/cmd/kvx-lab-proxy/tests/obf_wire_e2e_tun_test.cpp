// End to end over the obfuscated wire against an independent far end: kvx-lab-proxy in a client namespace,
// the project's own standard-protocol peer (std_peer.py, which also speaks the obfuscated wire) on a kernel
// TUN in a far namespace, joined by a veth. Random prefixes, type ranges, header protection, random trailers,
// junk and (from the far end) a special datagram are all on. A capture on the veth classifies every datagram
// under the far end's settings: each one the proxy sends is a handshake or transport message, except the junk
// right before its initiation, so the first CONNECT needs no retransmission.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "kovex/device/tests/test_keys.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

using kovextest::b64;
using kovextest::hex;
using kovextest::KeyPair;

struct Seen {
    std::string way, kind;
    size_t size = 0;
};

std::vector<Seen> parseClassified(const std::string& text) {
    std::vector<Seen> out;
    std::istringstream in(text);
    for (Seen s; in >> s.way >> s.kind >> s.size;) out.push_back(s);
    return out;
}

// What a sender puts ahead of each initiation: its special datagrams (their sizes, in order), then `junk`
// datagrams of [junkMin, junkMax) bytes; the far end classifies none of them.
struct Burst {
    std::vector<size_t> specials;
    size_t junk = 0, junkMin = 0, junkMax = 0;
};

// Checks one direction's datagrams in order: only the allowed kinds, and unknown ones only as the burst right
// ahead of an initiation. Returns the number of initiations.
int checkDirection(const std::vector<Seen>& all, const std::string& way, const std::vector<std::string>& allowed,
                   const Burst& burst) {
    std::vector<Seen> seen;
    for (const auto& s : all)
        if (s.way == way) seen.push_back(s);
    int inits = 0;
    std::vector<size_t> run;  // sizes of the unclassified datagrams since the last classified one
    for (size_t i = 0; i < seen.size(); ++i) {
        const auto& s = seen[i];
        SCOPED_TRACE(way + " datagram " + std::to_string(i) + ": " + s.kind + " " + std::to_string(s.size));
        if (s.kind == "unknown") {
            run.push_back(s.size);
            continue;
        }
        if (s.kind == "init") {
            ++inits;
            EXPECT_EQ(run.size(), burst.specials.size() + burst.junk) << "the burst ahead of an initiation";
            for (size_t k = 0; k < run.size(); ++k) {
                if (k < burst.specials.size()) {
                    EXPECT_EQ(run[k], burst.specials[k]) << "special datagram " << k;
                } else {
                    EXPECT_GE(run[k], burst.junkMin) << "junk datagram " << k;
                    EXPECT_LT(run[k], burst.junkMax) << "junk datagram " << k;
                }
            }
        } else {
            EXPECT_TRUE(run.empty()) << run.size() << " datagrams the far end cannot classify";
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), s.kind), allowed.end());
        }
        run.clear();
    }
    EXPECT_TRUE(run.empty()) << run.size() << " datagrams at the end the far end cannot classify";
    return inits;
}

}  // namespace

TEST(LabProxyObfuscatedWire, DownloadAgainstIndependentFarEnd) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("python3");
    ASSERT_GE(sodium_init(), 0);
    testsupport::NetNs client("t52l"), far("t52l");
    testsupport::sh("ip link add t52la netns " + client.name() + " type veth peer name t52lb netns " + far.name());
    client.sh("ip addr add 10.98.0.1/24 dev t52la && ip link set t52la up");
    far.sh("ip addr add 10.98.0.2/24 dev t52lb && ip link set t52lb up");

    KeyPair c, f;
    unsigned char hpKey[32];
    randombytes_buf(hpKey, sizeof hpKey);
    // Both ends' wire settings. The far end's special datagram is 3 + 8 + 4 + 12 = 27 bytes. The type ranges are
    // narrow: with random trailers on, any datagram longer than a kind's message whose type window unmasks into
    // that kind's range takes that kind, so wide ranges would let junk and transport messages pass for others.
    const struct {
        const char *profile, *device, *value;
    } wire[] = {
        {"S1", "s1", "15"},
        {"S2", "s2", "13"},
        {"S3", "s3", "12"},
        {"S4", "s4", "16"},
        {"H1", "h1", "1000001-1000004"},
        {"H2", "h2", "2000001-2000004"},
        {"H3", "h3", "3000001-3000004"},
        {"H4", "h4", "4000001-4000016"},
        {"Jc", "jc", "3"},
        {"Jmin", "jmin", "40"},
        {"Jmax", "jmax", "70"},
    };
    std::string profileWire, farWire;
    for (const auto& w : wire) {
        profileWire += std::string(w.profile) + " = " + w.value + "\n";
        farWire += std::string(w.device) + "=" + w.value + "\n";
    }
    testsupport::TempDir dir;
    const auto farCfg = dir.path() / "far.cfg";
    testsupport::write_file(farCfg, "private_key=" + hex(f.sk) + "\npeer_public_key=" + hex(c.pk) +
                                        "\nlisten_port=51820\n" + farWire + "header_protection_key=" + hex(hpKey) +
                                        "\nrandom_trailers=true\ni1=<b 0xc0ffee><rc 8><t><r 12>\ninitiate=1\n");
    testsupport::write_file(dir.path() / "client.conf", "[Interface]\nPrivateKey = " + b64(c.sk) +
                                                            "\nAddress = 10.67.0.2/32\nDNS = 10.67.0.1\nMTU = 1400\n" +
                                                            profileWire + "HeaderProtectionKey = " + b64(hpKey) +
                                                            "\nRandomTrailers = on\n[Peer]\nPublicKey = " + b64(f.pk) +
                                                            "\nEndpoint = 10.98.0.2:51820\nAllowedIPs = 0.0.0.0/0\n");

    const auto tests = testsupport::source_dir() / "kovex/device/tests";
    testsupport::Child peer(far.wrap({"python3", (tests / "std_peer.py").string(), "tun", farCfg.string(), "kvt0"}));
    ASSERT_TRUE(testsupport::wait_until([&] { return peer.out().find("up") != std::string::npos; }, 10s)) << peer.err();
    far.sh("ip addr add 10.67.0.1/24 dev kvt0 && ip link set kvt0 mtu 1400 up");
    testsupport::Child capture(far.wrap({"python3", (tests / "capture.py").string(), "t52lb", "51820", "24"}));
    ASSERT_TRUE(testsupport::wait_until([&] { return capture.out().find("ready") != std::string::npos; }, 10s))
        << capture.err();

    testsupport::TempDir www;
    testsupport::sh("head -c 16777216 /dev/urandom > " + (www.path() / "blob").string() + " && echo hello > " +
                    (www.path() / "small").string());
    testsupport::Child http(
        far.wrap({"python3", "-m", "http.server", "--bind", "10.67.0.1", "--directory", www.path().string(), "8080"}));
    far.sh("for i in $(seq 100); do ss -ltn | grep -qF '10.67.0.1:8080 ' && exit 0; sleep 0.05; done; exit 1");

    testsupport::Child proxy(client.wrap({testsupport::built_program("kvx-lab-proxy").string(), "-config",
                                          (dir.path() / "client.conf").string(), "-listen", "127.0.0.1:18080"}));
    ASSERT_TRUE(
        testsupport::wait_until([&] { return proxy.err().find("ready=127.0.0.1:18080") != std::string::npos; }, 5s))
        << proxy.err() << proxy.out();

    // The first CONNECT carries the whole download.
    const auto got = dir.path() / "got";
    auto r = testsupport::run(client.wrap({"curl", "-sS", "--max-time", "60", "-p", "-x", "http://127.0.0.1:18080",
                                           "-o", got.string(), "http://10.67.0.1:8080/blob"}));
    ASSERT_EQ(r.status, 0) << r.err << proxy.out() << peer.err();
    EXPECT_EQ(testsupport::file_sha256(got), testsupport::file_sha256(www.path() / "blob"));

    // The far end starts a handshake of its own (special and junk datagrams ahead of it); the proxy answers and
    // the tunnel carries on with the new keys.
    ASSERT_TRUE(testsupport::wait_until([&] { return peer.out().find("initiated") != std::string::npos; }, 10s))
        << peer.out() << peer.err();
    r = testsupport::run(client.wrap(
        {"curl", "-sS", "--max-time", "20", "-p", "-x", "http://127.0.0.1:18080", "http://10.67.0.1:8080/small"}));
    EXPECT_EQ(r.out, "hello\n") << r.err;

    auto count = [](const std::string& text, const std::string& start) {
        size_t n = 0;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) n += line.rfind(start, 0) == 0;
        return n;
    };
    // Every datagram the far end took is in the capture before it stops.
    testsupport::wait_until([&] { return count(capture.out(), "in ") >= count(peer.out(), "rx "); }, 5s);
    capture.signal(SIGTERM);
    capture.wait(5s);
    testsupport::RunOptions in;
    in.input = capture.out();
    auto classified = testsupport::run({"python3", (tests / "std_peer.py").string(), "classify", farCfg.string()}, in);
    ASSERT_EQ(classified.status, 0) << classified.err;
    auto seen = parseClassified(classified.out);
    ASSERT_FALSE(seen.empty());
    SCOPED_TRACE("first datagrams:\n" + classified.out.substr(0, 400));
    // What the proxy sent: one initiation (no retry), its three junk datagrams, transport messages, and the
    // response to the far end's handshake.
    EXPECT_EQ(checkDirection(seen, "in", {"transport", "response"}, Burst{{}, 3, 40, 70}), 1);
    // What the far end sent: its special datagram and junk ahead of its initiation, its responses, transport.
    EXPECT_EQ(checkDirection(seen, "out", {"transport", "response"}, Burst{{27}, 3, 40, 70}), 1);
    // The far end's own view agrees with the capture: every datagram it got was classified but the junk.
    const size_t rxAll = count(peer.out(), "rx "), rxUnknown = count(peer.out(), "rx unknown ");
    EXPECT_EQ(rxUnknown, 3u) << peer.out().substr(0, 2000);
    size_t capturedIn = 0;
    for (const auto& s : seen) capturedIn += s.way == "in";
    EXPECT_EQ(rxAll, capturedIn);
}
