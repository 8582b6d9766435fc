// The Kovex profile reader: a table of profiles and what they read into.
#include "kovex/cmd/kvx-lab-proxy/profile.h"

#include <gtest/gtest.h>

#include "test_support.h"

using kovex::labproxy::DecodeKey;
using kovex::labproxy::Profile;
using kovex::labproxy::ReadProfile;

namespace {

// 32 bytes 0x00..0x1f and 32 bytes of 0xff, in base64 and hex.
const std::string K1 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string H1 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string K2 = "//////////////////////////////////////////8=";
const std::string H2 = std::string(64, 'f');

// The text ends inside [Peer], so a line that a test appends lands in that section. The MTU,
// Address and DNS rows below rely on such lines still being read there.
const std::string Base = "[Interface]\nPrivateKey = " + K1 +
                         "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n\n[Peer]\nPublicKey = " + K2 +
                         "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n";

// An empty err means the profile was accepted. p is kept after a failure too, so that tests can
// check what a refused read leaves behind.
struct Read {
    std::optional<std::string> err;
    Profile p;
};

Read readText(const std::string& text) {
    testsupport::TempDir dir;
    auto path = dir.path() / "p.conf";
    testsupport::write_file(path, text);
    Read r;
    r.err = ReadProfile(path.string(), r.p);
    return r;
}

}  // namespace

// Base has no MTU line, so 1280 is the reader's default. The address loses its /32, keys turn from
// base64 into hex, and Address and DNS go to their own fields and not into the config text.
TEST(ProfileReader, BaseProfile) {
    auto r = readText(Base);
    ASSERT_FALSE(r.err) << *r.err;
    ASSERT_EQ(r.p.addresses.size(), 1u);
    EXPECT_EQ(r.p.addresses[0].String(), "10.8.0.2");
    ASSERT_EQ(r.p.dns.size(), 1u);
    EXPECT_EQ(r.p.dns[0].String(), "10.8.0.1");
    EXPECT_EQ(r.p.mtu, 1280);
    EXPECT_EQ(r.p.config,
              "private_key=" + H1 + "\npublic_key=" + H2 + "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");
}

TEST(ProfileReader, Table) {
    // Removes one line together with its newline, hence size() + 1. If the line is not in the
    // text, find returns npos and erase throws, so a mistyped row cannot quietly test the
    // unchanged profile.
    auto without = [](const std::string& s, const std::string& line) {
        std::string r = s;
        r.erase(r.find(line), line.size() + 1);
        return r;
    };
    // An empty err means the profile must be accepted, "*" means any error will do, and an empty
    // config skips the content check. The MTU rows pin the limits: 575 and 1501 are refused, 576
    // and +1500 accepted. Some values are passed on unchecked, such as "maybe" for RandomTrailers.
    // A missing Endpoint is refused with one allowed range but accepted with two.
    struct Case {
        std::string name, text, err, config;  // config: a line the text must contain
    } cases[] = {
        {"no endpoint", without(Base, "Endpoint = 192.0.2.1:51820"), "incomplete test profile", ""},
        {"no endpoint, two allowed", without(Base, "Endpoint = 192.0.2.1:51820") + "AllowedIPs = ::/0\n", "",
         "allowed_ip=::/0\n"},
        {"allowed list", Base + "AllowedIPs = 10.0.0.0/8 , ::/0\n", "", "allowed_ip=10.0.0.0/8\nallowed_ip=::/0\n"},
        {"trailers on", Base + "RandomTrailers = on\n", "", "random_trailers=true\n"},
        {"trailers off", Base + "RandomTrailers = off\n", "", "random_trailers=false\n"},
        {"trailers other", Base + "RandomTrailers = maybe\n", "", "random_trailers=maybe\n"},
        {"two addresses", Base + "Address = 10.8.0.3/32\n", "incomplete test profile", ""},
        {"address list", "Address = 10.8.0.2/32, 10.8.0.3/32\n" + without(Base, "Address = 10.8.0.2/32"), "*", ""},
        {"address no length", "Address = 10.8.0.2\n" + without(Base, "Address = 10.8.0.2/32"), "*", ""},
        {"mtu 575", Base + "MTU = 575\n", "incomplete test profile", ""},
        {"mtu 1501", Base + "MTU = 1501\n", "incomplete test profile", ""},
        {"mtu 576", Base + "MTU = 576\n", "", ""},
        {"mtu +1500", Base + "MTU = +1500\n", "", ""},
        {"mtu word", Base + "MTU = big\n", "*", ""},
        {"I1", Base + "I1 = <b 0x01>\n", "unknown profile field", ""},
        {"lower case key", "privatekey = " + K1 + "\n" + Base, "unknown profile field", ""},
        {"empty key", Base + "= 1\n", "unknown profile field", ""},
        {"no equals", Base + "Jc\n", "invalid profile record", ""},
        {"bad section", Base + "[Peers]\n", "invalid profile record", ""},
        {"key comment", Base + "PresharedKey = " + K1 + " # psk\n", "invalid key length or encoding", ""},
        {"short key", Base + "PresharedKey = AAAA\n", "invalid key length or encoding", ""},
        {"value comment kept", Base + "Jc = 4 # junk\n", "", "jc=4 # junk\n"},
        {"no dns", without(Base, "DNS = 10.8.0.1"), "incomplete test profile", ""},
        {"empty dns", Base + "DNS =\n", "*", ""},
        {"dns list", Base + "DNS = 10.8.0.9, fd00::1\n", "", ""},
        {"crlf and comments", "# c\r\n" + Base + "\r\n  # indented\r\n", "", ""},
        {"wire settings", Base + "HeaderProtectionKey = " + K1 + "\nS1 = 10\nH1 = 5-9\nContentPaddingAddition = 16\n",
         "", "header_protection_key=" + H1 + "\n"},
        {"long line", Base + "Jc = " + std::string(70000, '1') + "\n", "profile line too long", ""},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = readText(k.text);
        if (k.err.empty()) {
            // A failed ASSERT leaves the whole test, so the rows after it do not run, while a
            // failed EXPECT lets the loop go on.
            ASSERT_FALSE(r.err) << *r.err;
            if (!k.config.empty()) {
                EXPECT_NE(r.p.config.find(k.config), std::string::npos) << r.p.config;
            }
            // Every accepted profile must give complete lines with no empty one among them, even
            // when the input has blank lines, comments or CRLF endings, as in the "crlf and
            // comments" row.
            EXPECT_EQ(r.p.config.back(), '\n');
            EXPECT_EQ(r.p.config.find("\n\n"), std::string::npos);
        } else {
            // Has to be an ASSERT, because the next check dereferences the optional.
            ASSERT_TRUE(r.err);
            if (k.err != "*") {
                EXPECT_EQ(*r.err, k.err);
            }
            // A refused profile must not leave half-read settings behind: the Base lines ahead of
            // the bad one were valid, yet neither config text nor addresses may remain.
            EXPECT_TRUE(r.p.config.empty() && r.p.addresses.empty());
        }
    }
}

