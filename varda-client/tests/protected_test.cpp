/*
 * Exercises the staging of protectable engine configurations against a fixture store and golden
 * files. The staging tests pass a store directory and a profile list to the code under test, then
 * inspect the returned staging record, the files it points to and whatever is left beside the
 * store. An empty string from these calls means success, while kNoProtectedRoutes reports that
 * nothing qualified. A table of rejected documents and one accepted IPv6 document mark the limits
 * of what qualifies, and the last tests check the JSON list of server addresses printed from a
 * manifest.
 */
#include "protected.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;
using vc::profile;

namespace {

// Each staging call in these tests passes this same value, so the golden comparison always runs on
// a fixed input.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

fs::path fixtures() {
    return fs::path(VC_TEST_FIXTURES) / "protected";
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A decoding error is
// therefore recorded as a failure, and the caller still gets whatever the bundle holds.
std::vector<profile> fixtureProfiles() {
    vc::bundle b;
    EXPECT_EQ(vc::decodeBundle(testsupport::read_file(fixtures() / "store" / "profiles.json"), b), "");
    return b.Profiles;
}

// A copy of the fixture store in a fresh directory, so the staging
// directory lands beside it in a place of the test's own.
struct StoreCopy {
    // Must stay declared before store, since members are initialised in declaration order and
    // store's path is built from tmp.
    testsupport::TempDir tmp{"vc-protected"};
    fs::path store = tmp.path() / "store";
    StoreCopy() { fs::copy(fixtures() / "store", store, fs::copy_options::recursive); }
    // Looks in the parent of the store, where staging directories are created. Searching with
    // rfind from position 0 makes this a prefix test, so a name that merely contains the text
    // further on does not count.
    std::vector<std::string> stagingDirs() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().rfind("protected-engines-", 0) == 0) out.push_back(e.path().string());
        return out;
    }
};

}  // namespace

// The true argument selects the wider mode: qr-naive and qr-mieru are staged next to the three
// own-* profiles, which are all that the policy-mode test gets from the same store.
TEST(ProtectedStaging, MacModeStagesEveryProtectableKindByteForByte) {
    StoreCopy s;
    vc::Staging st;
    ASSERT_EQ(vc::stageProtectedRoutes(s.store.string(), fixtureProfiles(), kSecret, true, st), "");
    std::vector<std::string> ids;
    for (const auto& p : st.profiles) ids.push_back(p.ID);
    // Comparing whole vectors checks the order as well as the membership, so a change that
    // reorders the staged profiles fails here.
    EXPECT_EQ(ids, (std::vector<std::string>{"own-tls", "own-reality", "qr-naive", "qr-mieru", "own-tls6"}));
    // Hosts are keyed by profile ID and hold the bare address; the IPv6 one has no brackets. A
    // missing key makes at() throw, which gtest reports as a failure of this test.
    EXPECT_EQ(st.hosts.at("own-tls"), "203.0.113.7");
    EXPECT_EQ(st.hosts.at("own-reality"), "2001:db8::10");
    EXPECT_EQ(st.hosts.at("qr-naive"), "198.51.100.20");
    EXPECT_EQ(st.hosts.at("qr-mieru"), "198.51.100.31");
    // The staging directory has to be a sibling of the store. stagingDirs() depends on this,
    // because it lists only the store's parent.
    EXPECT_EQ(fs::path(st.dir).parent_path(), s.tmp.path());

    struct stat dirStat {};
    ASSERT_EQ(stat(st.dir.c_str(), &dirStat), 0);
    // The mask drops the file type bits: a directory with st_mode 040700 gives 0700, meaning
    // access for the owner alone.
    EXPECT_EQ(dirStat.st_mode & 0777, 0700u);
    // The mere presence of the variable turns on rewriting, even with an empty value. In such a
    // run the comparison below reads back what was just written, so only a run without it checks
    // the staged bytes.
    const bool update = std::getenv("VC_UPDATE_GOLDEN") != nullptr;
    for (const auto& id : ids) {
        fs::path staged = fs::path(st.dir) / (id + ".json");
        struct stat fileStat {};
        ASSERT_EQ(stat(staged.c_str(), &fileStat), 0);
        EXPECT_EQ(fileStat.st_mode & 0777, 0600u) << id;
        fs::path golden = fixtures() / "golden" / (id + ".json");
        if (update) testsupport::write_file(golden, testsupport::read_file(staged), 0644);
        EXPECT_EQ(testsupport::read_file(staged), testsupport::read_file(golden)) << id;
    }
    // The stored files stay untouched.
    EXPECT_EQ(testsupport::read_file(s.store / "own-tls.json"),
              testsupport::read_file(fixtures() / "store" / "own-tls.json"));
    // Has to come after the last read from st.dir. The check that follows shows that the directory
    // itself goes, not just its files.
    vc::removeStaging(st.dir);
    EXPECT_TRUE(s.stagingDirs().empty());
}

