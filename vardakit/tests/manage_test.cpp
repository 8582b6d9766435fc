// delete, export, copy-json and preserve through the vardakit program, with the
// bundles checked by unzip and zipinfo.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "copy_profile.h"
#include "errors.h"
#include "manage.h"
#include "qr_code.h"
#include "store.h"
#include "test_support.h"
#include "transfer.h"

using namespace vardakit;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string kOwn1 = "own-00000000000000000001";
const std::string kOwn2 = "own-00000000000000000002";
const std::string kHidden = "own-0000000000000000000f";
const std::string kKovex = "qr-0123456789abcdef0123";
const std::string kKeelway = "qr-0123456789abcdef4567";

// The tag repeats the id, so two items never share the same document and file comparisons can tell
// profiles apart.
Item item(const std::string& id, const std::string& kind = "vless") {
    Json doc = Json{{"outbounds", Json::array({Json{{"protocol", kind}, {"tag", id}}})}};
    return Item{id, kind, "name of " + id, doc};
}

// The id, name and hidden flag appear both in the record and in the struct's own fields, and must
// agree. The preserve tests expect the record under "source" and the same values again under
// subscriptionID, subscriptionName and hidden. The .invalid domain is reserved, so the address can
// never resolve.
Subscription subscription(bool hidden) {
    Json rec = Json::object();
    rec["url"] = "https://example.invalid/list";
    rec["name"] = "sub";
    rec["hidden"] = hidden;
    rec["id"] = "00112233445566778899";
    return Subscription{rec, "00112233445566778899", "sub", hidden};
}

// Runs the built program as a separate process, so the tests see its real exit status, output and
// error text. Arguments stay separate strings, which lets a test pass an empty path as an argument
// of its own.
testsupport::RunResult runTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{testsupport::built_program("vardakit").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv);
}

// Gives each test a fresh store with five profiles, in this manifest order: two plain ones, a
// hidden one from a subscription, and two native ones. insertSource assigns ports 23400 to 23402,
// and the hand-written native entries continue with 23403 and 23404. Tests that count five entries
// or expect a port rely on this order.
class ManageStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(insertSource(store(), {item(kOwn1), item(kOwn2, "trojan")}, std::nullopt), 2);
        ASSERT_EQ(insertSource(store(), {item(kHidden)}, subscription(true)), 1);
        write_file(store() / (kOwn1 + ".pem"), "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
        // The manifest is loaded after both inserts and stored back whole, so the inserted entries
        // are kept and stay ahead of the native ones.
        auto entries = load(store());
        // The note member is not used by any lookup here; it lets the export test show that extra
        // members of an entry reach the bundle.
        entries.push_back(Json{{"id", kKovex}, {"kind", "kovex"}, {"port", 23403}, {"name", "k"}, {"note", "kept"}});
        entries.push_back(Json{{"id", kKeelway}, {"kind", "keelway"}, {"port", 23404}, {"name", "w"}});
        write_file(store() / (kKovex + ".conf"), "[Interface]\nPrivateKey = x\n[Peer]\n");
        write_file(store() / (kKeelway + ".toml"), "vpn_mode = \"general\"\n");
        storeManifest(store(), entries);
    }
    fs::path store() const { return dir_ / "store"; }
    std::string s() const { return store().string(); }
    // Returns the ids in manifest order, so comparing with a vector checks order as well as
    // content.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& e : load(store())) out.push_back(common::fieldString(e, "id"));
        return out;
    }
    TempDir dir_;
};

// zipinfo -1 prints one member name per line in archive order, so the result also shows the order
// in which files were written.
std::string zipNames(const fs::path& zip) {
    return testsupport::run({"zipinfo", "-1", zip.string()}).out;
}

}  // namespace