TEST(ProfileReader, OrderAndSections) {
    // Device lines first, then peer lines; interface lines before any header count as interface lines;
    // a PersistentKeepalive in [Peer] is a peer line, RandomTrailers always a device line.
    std::string text = "Jc = 3\n" + Base + "PersistentKeepalive = 25\nRandomTrailers = on\n[Peer]\nPublicKey = " + K1 +
                       "\nAllowedIPs = 10.1.0.0/16\n[Interface]\nMTU = 1400\n";
    // The text opens [Interface] a second time after two peers, and the MTU given there still
    // replaces the default.
    auto r = readText(text);
    ASSERT_FALSE(r.err) << *r.err;
    EXPECT_EQ(r.p.mtu, 1400);
    // Within each group the lines keep their order in the file: jc comes before private_key
    // because it stood above the first header, and random_trailers moves up from [Peer] to the end
    // of the device lines. H1 appears twice because K1 serves as both the private key and the
    // second peer's public key.
    EXPECT_EQ(r.p.config, "jc=3\nprivate_key=" + H1 + "\nrandom_trailers=true\npublic_key=" + H2 +
                              "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n"
                              "public_key=" +
                              H1 + "\nallowed_ip=10.1.0.0/16\n");
    EXPECT_EQ(r.p.addresses[0].String(), "10.8.0.2");
    Profile p;
    // An empty path and a file that does not exist are both reported as errors through the
    // returned optional.
    EXPECT_TRUE(ReadProfile("", p));
    EXPECT_TRUE(ReadProfile("/nonexistent/p.conf", p));
}

// DecodeKey returns an empty optional on success and writes the key as lower-case hex. The refused
// inputs are an empty string, a valid encoding of only 3 bytes, a key without its padding, one
// with an extra "=", and one using "-" and "_", which standard base64 does not have.
TEST(ProfileReader, DecodeKey) {
    std::string hex;
    EXPECT_FALSE(DecodeKey(K1, hex));
    EXPECT_EQ(hex, H1);
    for (std::string bad : std::vector<std::string>{"", "AAAA", K1.substr(0, 43), K1 + "=",
                                                    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-_"})
        EXPECT_EQ(DecodeKey(bad, hex).value_or(""), "invalid key length or encoding") << bad;
}