// Runs the entry point that takes no mode flag. Its output is held against the same golden files
// as the wider mode, so both must produce identical bytes for a profile they share.
TEST(ProtectedStaging, PolicyModeStagesXrayOnly) {
    StoreCopy s;
    vc::Staging st;
    ASSERT_EQ(vc::prepareProtectedProfiles(s.store.string(), fixtureProfiles(), kSecret, st), "");
    std::vector<std::string> ids;
    for (const auto& p : st.profiles) ids.push_back(p.ID);
    EXPECT_EQ(ids, (std::vector<std::string>{"own-tls", "own-reality", "own-tls6"}));
    for (const auto& id : ids)
        EXPECT_EQ(testsupport::read_file(fs::path(st.dir) / (id + ".json")),
                  testsupport::read_file(fixtures() / "golden" / (id + ".json")));
    // Looks at the disk as well as the returned list, so a file written for a profile that was
    // then left out would be noticed.
    EXPECT_FALSE(fs::exists(fs::path(st.dir) / "qr-naive.json"));
    vc::removeStaging(st.dir);
}

TEST(ProtectedStaging, NothingProtectableLeavesNoDirectory) {
    StoreCopy s;
    vc::Staging st;
    // The fourth value is the profile ID, which also names the stored file, the sixth is the kind
    // and the last the port. Neither row qualifies: vless is no protectable kind, and naive is not
    // taken in this mode.
    std::vector<profile> ps = {{"", "", false, "own-vless", "", "vless", 23404},
                               {"", "", false, "qr-naive", "", "naive", 23402}};
    EXPECT_EQ(vc::prepareProtectedProfiles(s.store.string(), ps, kSecret, st), vc::kNoProtectedRoutes);
    EXPECT_TRUE(s.stagingDirs().empty());
}

// The parent "missing" does not exist, so no directory can be made beside the store. The system's
// own error text must reach the caller, distinct from the kNoProtectedRoutes result.
TEST(ProtectedStaging, StagingDirectoryFailureIsReturnedUnchanged) {
    StoreCopy s;
    vc::Staging st;
    std::string err =
        vc::stageProtectedRoutes((s.tmp.path() / "missing" / "store").string(), fixtureProfiles(), kSecret, true, st);
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
    EXPECT_TRUE(s.stagingDirs().empty());
}

