#include "transfer.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/fs.h"
#include "common/json.h"
#include "errors.h"
#include "import_input.h"
#include "native.h"
#include "store.h"
#include "test_support.h"

namespace vardakit {
namespace {

using common::Json;

std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const UserError& e) {
        return e.what();
    }
    return "no failure";
}

std::string zlibOf(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                        data.size(), Z_DEFAULT_COMPRESSION),
              Z_OK);
    out.resize(size);
    return out;
}

std::string packed(const std::string& zlibBytes) {
    return std::string(kTransferPrefix) + common::base64Encode(zlibBytes, common::Base64::RawUrl);
}

const char* kCa = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";

// One transfer of every native kind.
std::vector<Transfer> nativeTransfers() {
    return {
        {"mieru", "Mieru one", R"({"profiles":[{"profileName":"p"}],"activeProfile":"p","socks5Port":1080})", ""},
        {"naive", "Naive one", "https://us%3Aer:p%40ss@naive.example.com:8443", kCa},
        {"naive", "Naive quic", "quic://user:pw@[2001:db8::7]:443", ""},
        {"kovex", "Kovex one",
         "[Interface]\nPrivateKey = a\nAddress = 10.0.0.2/32\n# note\n[Peer]\nPublicKey = b\nEndpoint = 192.0.2.1:1\n",
         ""},
        {"keelway", "Keelway one",
         "vpn_mode = \"selective\"\n[endpoint]\nhostname = \"k.example.com\"\naddresses = [\"192.0.2.9:443\"]\n"
         "username = \"u\"\npassword = \"p\"\n[listener.tun]\nmtu = 1500\n",
         ""},
    };
}