TEST_F(ManageStore, IdRulesAndCountsComeFirst) {
    std::vector<std::string> many;
    for (int i = 0; i < 33; ++i) many.push_back("p" + std::to_string(i));
    struct Case {
        std::vector<std::string> ids;
        // The id "profiles" is reserved because its engine file would be profiles.json, the
        // manifest itself. Ids may have at most 40 characters and no slash or leading hyphen, and
        // may not repeat within a call. The 33 ids in many do not exist in the store, yet the
        // count is what gets reported, so it is checked before the lookup.
        const char* message;
    } cases[] = {
        {{"profiles"}, kBadProfileId},   {{"a/b"}, kBadProfileId},
        {{"-a"}, kBadProfileId},         {{std::string(41, 'a')}, kBadProfileId},
        {{kOwn1, kOwn1}, kBadProfileId}, {{}, kChooseProfiles},
        {many, kChooseProfiles},         {{kOwn1, "own-ffffffffffffffffffff"}, kListChanged},
    };
    for (const auto& c : cases) {
        // Without a bundle path manage deletes, with one it exports. Both have to refuse the same
        // ids with the same message.
        for (bool exportIt : {false, true}) {
            try {
                manage(store(), exportIt ? std::optional<fs::path>(dir_ / "b.zip") : std::nullopt, c.ids);
                ADD_FAILURE() << c.message;
            } catch (const UserError& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
            EXPECT_FALSE(fs::exists(dir_ / "b.zip"));
        }
    }
    // The last case mixed a valid id with an unknown one. That the valid profile is still here
    // shows that the whole list is checked before anything is removed.
    EXPECT_EQ(ids().size(), 5u);
    EXPECT_TRUE(fs::exists(store() / (kOwn1 + ".json")));
}

TEST_F(ManageStore, UnknownKindIsRefused) {
    auto entries = load(store());
    entries.push_back(Json{{"id", "odd"}, {"kind", "freedom"}, {"port", 23405}});
    storeManifest(store(), entries);
    auto r = runTool({"delete", s(), "odd"});
    EXPECT_EQ(r.err, std::string(kUnknownKind) + "\n");
    // Five fixture entries plus the odd one: the refusal leaves the manifest as it was.
    EXPECT_EQ(ids().size(), 6u);
}

TEST_F(ManageStore, DeleteRemovesEntriesAndFiles) {
    fs::remove(store() / (kOwn2 + ".json"));  // already missing: still deleted
    // One call mixes plain, native and hidden profiles: hiding blocks export but not deletion. The
    // .pem file must go with its profile, although no id names it.
    auto r = runTool({"delete", s(), kOwn1, kOwn2, kKovex, kHidden});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ids(), std::vector<std::string>{kKeelway});
    for (const auto& f : {kOwn1 + ".json", kOwn1 + ".pem", kKovex + ".conf", kHidden + ".json"})
        EXPECT_FALSE(fs::exists(store() / f)) << f;
    EXPECT_TRUE(fs::exists(store() / (kKeelway + ".toml")));
    // The last one: an empty manifest that still loads.
    ASSERT_EQ(runTool({"delete", s(), kKeelway}).status, 0);
    EXPECT_EQ(read_file(store() / "profiles.json"), "{\"profiles\":[]}");
}

TEST_F(ManageStore, DeleteOfAMissingStoreIsAStorageError) {
    auto r = runTool({"delete", (dir_ / "nowhere").string(), kOwn1});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(kStoreError) + "\n");
    // The failed command must not create the store directory as a side effect.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(ManageStore, ExportWritesADeterministicBundle) {
    VARDA_REQUIRE_PROGRAM("zipinfo");
    const fs::path zip = dir_ / "bundle.zip";
    ::umask(022);
    // The ids are passed with the native profile first, so the member order checked below can only
    // come from the manifest.
    auto r = runTool({"export", s(), zip.string(), kKovex, kOwn1, kKeelway});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    struct stat st {};
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    // With a umask of 022 an ordinary new file would get mode 0644. Seeing 0600 proves that the
    // program restricts the bundle to its owner itself, which matters because the files hold
    // private keys.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(testsupport::run({"unzip", "-t", "-q", zip.string()}).status, 0);
    // Manifest order, not the order of the ids given; the certificate after its engine file.
    EXPECT_EQ(zipNames(zip),
              "profiles.json\n" + kOwn1 + ".json\n" + kOwn1 + ".pem\n" + kKovex + ".conf\n" + kKeelway + ".toml\n");
    for (const auto& f : {kOwn1 + ".json", kOwn1 + ".pem", kKovex + ".conf", kKeelway + ".toml"})
        EXPECT_EQ(testsupport::run({"unzip", "-p", zip.string(), f}).out, read_file(store() / f)) << f;

    // The expected manifest is built by filtering the store's entries in their own order. None of
    // the three belongs to a subscription, so the entries are compared complete, including the
    // note member.
    std::vector<Entry> selected;
    for (const auto& e : load(store()))
        if (e["id"] == kOwn1 || e["id"] == kKovex || e["id"] == kKeelway) selected.push_back(e);
    EXPECT_EQ(testsupport::run({"unzip", "-p", zip.string(), "profiles.json"}).out, manifestText(selected));

    const std::string info = testsupport::run({"zipinfo", "-v", zip.string()}).out;
    // zipinfo -v prints a block for each member, so a property shared by the manifest and the four
    // profile files occurs five times. Pinning time, attributes and host system keeps the bundle
    // from varying with when or where it is made.
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t p = info.find(needle); p != std::string::npos; p = info.find(needle, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("compression method:                             deflated"), 5u) << info;
    EXPECT_EQ(count("length of extra field:                          0 bytes"), 5u);
    EXPECT_EQ(count("non-MSDOS external file attributes:             000000 hex"), 5u);
    EXPECT_EQ(count("MS-DOS file attributes (00 hex):                none"), 5u);
    EXPECT_EQ(count("file system or operating system of origin:      MS-DOS, OS/2 or NT FAT"), 5u);
    EXPECT_EQ(count("extended local header:                          no"), 5u);
    EXPECT_EQ(count("file last modified on (DOS date/time):          1980 000 0 00:00:00"), 5u);
    // The local headers carry no time either: time and date fields are zero.
    const std::string raw = read_file(zip);
    // A local file header has 30 fixed bytes, so this check makes the reads below valid. Offset 10
    // holds two bytes of time followed by two bytes of date, here those of the first member.
    ASSERT_GT(raw.size(), 30u);
    EXPECT_EQ(raw.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(raw.substr(10, 4), std::string(4, '\0'));
    // The store is not changed.
    EXPECT_EQ(ids().size(), 5u);
}