// Documents that must not be protected, each written as the stored file of
// one profile of the given kind.
TEST(ProtectedStaging, NonProtectableTable) {
    // The same document with a public address is accepted in PublicIPv6IsProtectable, so for the
    // xhttp-tls rows built from it the address alone causes the rejection.
    const std::string good =
        R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"%ADDR%","port":443,"users":[{"id":"u"}]}]},)"
        R"("streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{}}}]})";
    // Works on a copy, leaving the template intact for the next row. The 6 is the length of %ADDR%
    // and must change along with the placeholder.
    auto withAddr = [&](const std::string& a) {
        std::string d = good;
        d.replace(d.find("%ADDR%"), 6, a);
        return d;
    };
    struct Case {
        const char* what;
        const char* kind;
        std::string doc;
    };
    const std::vector<Case> cases = {
        {"vless kind is never protectable", "vless", withAddr("203.0.113.1")},
        {"domain server", "xhttp-tls", withAddr("example.com")},
        {"private 10/8", "xhttp-tls", withAddr("10.0.0.1")},
        {"private 192.168/16", "xhttp-tls", withAddr("192.168.1.1")},
        {"loopback", "xhttp-tls", withAddr("127.0.0.1")},
        {"link-local", "xhttp-tls", withAddr("169.254.1.1")},
        {"unique local", "xhttp-tls", withAddr("fd00::1")},
        {"multicast", "xhttp-tls", withAddr("224.0.0.1")},
        {"allowInsecure", "xhttp-tls",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.1","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"allowInsecure":true}}}]})"},
        {"no tlsSettings", "xhttp-tls",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.1","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"xhttp","security":"tls"}}]})"},
        {"reality without realitySettings", "xhttp-reality",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.1","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"xhttp","security":"reality","tlsSettings":{}}}]})"},
        {"two outbounds", "xhttp-tls",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.1","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{}}},{"protocol":"freedom"}]})"},
        {"two vnext", "xhttp-tls",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.1","port":443,"users":[{"id":"u"}]},{"address":"203.0.113.2","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{}}}]})"},
        {"no users", "xhttp-tls",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.1","port":443,"users":[]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{}}}]})"},
        {"port 0", "xhttp-tls",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.1","port":0,"users":[{"id":"u"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{}}}]})"},
        {"port of wrong type", "xhttp-tls",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.1","port":"443","users":[{"id":"u"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{}}}]})"},
        {"network ws", "xhttp-tls",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.1","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{}}}]})"},
        {"not JSON", "xhttp-tls", "{"},
        {"mieru lower-case tcp", "mieru",
         R"({"activeProfile":"a","profiles":[{"profileName":"a","user":{"name":"n","password":"p"},"servers":[{"ipAddress":"198.51.100.4","portBindings":[{"port":100,"protocol":"tcp"}]}]}]})"},
        {"mieru no active profile", "mieru",
         R"({"activeProfile":"b","profiles":[{"profileName":"a","user":{"name":"n","password":"p"},"servers":[{"ipAddress":"198.51.100.4","portBindings":[{"port":100,"protocol":"TCP"}]}]}]})"},
        {"mieru private server", "mieru",
         R"({"activeProfile":"a","profiles":[{"profileName":"a","user":{"name":"n","password":"p"},"servers":[{"ipAddress":"192.168.0.4","portBindings":[{"port":100,"protocol":"TCP"}]}]}]})"},
        {"naive insecure", "naive",
         R"({"outbounds":[{"type":"naive","server":"198.51.100.20","server_port":443,"username":"a","password":"b","tls":{"enabled":true,"insecure":true,"server_name":"x"}}]})"},
        {"naive empty server_name", "naive",
         R"({"outbounds":[{"type":"naive","server":"198.51.100.20","server_port":443,"username":"a","password":"b","tls":{"enabled":true,"server_name":""}}]})"},
        {"naive domain server", "naive",
         R"({"outbounds":[{"type":"naive","server":"naive.example","server_port":443,"username":"a","password":"b","tls":{"enabled":true,"server_name":"x"}}]})"},
    };
    // A fresh directory for each row keeps one row's leftovers from being counted against the
    // next.
    for (const auto& c : cases) {
        testsupport::TempDir tmp("vc-unprot");
        fs::path store = tmp.path() / "store";
        fs::create_directory(store);
        testsupport::write_file(store / "p1.json", c.doc);
        std::vector<profile> ps = {{"", "", false, "p1", "", c.kind, 23400}};
        vc::Staging st;
        // The wider mode is needed here: policy mode passes over naive and mieru profiles whatever
        // their documents say, so those rows would prove nothing there.
        EXPECT_EQ(vc::stageProtectedRoutes(store.string(), ps, kSecret, true, st), vc::kNoProtectedRoutes) << c.what;
        EXPECT_FALSE(vc::usableXray(store.string(), ps[0]).ok) << c.what;
        size_t left = 0;
        // Adds 1 for each entry that is not the store, which catches a leftover of any name, not
        // only those with the prefix that stagingDirs() knows.
        for (const auto& e : fs::directory_iterator(tmp.path())) left += e.path() != store;
        EXPECT_EQ(left, 0u) << c.what;
    }
}

// Counterpart of the table's "unique local" row: fd00::1 is refused while 2606:4700::1111 passes,
// so IPv6 as such is no reason for rejection. The temporary directory itself serves as the store.
TEST(ProtectedStaging, PublicIPv6IsProtectable) {
    testsupport::TempDir tmp("vc-v6");
    testsupport::write_file(
        tmp / "p1.json",
        R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"2606:4700::1111","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{}}}]})");
    auto x = vc::usableXray(tmp.path().string(), {"", "", false, "p1", "", "xhttp-tls", 23400});
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(x.host, "2606:4700::1111");
}

TEST(ListServers, PrintsEachServerOnceSorted) {
    std::ostringstream out;
    ASSERT_EQ(vc::printProtectedServers((fixtures() / "store" / "profiles.json").string(), out), "");
    EXPECT_EQ(out.str(), "[\"2001:db8::10\",\"203.0.113.7\"]\n");
}

// Separates two outcomes a caller could confuse: a manifest without protectable profiles succeeds
// and prints "[]", while an unreadable one returns an error and writes nothing at all.
TEST(ListServers, NoneGivesEmptyArrayAndMissingManifestIsAnError) {
    testsupport::TempDir tmp("vc-ls");
    testsupport::write_file(tmp / "profiles.json", R"({"profiles":[{"id":"a","kind":"vless","port":23400}]})");
    std::ostringstream out;
    ASSERT_EQ(vc::printProtectedServers((tmp / "profiles.json").string(), out), "");
    EXPECT_EQ(out.str(), "[]\n");
    // A second stream, so that the earlier "[]" cannot hide output written before the error.
    std::ostringstream none;
    EXPECT_NE(vc::printProtectedServers((tmp / "missing.json").string(), none), "");
    EXPECT_EQ(none.str(), "");
}