TEST(TransferString, EncodeDecodeRoundTrip) {
    Transfer t{"naive", "Имя", "https://u:p@h.example.com:1", "PEM"};
    EXPECT_EQ(transferJson(t), R"({"k":"naive","n":"Имя","c":"https://u:p@h.example.com:1","ca":"PEM"})");
    EXPECT_EQ(transferJson(Transfer{"kovex", "", "x", ""}), R"({"k":"kovex","c":"x"})");
    const std::string s = encodeTransfer(t);
    ASSERT_EQ(s.rfind("varda-profile:1:", 0), 0u);
    EXPECT_EQ(s.find_first_of("+/="), std::string::npos);
    Transfer back = decodeTransfer(s);
    EXPECT_EQ(back.kind, t.kind);
    EXPECT_EQ(back.name, t.name);
    EXPECT_EQ(back.config, t.config);
    EXPECT_EQ(back.ca, t.ca);
    // Member names match without regard to case; unknown members are ignored.
    back = decodeTransfer(packed(zlibOf(R"({"K":"mieru","C":"{}","CA":"x","extra":1})")));
    EXPECT_EQ(back.kind, "mieru");
    EXPECT_EQ(back.config, "{}");
    EXPECT_EQ(back.ca, "x");
}

TEST(TransferString, Limits) {
    // Whole string: 4096 bytes decode, longer ones fail (base64 cannot be 4081 long,
    // so 4097 is a valid string with one more character and 4098 a valid encoding).
    std::string at4096, at4098;
    for (int attempt = 0; attempt < 20 && (at4096.empty() || at4098.empty()); ++attempt) {
        const std::string noise = common::base64Encode(common::randomBytes(3600));
        for (size_t len = 2500; len < noise.size() && (at4096.empty() || at4098.empty()); ++len) {
            std::string s = encodeTransfer(Transfer{"kovex", "", noise.substr(0, len), ""});
            if (s.size() == 4096 && at4096.empty()) at4096 = s;
            if (s.size() == 4098 && at4098.empty()) at4098 = s;
        }
    }
    ASSERT_FALSE(at4096.empty());
    ASSERT_FALSE(at4098.empty());
    EXPECT_NO_THROW(decodeTransfer(at4096));
    EXPECT_EQ(failureOf([&] { decodeTransfer(at4096 + "A"); }), kBadTransfer);
    EXPECT_EQ(failureOf([&] { decodeTransfer(at4098); }), kBadTransfer);

    // Inflated record: 65536 bytes decode, 65537 fail.
    const std::string head = R"({"k":"mieru","c":")", tail = R"("})";
    std::string rec = head + std::string(65536 - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(rec.size(), 65536u);
    EXPECT_EQ(decodeTransfer(packed(zlibOf(rec))).config.size(), 65536 - head.size() - tail.size());
    rec = head + std::string(65537 - head.size() - tail.size(), 'a') + tail;
    EXPECT_EQ(failureOf([&] { decodeTransfer(packed(zlibOf(rec))); }), kBadTransfer);
    // A small string that would inflate to a mebibyte stops at the cap.
    std::string bomb = packed(zlibOf(R"({"k":"mieru","c":")" + std::string(1 << 20, 'a') + R"("})"));
    ASSERT_LE(bomb.size(), kMaxTransferText);
    EXPECT_EQ(failureOf([&] { decodeTransfer(bomb); }), kBadTransfer);

    // Name: 512 bytes decode, 513 fail (bytes, not characters).
    EXPECT_EQ(decodeTransfer(encodeTransfer(Transfer{"kovex", std::string(512, 'n'), "c", ""})).name.size(), 512u);
    EXPECT_EQ(failureOf([&] {
                  decodeTransfer(encodeTransfer(Transfer{"kovex", std::string(513, 'n'), "c", ""}));
              }),
              kBadTransfer);
    std::string cyr;
    while (cyr.size() < 512) cyr += "я";
    EXPECT_NO_THROW(decodeTransfer(encodeTransfer(Transfer{"kovex", cyr, "c", ""})));
    EXPECT_EQ(failureOf([&] { decodeTransfer(encodeTransfer(Transfer{"kovex", cyr + "n", "c", ""})); }), kBadTransfer);
}

TEST(TransferString, DamagedInputs) {
    const std::string good = encodeTransfer(Transfer{"kovex", "n", "c", ""});
    std::string zbytes = zlibOf(R"({"k":"kovex","c":"c"})");
    std::string badSum = zbytes;
    badSum.back() ^= 0x01;
    std::string cut = zbytes.substr(0, zbytes.size() - 5);
    const std::string cases[] = {
        "varda-profile:1:",                          // nothing
        good + "=",                                  // padding
        good.substr(0, 20) + "+" + good.substr(21),  // standard alphabet
        good.substr(0, 20) + " " + good.substr(20),  // white space
        "varda-profile:2:" + good.substr(16),        // another version
        packed("not a zlib stream"),                 // damaged stream
        packed(badSum),                              // wrong checksum
        packed(cut),                                 // ends early
        packed(zbytes + "junk"),                     // data after the stream
        packed(zlibOf("not json")),                  // not JSON
        packed(zlibOf(R"({"k":5,"c":"c"})")),        // a member of another type
        packed(zlibOf("[]")),                        // not a record
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf([&] { decodeTransfer(c); }), kBadTransfer) << c;
}

class TransferStoreTest : public ::testing::Test {
protected:
    testsupport::TempDir dir{"varda-transfer"};
    std::filesystem::path store = dir.path() / "store";
    std::filesystem::path store2 = dir.path() / "store2";
};

TEST_F(TransferStoreTest, NativeRoundTripsForEveryKind) {
    // Occupy 23400 first, so that the transfers land on other ports.
    ASSERT_EQ(importTransfer(store, Transfer{"kovex", "first", "[Interface]\n[Peer]\n", ""}), 1);
    for (const auto& t : nativeTransfers()) {
        SCOPED_TRACE(t.kind + " " + t.name);
        ASSERT_EQ(importTransfer(store, t), 1);
        ASSERT_EQ(importTransfer(store, t), 0);  // same profile, although its port is not 23400
        auto entries = load(store);
        const Entry& e = entries.back();
        const std::string id = e["id"];
        EXPECT_EQ(id.rfind("qr-", 0), 0u);
        EXPECT_EQ(id.size(), 23u);
        EXPECT_EQ(e["kind"], t.kind);
        EXPECT_EQ(e["name"], t.name);
        EXPECT_FALSE(e.contains("subscriptionID"));
        const int port = e["port"];
        EXPECT_NE(port, 23400);
        const std::string file = common::readFile(store / (id + engineExtension(t.kind)));
        EXPECT_EQ(file, nativeConfig(t, port));

        // Read back, carried as a string, imported elsewhere: the same profile.
        Transfer back = readTransfer(store, id);
        EXPECT_EQ(back.kind, t.kind);
        EXPECT_EQ(back.name, t.name);
        EXPECT_EQ(nativeConfig(back, 23400), nativeConfig(t, 23400));
        EXPECT_EQ(common::trimSpace(back.ca), common::trimSpace(t.ca));
        const std::string text = qrText(back);
        ASSERT_EQ(text.rfind("varda-profile:1:", 0), 0u);
        ASSERT_EQ(importTransfer(store2, decodeTransfer(text)), 1);
        EXPECT_EQ(load(store2).back()["id"], id);
        EXPECT_EQ(importTransfer(store, decodeTransfer(text)), 0);
    }
    EXPECT_EQ(load(store2).front()["port"], 23400);
}

TEST_F(TransferStoreTest, ImportRefusals) {
    EXPECT_EQ(failureOf([&] { importTransfer(store, Transfer{"external", "", "{}", ""}); }), kBadTransfer);
    EXPECT_EQ(failureOf([&] { importTransfer(store, Transfer{"mieru", "", R"({"rpcPort":1})", ""}); }), kBadTransfer);
    EXPECT_FALSE(std::filesystem::exists(store));  // nothing written before the checks passed
    for (int i = 0; i < kMaxProfiles; ++i) {
        Transfer t{"kovex", "", "[Interface]\nAddress = 10.0.0." + std::to_string(i) + "/32\n[Peer]\n", ""};
        ASSERT_EQ(importTransfer(store, t), 1);
    }
    EXPECT_EQ(failureOf([&] {
                  importTransfer(store, Transfer{"kovex", "", "[Interface]\n[Peer]\n", ""});
              }),
              "Уже заняты все 32 места для профилей");
    EXPECT_EQ(load(store).size(), 32u);
    size_t files = 0;
    for (const auto& f : std::filesystem::directory_iterator(store)) files += f.path().extension() == ".conf";
    EXPECT_EQ(files, 32u);
}

// A native engine file that cannot be written whole (here: the file-size
// limit, as a full disk would) leaves neither its partial file nor a changed
// manifest behind; the same holds when the manifest cannot be stored.
TEST_F(TransferStoreTest, FailedNativeWriteLeavesNoFile) {
    ASSERT_EQ(importTransfer(store, Transfer{"kovex", "first", "[Interface]\n[Peer]\n", ""}), 1);
    const std::string before = common::readFile(store / "profiles.json");
    struct Case {
        const char* what;
        Transfer t;
        rlim_t limit;
    };
    const Case cases[] = {
        {"engine file too large",
         {"kovex", "big", "[Interface]\n" + std::string(8192, '#') + "\n[Peer]\n", ""},
         static_cast<rlim_t>(2048)},
        {"manifest too large",
         {"kovex", std::string(4096, 'n'), "[Interface]\n#x\n[Peer]\n", ""},
         static_cast<rlim_t>(1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit rl{c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            int rc = 1;
            try {
                importTransfer(store, c.t);
            } catch (const std::filesystem::filesystem_error&) {
                rc = 0;
            } catch (...) {
                rc = 2;
            }
            _exit(rc);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(common::readFile(store / "profiles.json"), before);
        const auto files = std::distance(std::filesystem::directory_iterator(store), {});
        EXPECT_EQ(files, 2);  // the manifest and the first profile's file
    }
}

TEST_F(TransferStoreTest, ReadTransferRules) {
    EXPECT_EQ(failureOf([&] { readTransfer(store, "profiles"); }), kBadTransfer);
    EXPECT_EQ(failureOf([&] { readTransfer(store, "../x"); }), kBadTransfer);
    EXPECT_EQ(failureOf([&] { readTransfer(store, "-x"); }), kBadTransfer);
    EXPECT_EQ(failureOf([&] { readTransfer(store, "qr-00000000000000000000"); }), "Профиль отсутствует");

    std::vector<Entry> entries = {
        Json{{"id", "hid"}, {"kind", "kovex"}, {"port", 23400}, {"name", "h"}, {"hidden", true}},
        Json{{"id", "odd"}, {"kind", "nothing"}, {"port", 23401}, {"name", "o"}},
        Json{{"id", "sni"}, {"kind", "naive"}, {"port", 23402}, {"name", "s"}},
        Json{{"id", "own"}, {"kind", "naive"}, {"port", 23403}, {"name", "n"}},
        Json{{"id", "two"}, {"kind", "naive"}, {"port", 23404}, {"name", "t"}},
        Json{{"id", "vl"}, {"kind", "vless"}, {"port", 23405}, {"name", "v"}},
    };
    common::createDirectories(store);
    storeManifest(store, entries);
    common::writeFile(store / "sni.json", R"({"outbounds":[{"type":"naive","server":"a.example.com","server_port":443,)"
                                          R"("tls":{"server_name":"b.example.com"}}]})");
    common::writeFile(store / "own.json",
                      R"({"listen":"socks://127.0.0.1:23403","proxy":"https://u:p@n.example.com"})");
    common::writeFile(store / "own.pem", "PEM TEXT\n");
    common::writeFile(store / "two.json", R"({"outbounds":[{"type":"naive"},{"type":"naive"}]})");
    common::writeFile(store / "vl.json", R"({"outbounds":[]})");
    EXPECT_EQ(failureOf([&] { readTransfer(store, "hid"); }), "Экспорт этого профиля скрыт");
    EXPECT_EQ(failureOf([&] { readTransfer(store, "odd"); }), kBadTransfer);
    EXPECT_EQ(failureOf([&] { readTransfer(store, "sni"); }), "Для отдельного SNI используйте ZIP");
    EXPECT_EQ(failureOf([&] { readTransfer(store, "two"); }), kBadTransfer);
    Transfer own = readTransfer(store, "own");
    EXPECT_EQ(own.config, "https://u:p@n.example.com");
    EXPECT_EQ(own.ca, "PEM TEXT\n");
    Transfer vl = readTransfer(store, "vl");
    EXPECT_EQ(vl.kind, "vless");
    EXPECT_EQ(vl.config, R"({"outbounds":[]})");
    EXPECT_TRUE(vl.ca.empty());
    std::filesystem::remove(store / "vl.json");
    EXPECT_THROW(readTransfer(store, "vl"), std::filesystem::filesystem_error);
}

// An Xray document whose reduced form has exactly `size` bytes.
Transfer xrayOfSize(size_t size) {
    auto make = [](size_t tagLen) {
        Json doc = {
            {"inbounds", Json::array({Json{{"port", 23400}, {"protocol", "socks"}}})},
            {"outbounds", Json::array({Json{{"protocol", "freedom"},
                                            {"tag", std::string(tagLen, 't')},
                                            {"streamSettings", {{"sockopt", {{"interface", "en0"}, {"mark", 1}}}}}}})}};
        return Transfer{"xray", "Имя", common::canonicalJson(doc), ""};
    };
    Transfer probe = make(0);
    Json reduced = *common::parseJson(probe.config);
    reduced.erase("inbounds");
    reduced["remarks"] = "Имя";
    reduced["outbounds"][0]["streamSettings"]["sockopt"].erase("interface");
    size_t base = common::canonicalJson(reduced).size();
    return make(size - base);
}

TEST(QrText, ThresholdAndReduction) {
    Transfer small = xrayOfSize(1599);
    std::string text = qrText(small);
    ASSERT_EQ(text.size(), 1599u);
    Json doc = *common::parseJson(text);
    EXPECT_FALSE(doc.contains("inbounds"));
    EXPECT_EQ(doc["remarks"], "Имя");
    EXPECT_FALSE(doc["outbounds"][0]["streamSettings"]["sockopt"].contains("interface"));
    EXPECT_EQ(doc["outbounds"][0]["streamSettings"]["sockopt"]["mark"], 1);

    Transfer large = xrayOfSize(1600);
    text = qrText(large);
    ASSERT_EQ(text.rfind("varda-profile:1:", 0), 0u);
    Transfer back = decodeTransfer(text);
    EXPECT_EQ(back.kind, "xray");
    EXPECT_EQ(back.name, "Имя");
    EXPECT_EQ(back.config.size(), 1600u);
    EXPECT_FALSE(common::parseJson(back.config)->contains("inbounds"));

    EXPECT_EQ(failureOf([] { qrText(Transfer{"vless", "", "null", ""}); }), kBadTransfer);
    EXPECT_EQ(failureOf([] { qrText(Transfer{"vless", "", "{", ""}); }), kBadTransfer);
    // Native kinds always travel as transfer strings.
    EXPECT_EQ(qrText(Transfer{"kovex", "", "[Interface]\n[Peer]\n", ""}).rfind("varda-profile:1:", 0), 0u);
}

TEST_F(TransferStoreTest, XrayFamilyRoundTrip) {
    const std::string doc =
        R"({"remarks":"Мой","outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.5","port":443,)"
        R"("users":[{"id":"2b3c4d5e-1111-2222-3333-444455556666","encryption":"none"}]}]},)"
        R"("streamSettings":{"network":"ws","security":"tls","sockopt":{"mark":7}}}]})";
    ASSERT_EQ(importTransfer(store, Transfer{"vless", "ignored", doc, ""}), 1);
    ASSERT_EQ(importTransfer(store, Transfer{"vless", "ignored", doc, ""}), 0);
    const Entry e = load(store).at(0);
    EXPECT_EQ(e["name"], "Мой");  // from the document, not from the transfer
    const std::string id = e["id"];
    const std::string text = qrText(readTransfer(store, id));
    Json qr = *common::parseJson(text);
    EXPECT_FALSE(qr.contains("inbounds"));
    EXPECT_EQ(qr["remarks"], "Мой");
    EXPECT_EQ(qr["outbounds"][0]["streamSettings"]["sockopt"]["mark"], 7);
    // The QR text is a document that add takes back as the same profile.
    EXPECT_EQ(insertSource(store2, parseWithOptions(text, ImportOptions{}), std::nullopt), 1);
    EXPECT_EQ(load(store2).at(0)["id"], id);
    EXPECT_EQ(failureOf([&] {
                  importTransfer(store, Transfer{"vless", "", "{}", ""});
              }),
              "В JSON отсутствуют outbounds");
}

// The program as the host runs it.
TEST_F(TransferStoreTest, AddCommandPrintsOneThenZero) {
    const std::string s = encodeTransfer(nativeTransfers()[3]);
    const auto program = testsupport::built_program("vardakit").string();
    testsupport::RunOptions o;
    o.input = "  " + s + "\n";
    auto r = testsupport::run({program, "add", store.string()}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    r = testsupport::run({program, "add", store.string()}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    o.input = s.substr(0, s.size() - 3);
    r = testsupport::run({program, "add", store.string()}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kBadTransfer) + "\n");
}

}  // namespace
}  // namespace vardakit