TEST_F(ManageStore, BundleManifestLeavesSubscriptionMembersOut) {
    auto entries = load(store());
    for (auto& e : entries)
        if (e["id"] == kHidden) e["hidden"] = false;  // exportable, still a subscription entry
    storeManifest(store(), entries);
    const fs::path zip = dir_ / "sub.zip";
    // Clearing the flag above is needed because export refuses hidden entries; the leftover source
    // and subscription members are what this test is about.
    ASSERT_EQ(runTool({"export", s(), zip.string(), kHidden}).status, 0);
    const std::string m = testsupport::run({"unzip", "-p", zip.string(), "profiles.json"}).out;
    // The exact text shows that only id, kind, name and port remain, so the subscription address
    // does not travel with the bundle. Port 23402 is the third one assigned in the fixture.
    EXPECT_EQ(m, "{\"profiles\":[{\"id\":\"" + kHidden + "\",\"kind\":\"vless\",\"name\":\"name of " + kHidden +
                     "\",\"port\":23402}]}");
}

TEST_F(ManageStore, ExportRefusalsLeaveNoBundle) {
    const fs::path zip = dir_ / "x.zip";
    // One hidden id refuses the whole export, even though the other profile could be exported.
    EXPECT_EQ(runTool({"export", s(), zip.string(), kOwn1, kHidden}).err, std::string(kExportHidden) + "\n");
    EXPECT_FALSE(fs::exists(zip));

    // A missing engine file fails after the bundle was created: it is removed again.
    fs::remove(store() / (kOwn2 + ".json"));
    auto r = runTool({"export", s(), zip.string(), kOwn2});
    EXPECT_EQ(r.err, std::string(kStoreError) + "\n");
    EXPECT_FALSE(fs::exists(zip));

    // An existing file is never touched.
    write_file(zip, "precious");
    // The clean-up after a failure may remove only a bundle that the same run created. Here
    // creation itself fails, so the earlier content has to survive.
    EXPECT_EQ(runTool({"export", s(), zip.string(), kOwn1}).err, std::string(kStoreError) + "\n");
    EXPECT_EQ(read_file(zip), "precious");

    // An empty bundle path is an export that cannot be created, never a delete.
    EXPECT_EQ(runTool({"export", s(), "", kOwn1}).err, std::string(kStoreError) + "\n");
    EXPECT_EQ(ids().size(), 5u);
}

TEST_F(ManageStore, CopyJson) {
    auto r = runTool({"copy-json", s(), kOwn1});
    ASSERT_EQ(r.status, 0) << r.err;
    // The engine file is printed byte for byte with no newline added, unlike error messages, which
    // end with one.
    EXPECT_EQ(r.out, read_file(store() / (kOwn1 + ".json")));
    EXPECT_FALSE(r.out.ends_with("\n"));

    // Cut-off JSON: the file exists but does not parse, which has its own message instead of the
    // storage error.
    write_file(store() / (kOwn2 + ".json"), "{\"outbounds\":[");
    // The id with "../" gets the same answer as an unknown id, so it never serves as a path to a
    // file.
    struct Case {
        std::string id;
        std::string message;
    } cases[] = {
        {kHidden, kExportHidden}, {kKovex, kOtherFormat},         {kKeelway, kOtherFormat},
        {kOwn2, kDamagedJson},    {"../" + kOwn1, kChooseServer}, {"own-ffffffffffffffffffff", kChooseServer},
    };
    for (const auto& c : cases) {
        auto f = runTool({"copy-json", s(), c.id});
        EXPECT_EQ(f.status, 1);
        // On failure nothing goes to standard output, so a caller that copies the output never
        // picks up an error text as a profile.
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(f.err, c.message + "\n") << c.id;
    }
}

TEST(PreserveCommand, MissingOldStoreDoesNothing) {
    TempDir dir;
    auto r = runTool({"preserve", (dir / "old").string(), (dir / "new").string()});
    // Having nothing to carry over counts as success, unlike deleting from a missing store, and
    // the new store is not created either.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(PreserveCommand, CarriesXrayProfilesWithTheirSubscriptionMembers) {
    TempDir dir;
    const fs::path old = dir / "old", fresh = dir / "new";
    ASSERT_EQ(insertSource(old, {item(kOwn1)}, std::nullopt), 1);
    ASSERT_EQ(insertSource(old, {item(kHidden)}, subscription(true)), 1);
    auto entries = load(old);
    // The store loads such an entry without complaint, so leaving it out is the work of preserve
    // and not of the loader.
    entries.push_back(Json{{"id", "custom"}, {"kind", "vless"}, {"port", 1}});  // neither own- nor qr-: skipped
    storeManifest(old, entries);
    // The new store already holds a profile on the first port.
    ASSERT_EQ(insertSource(fresh, {item(kOwn2)}, std::nullopt), 1);

    auto r = runTool({"preserve", old.string(), fresh.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = load(fresh);
    // One profile was already there and two were carried over; the custom entry is not among them.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1]["id"], kOwn1);
    // Ports are assigned anew: kOwn1 had 23400 in the old store, but kOwn2 holds that port here,
    // so it moves to 23401 and the hidden profile to 23402.
    EXPECT_EQ(got[1]["port"], 23401);
    // A profile that came from no subscription must not gain subscription members on the way.
    EXPECT_FALSE(got[1].contains("source"));
    EXPECT_EQ(got[2]["id"], kHidden);
    EXPECT_EQ(got[2]["source"], subscription(true).record);
    EXPECT_EQ(got[2]["subscriptionID"], "00112233445566778899");
    EXPECT_EQ(got[2]["subscriptionName"], "sub");
    EXPECT_EQ(got[2]["hidden"], true);
    // The hidden profile was on 23401 in the old store, so finding 23402 in its engine file shows
    // that the file was written for the new port and not just copied.
    EXPECT_NE(read_file(fresh / (kHidden + ".json")).find("\"port\":23402"), std::string::npos);

    // An engine file that is no JSON object stops preserve with the generic message.
    write_file(old / (kOwn1 + ".json"), "[]");
    EXPECT_EQ(runTool({"preserve", old.string(), (dir / "other").string()}).err,
              "Проверьте параметры ссылки VLESS XHTTP\n");
}

namespace {

// Problems are returned as a marked text instead of failing here, so the caller's comparison
// prints the reason. zbarimg ends its output with a newline; exactly one is cut, so a newline
// belonging to the content itself would remain.
std::string decodeQr(const std::string& base64Text, const fs::path& dir) {
    auto png = common::base64Decode(base64Text, common::Base64::Std);
    if (!png) return "<not base64>";
    write_file(dir / "qr.png", *png);
    auto r = testsupport::run({"zbarimg", "--raw", "-q", (dir / "qr.png").string()});
    return r.status == 0 && r.out.ends_with("\n") ? r.out.substr(0, r.out.size() - 1) : "<zbarimg: " + r.err + ">";
}

const char* kKovexConf = "[Interface]\nPrivateKey = a\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = b\n";

}  // namespace

TEST(QrCommand, ProgramPrintsTheQrTextAsBase64Png) {
    VARDA_REQUIRE_PROGRAM("zbarimg");
    TempDir dir;
    const fs::path store = dir / "store";
    ASSERT_EQ(insertSource(store, {item(kOwn1)}, std::nullopt), 1);
    ASSERT_EQ(importTransfer(store, Transfer{"kovex", "Ковекс", kKovexConf, ""}), 1);
    // The import chooses the id of the native profile, so the test finds it by kind.
    std::string nativeId;
    for (const auto& e : load(store))
        if (e["kind"] == "kovex") nativeId = e["id"];
    for (const std::string& id : {kOwn1, nativeId}) {
        auto r = runTool({"qr", store.string(), id});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(r.out.ends_with("\n"));
        // The image is decoded by an independent program and compared with the text built in this
        // process, which covers both the PNG and the base64 output.
        EXPECT_EQ(decodeQr(r.out, dir.path()), qrText(readTransfer(store, id))) << id;
    }
    // The Xray profile travels as its reduced document, the native one as a transfer string.
    EXPECT_TRUE(qrText(readTransfer(store, kOwn1)).starts_with("{"));
    EXPECT_TRUE(qrText(readTransfer(store, nativeId)).starts_with("varda-profile:1:"));
}

TEST(QrCommand, HiddenAndOversizedProfilesAreRefused) {
    TempDir dir;
    const fs::path store = dir / "store";
    ASSERT_EQ(insertSource(store, {item(kHidden)}, subscription(true)), 1);
    // A comment of incompressible text makes the transfer string longer than any QR version holds.
    std::string noise = common::base64Encode(common::randomBytes(4000), common::Base64::Std);
    auto entries = load(store);
    entries.push_back(Json{{"id", kKovex}, {"kind", "kovex"}, {"port", 23401}, {"name", "big"}});
    storeManifest(store, entries);
    // The noise sits in a comment line after the normal configuration, so length is the only
    // unusual thing about this profile.
    write_file(store / (kKovex + ".conf"), std::string(kKovexConf) + "# " + noise + "\n");

    struct Case {
        std::string id, message;
    } cases[] = {{kHidden, kExportHidden}, {kKovex, kQrTooLong}};
    for (const auto& c : cases) {
        auto r = runTool({"qr", store.string(), c.id});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message + "\n");
    }
    // The hidden profile can still be deleted.
    EXPECT_EQ(runTool({"delete", store.string(), kHidden}).status, 0);
    // Only the oversized native profile remains.
    EXPECT_EQ(load(store).size(), 1u);
}

TEST(PreserveCommand, CarriesNativeAndSubscriptionProfiles) {
    TempDir dir;
    const fs::path old = dir / "old", fresh = dir / "new";
    ASSERT_EQ(insertSource(old, {item(kHidden)}, subscription(false)), 1);
    ASSERT_EQ(importTransfer(old, Transfer{"kovex", "k", kKovexConf, ""}), 1);
    auto r = runTool({"preserve", old.string(), fresh.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto was = load(old), got = load(fresh);
    // The old store lists the subscription profile first and the native one second. Preserve
    // reverses them, which is why got[0] is compared with was[1] and got[1] with was[0].
    ASSERT_EQ(got.size(), 2u);
    // The native profile is imported first, so it takes the first port.
    EXPECT_EQ(got[0]["id"], was[1]["id"]);
    EXPECT_EQ(got[0]["kind"], "kovex");
    // A native configuration is carried over byte for byte, and its id stays the same.
    EXPECT_EQ(read_file(fresh / (got[0]["id"].get<std::string>() + ".conf")), kKovexConf);
    EXPECT_EQ(got[1]["id"], kHidden);
    for (const char* m : {"source", "subscriptionID", "subscriptionName", "hidden"})
        EXPECT_EQ(got[1][m], was[0][m]) << m;
    // Running it again changes nothing but the subscription members.
    const std::string before = read_file(fresh / "profiles.json");
    ASSERT_EQ(runTool({"preserve", old.string(), fresh.string()}).status, 0);
    // Profiles that are already present are neither duplicated nor moved to other ports, and the
    // members written again have equal values, so the manifest text is identical.
    EXPECT_EQ(read_file(fresh / "profiles.json"), before);
}
