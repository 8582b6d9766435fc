/*
 * Exercises the profile store on real temporary directories: which kinds and ids are recognised,
 * how profiles.json is parsed and written, how insertSource hands out ports and writes engine
 * files, and what is left on disk after a failure. Small builders produce ids, items and a
 * subscription with predictable values, so the tests can compare whole file texts and work out
 * file names. Write failures are provoked in a forked child with a file size limit; the parent
 * then inspects the directory the child worked in. Other failures come from a directory standing
 * where the manifest belongs.
 */
#include "store.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "errors.h"
#include "test_support.h"

using namespace vardakit;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Pads n to 20 lowercase hex digits, the form isOwnId accepts: ownId(31) is "own-" followed by
// eighteen zeros and "1f". The result has 24 characters, so the 32-byte buffer also holds the
// terminator.
std::string ownId(int n) {
    char buf[32];
    snprintf(buf, sizeof buf, "own-%020x", n);
    return buf;
}

// The same n gives the same id, name and outbound tag, which is how tests insert a profile twice
// or predict its engine file. A non-empty extra goes into the document as "padding" and so
// enlarges the engine file, but not the manifest entry.
Item item(int n, std::string extra = "") {
    Json doc = Json{{"outbounds", Json::array({Json{{"protocol", "freedom"}, {"tag", "t" + std::to_string(n)}}})}};
    if (!extra.empty()) doc["padding"] = extra;
    return Item{ownId(n), "vless", "name " + std::to_string(n), doc};
}

// The id is fixed, so two calls with different names describe the same subscription, and the
// second insert acts as a refresh. The members are set in the order url, name, hidden, id, and the
// record repeats the values passed beside it.
Subscription subscription(const std::string& name, bool hidden) {
    Json rec = Json::object();
    rec["url"] = "https://example.invalid/list";
    rec["name"] = name;
    rec["hidden"] = hidden;
    rec["id"] = "0123456789abcdef0123";
    return Subscription{rec, "0123456789abcdef0123", name, hidden};
}

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. If
// stat fails, the expectation records it and the zeroed struct yields mode 0, which matches none
// of the modes the tests expect.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Lists leftover temporary files of a manifest write, known by their ".manifest-" prefix. An empty
// result after a store, successful or not, means that nothing was left behind.
std::vector<std::string> manifestTemps(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".manifest-")) out.push_back(e.path().filename());
    return out;
}

// Runs fn in a child whose files may not grow beyond `limit` bytes, so writes
// fail the way a full disk makes them fail. Returns the child's exit status.
int withFileSizeLimit(rlim_t limit, const std::function<int()>& fn) {
    // The limit is lowered in a child because a process without privileges cannot raise its hard
    // limit again, and the parent still has files to write. gtest expectations that fail in the
    // child would not reach the parent's results, so fn reports through its return value: the
    // callers here use 0 for the expected exception and 1 for none.
    pid_t pid = fork();
    if (pid == 0) {
        // By default SIGXFSZ kills the process at the first write past the limit. Once it is
        // ignored, the write returns EFBIG instead, and the store's own error handling gets to
        // run.
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        int rc = 99;
        try {
            rc = fn();
        } catch (...) {
            rc = 98;
        }
        // _exit skips the atexit handlers and the stdio buffers copied from the parent, and the
        // child never returns into the test runner. An exception that fn lets out arrives here as
        // status 98.
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal is reported as 128 plus the signal number, as shells do, so a
    // crash cannot be mistaken for the 0 that the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(StoreKinds, TableOfKindsAndExtensions) {
    struct Case {
        const char* kind;
        bool xray, native;
        const char* ext;
    } cases[] = {
        {"xray", true, false, ".json"},        {"vless", true, false, ".json"},
        {"vmess", true, false, ".json"},       {"socks", true, false, ".json"},
        {"shadowsocks", true, false, ".json"}, {"trojan", true, false, ".json"},
        {"wireguard", true, false, ".json"},   {"hysteria", true, false, ".json"},
        {"xhttp-tls", true, false, ".json"},   {"xhttp-reality", true, false, ".json"},
        {"naive", false, true, ".json"},       {"mieru", false, true, ".json"},
        {"kovex", false, true, ".conf"},       {"keelway", false, true, ".toml"},
        {"VLESS", false, false, ""},           {"", false, false, ""},
        {"freedom", false, false, ""},
    };
    // A known kind belongs to exactly one of the two families, so isKnownKind must equal their
    // union. Matching is case-sensitive, which makes "VLESS" unknown, and unknown kinds have an
    // empty extension. "freedom" appears as an outbound protocol in item() but is not a profile
    // kind.
    for (const auto& c : cases) {
        EXPECT_EQ(isXrayFamilyKind(c.kind), c.xray) << c.kind;
        EXPECT_EQ(isNativeKind(c.kind), c.native) << c.kind;
        EXPECT_EQ(isKnownKind(c.kind), c.xray || c.native) << c.kind;
        EXPECT_EQ(engineExtension(c.kind), c.ext) << c.kind;
    }
    // An own id is "own-" plus exactly 20 lowercase hex digits. The three rejected ids differ from
    // that by letter case, by length (19 digits) and by prefix.
    EXPECT_TRUE(isOwnId("own-0123456789abcdef0123"));
    EXPECT_FALSE(isOwnId("own-0123456789ABCDEF0123"));
    EXPECT_FALSE(isOwnId("own-0123456789abcdef012"));
    EXPECT_FALSE(isOwnId("qr-0123456789abcdef0123"));
}

TEST(StoreLoad, MissingStoreOrManifestIsEmpty) {
    TempDir dir;
    EXPECT_TRUE(load(dir / "nothing-here").empty());
    EXPECT_TRUE(load(dir.path()).empty());
}

// Rows marked ok load and give the stated number of entries; the others must throw UserError with
// the kBadManifest text. A null inside the array is accepted and counted, so [null,{"id":"a"}] has
// two entries, while a null in place of the array is rejected. Where the member is repeated, the
// last one decides even if it is null or empty.
TEST(StoreLoad, BadManifests) {
    struct Case {
        const char* text;
        bool ok;
        size_t entries;
    } cases[] = {
        {"{}", false, 0},
        {"{\"profiles\":null}", false, 0},
        {"{\"profiles\":[]}", true, 0},
        {"{\"profiles\":[null,{\"id\":\"a\"}]}", true, 2},
        {"{\"profiles\":[1]}", false, 0},
        {"{\"profiles\":[\"x\"]}", false, 0},
        {"{\"profiles\":{}}", false, 0},
        {"[]", false, 0},
        {"not json", false, 0},
        {"{\"profiles\":[]} trailing", false, 0},
        // The record's member name matches in any letter case; a repeated one: the last counts.
        {"{\"PROFILES\":[]}", true, 0},
        {"{\"Profiles\":[]}", true, 0},
        {"{\"pRoFiLeS\":[{\"id\":\"a\"}]}", true, 1},
        {"{\"Profiles\":null}", false, 0},
        {"{\"profiles\":[{\"id\":\"a\"}],\"Profiles\":[]}", true, 0},
        {"{\"profiles\":[],\"PROFILES\":null}", false, 0},
        {"{\"profile\":[]}", false, 0},
        {"{\"profiless\":[]}", false, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "profiles.json", c.text);
        if (c.ok) {
            EXPECT_EQ(load(dir.path()).size(), c.entries) << c.text;
        } else {
            try {
                load(dir.path());
                ADD_FAILURE() << "loaded: " << c.text;
            } catch (const UserError& e) {
                EXPECT_STREQ(e.what(), kBadManifest) << c.text;
            }
        }
    }
}

TEST(StoreLoad, UnreadableManifestIsAStorageError) {
    TempDir dir;
    fs::create_directory(dir / "profiles.json");  // a directory cannot be read as a file
    // A manifest that cannot be read is reported with a different exception type from one that
    // reads but does not parse. Treating it as empty would let a later insert replace profiles
    // that are merely out of reach.
    EXPECT_THROW(load(dir.path()), fs::filesystem_error);
}

TEST(StoreManifest, EntriesSortedValuesKeptAsHeld) {
    Entry e = Json::object();
    e["port"] = 23400;
    e["id"] = "own-1";
    e["source"] = Json{{"url", "u"}, {"name", "n<&>"}, {"hidden", false}, {"id", "x"}};
    EXPECT_EQ(
        manifestText({e, Json()}),
        "{\"profiles\":[{\"id\":\"own-1\",\"port\":23400,\"source\":{\"url\":\"u\",\"name\":\"n\\u003c\\u0026\\u003e\","
        "\"hidden\":false,\"id\":\"x\"}},null]}");
    EXPECT_EQ(manifestText({}), "{\"profiles\":[]}");
}

TEST(StoreManifest, UnknownMembersSurviveRewriteByteForByte) {
    TempDir dir;
    // The text is already in the form the writer produces, with sorted top-level members and the
    // same escapes. That is what makes a byte comparison after the rewrite meaningful; the nested
    // "z" before "a" shows that inner objects are not sorted.
    const std::string entry =
        "{\"extra\":{\"z\":[1.5,1e-7,1e+21,\"x\\u003c\\u2028\"],\"a\":{\"q\":null,\"b\":true}},\"id\":\"own-"
        "00000000000000000099\",\"kind\":\"vless\",\"name\":\"старый\",\"port\":23400,\"zzz\":-2}";
    write_file(dir / "profiles.json", "{\"profiles\":[" + entry + "]}");
    ASSERT_EQ(insertSource(dir.path(), {item(1)}, std::nullopt), 1);
    const std::string after = read_file(dir / "profiles.json");
    ASSERT_TRUE(after.starts_with("{\"profiles\":[" + entry + ",{")) << after;
}

TEST(StoreManifest, UnknownNumbersKeepTheirTextOwnedMembersReadAsNumbers) {
    // Numbers that a double would change or respell, in members the tool does
    // not own, at the top of an entry and nested.
    const char* numbers[] = {"1734567890123456789",
                             "9007199254740993",
                             "18446744073709551616",
                             "123456789012345678901234567890",
                             "1.10",
                             "1e3",
                             "1E+3",
                             "-0",
                             "-0.0",
                             "0.1e-7",
                             "-12",
                             "443"};
    // Each number is placed at the top of the entry and inside a nested array, then parsed and
    // written back. A double would turn 9007199254740993, which is 2^53 + 1, into
    // 9007199254740992, and would respell 1.10 as 1.1, so the original text has to be carried
    // along.
    for (const char* n : numbers) {
        const std::string entry =
            std::string("{\"addedAt\":") + n + ",\"id\":\"own-1\",\"port\":23400,\"x\":{\"y\":[" + n + "]}}";
        const auto entries = parseManifest("{\"profiles\":[" + entry + "]}");
        ASSERT_EQ(entries.size(), 1u) << n;
        EXPECT_EQ(manifestText(entries), "{\"profiles\":[" + entry + "]}") << n;
    }
    // The members the tool reads and writes hold numbers (the port of 23400.0 is 23400).
    const auto entries = parseManifest(
        R"({"profiles":[{"id":"own-1","port":23400.0,"hidden":true,"source":{"url":"u","n":1.10},"Port":1.10}]})");
    // The exact names port and source are owned, so 23400.0 is written as 23400 and the 1.10
    // inside source as 1.1. "Port" differs in case and counts as unknown: it keeps 1.10, does not
    // disturb the lookup of "port", and sorts first because uppercase letters precede lowercase
    // ones in byte order.
    EXPECT_EQ(common::fieldInt(entries[0], "port"), 23400);
    EXPECT_TRUE(common::fieldBool(entries[0], "hidden"));
    EXPECT_EQ(manifestText(entries),
              R"({"profiles":[{"Port":1.10,"hidden":true,"id":"own-1","port":23400,"source":{"url":"u","n":1.1}}]})");
}

TEST(StoreManifest, StoreIsAtomicAndMode0600) {
    TempDir dir;
    ::umask(022);
    storeManifest(dir.path(), {Json{{"id", "a"}}});
    EXPECT_EQ(read_file(dir / "profiles.json"), "{\"profiles\":[{\"id\":\"a\"}]}");
    EXPECT_EQ(modeOf(dir / "profiles.json"), 0600u);
    EXPECT_TRUE(manifestTemps(dir.path()).empty());
}

TEST(StoreManifest, FailedStoreLeavesOldManifestAndNoTemporaryFile) {
    TempDir dir;
    storeManifest(dir.path(), {Json{{"id", "old"}}});
    const std::string before = read_file(dir / "profiles.json");
    std::vector<Entry> big{Json{{"id", std::string(4096, 'x')}}};
    int rc = withFileSizeLimit(1024, [&] {
        try {
            storeManifest(dir.path(), big);
        } catch (const fs::filesystem_error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(dir / "profiles.json"), before);
    EXPECT_TRUE(manifestTemps(dir.path()).empty());
}

TEST(StoreManifest, FailedRenameIsReportedAndTemporaryRemoved) {
    TempDir dir;
    fs::create_directories(dir / "profiles.json" / "sub");  // rename onto a non-empty directory fails
    // filesystem_error derives from system_error, so its handler has to come first to tell the two
    // apart. A failed rename must arrive as a plain system_error whose text names the rename.
    try {
        storeManifest(dir.path(), {});
        ADD_FAILURE();
    } catch (const fs::filesystem_error&) {
        ADD_FAILURE() << "rename failures carry the system's description, not the storage message";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("rename"), std::string::npos);
    }
    EXPECT_TRUE(manifestTemps(dir.path()).empty());
}

TEST(StoreInsert, FirstAddCreatesDirectoriesFileAndManifest) {
    TempDir dir;
    ::umask(022);
    const fs::path store = dir / "a" / "b" / "store";
    EXPECT_EQ(insertSource(store, {item(1)}, std::nullopt), 1);
    // Under umask 022 an ordinary mkdir with mode 0777 would give 0755. Finding 0700 on the
    // outermost new parent as well as on the store shows that the narrower mode is applied to
    // created parents too.
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(store), 0700u);
    EXPECT_EQ(modeOf(store / (ownId(1) + ".json")), 0600u);
    EXPECT_EQ(modeOf(store / "profiles.json"), 0600u);
    EXPECT_EQ(read_file(store / "profiles.json"),
              "{\"profiles\":[{\"id\":\"" + ownId(1) + "\",\"kind\":\"vless\",\"name\":\"name 1\",\"port\":23400}]}");
    // The engine file is the item's document plus a local socks inbound. Its port must equal the
    // one in the manifest entry, here 23400, as that is the only link between the two.
    EXPECT_EQ(read_file(store / (ownId(1) + ".json")),
              "{\"inbounds\":[{\"listen\":\"127.0.0.1\",\"port\":23400,\"protocol\":\"socks\",\"settings\":{\"auth\":"
              "\"noauth\",\"udp\":true}}],\"outbounds\":[{\"protocol\":\"freedom\",\"tag\":\"t1\"}]}");
}

TEST(StoreInsert, SameIdAgainWritesNothingAndCountsZero) {
    TempDir dir;
    ASSERT_EQ(insertSource(dir.path(), {item(1)}, std::nullopt), 1);
    struct stat before {};
    ::stat((dir / "profiles.json").c_str(), &before);
    const std::string text = read_file(dir / "profiles.json");
    // Storing the manifest goes through a rename, which would give profiles.json a new inode even
    // if the text were identical. The inode comparison below therefore detects a needless rewrite
    // that a text comparison would miss.
    EXPECT_EQ(insertSource(dir.path(), {item(1), item(1)}, std::nullopt), 0);
    struct stat after {};
    ::stat((dir / "profiles.json").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
    EXPECT_EQ(read_file(dir / "profiles.json"), text);
    EXPECT_EQ(insertSource(dir.path(), {item(2), item(2)}, std::nullopt), 1);  // repeats in one call count once
}

TEST(StoreInsert, PortsFillGaps) {
    // The search starts at 23400 and takes the first number not in use. Ports below that, such as
    // 0 and 1, have no influence, and the used ports need not be contiguous.
    EXPECT_EQ(smallestFreePort({}), 23400);
    EXPECT_EQ(smallestFreePort({23400, 23402}), 23401);
    EXPECT_EQ(smallestFreePort({23400, 23401, 23402}), 23403);
    EXPECT_EQ(smallestFreePort({0, 1, 23401}), 23400);

    TempDir dir;
    storeManifest(dir.path(), {Json{{"id", "a"}, {"kind", "vless"}, {"port", 23400}},
                               Json{{"id", "b"}, {"kind", "vless"}, {"port", 23402}},
                               Json{{"id", "c"}, {"kind", "vless"}, {"port", "23401"}}});  // unreadable port: 0
    // The port held as the string "23401" reads as 0 and does not reserve 23401. The first item
    // therefore gets 23401; the second skips 23402, which is in use, and gets 23403. The engine
    // file must carry the same number as the manifest.
    ASSERT_EQ(insertSource(dir.path(), {item(1), item(2)}, std::nullopt), 2);
    auto entries = load(dir.path());
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[3]["port"], 23401);
    EXPECT_EQ(entries[4]["port"], 23403);
    EXPECT_NE(read_file(dir / (ownId(2) + ".json")).find("\"port\":23403"), std::string::npos);
}

TEST(StoreInsert, ThirtyTwoLimitRollsBackFilesWritten) {
    TempDir dir;
    std::vector<Item> first;
    for (int i = 0; i < 31; ++i) first.push_back(item(i));
    ASSERT_EQ(insertSource(dir.path(), first, std::nullopt), 31);
    const std::string before = read_file(dir / "profiles.json");
    try {
        // With 31 entries present, two more would make 33, over the limit of 32. The call is
        // refused as a whole: item 100 is not kept even though it would have fitted alone.
        insertSource(dir.path(), {item(100), item(101)}, std::nullopt);
        ADD_FAILURE();
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), kStoreFull);
    }
    EXPECT_EQ(read_file(dir / "profiles.json"), before);
    EXPECT_FALSE(fs::exists(dir / (ownId(100) + ".json")));
    EXPECT_FALSE(fs::exists(dir / (ownId(101) + ".json")));
    EXPECT_EQ(insertSource(dir.path(), {item(100)}, std::nullopt), 1);  // the 32nd still fits
}

TEST(StoreInsert, FailedEngineWriteRemovesPartialAndEarlierFiles) {
    TempDir dir;
    ASSERT_EQ(insertSource(dir.path(), {item(1)}, std::nullopt), 1);
    const std::string before = read_file(dir / "profiles.json");
    int rc = withFileSizeLimit(2048, [&] {
        try {
            // Item 2 is small and fits under the 2048-byte limit, while item 3 carries 8192 bytes
            // of padding and does not. Both files must be gone afterwards, but the file of item 1
            // belongs to an earlier call and has to survive the rollback.
            insertSource(dir.path(), {item(2), item(3, std::string(8192, 'p'))}, std::nullopt);
        } catch (const fs::filesystem_error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(dir / "profiles.json"), before);
    EXPECT_FALSE(fs::exists(dir / (ownId(2) + ".json")));
    EXPECT_FALSE(fs::exists(dir / (ownId(3) + ".json")));
    EXPECT_TRUE(fs::exists(dir / (ownId(1) + ".json")));
}

TEST(StoreInsert, FailedManifestStoreRemovesFilesWritten) {
    TempDir dir;
    ASSERT_EQ(insertSource(dir.path(), {item(1)}, std::nullopt), 1);
    const std::string before = read_file(dir / "profiles.json");
    // Engine files are small; the manifest with a long name is not.
    Item big = item(2);
    // The name goes into the manifest entry and not into the engine file. With a 1024-byte limit
    // the engine file is written in full and the failure comes only when the manifest is stored,
    // which is the latest point at which a rollback is needed.
    big.name = std::string(4096, 'n');
    int rc = withFileSizeLimit(1024, [&] {
        try {
            insertSource(dir.path(), {big}, std::nullopt);
        } catch (const fs::filesystem_error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(dir / "profiles.json"), before);
    EXPECT_FALSE(fs::exists(dir / (ownId(2) + ".json")));
    EXPECT_TRUE(manifestTemps(dir.path()).empty());
}

TEST(StoreInsert, SubscriptionRefreshDropsVanishedAndRewritesMembers) {
    TempDir dir;
    ASSERT_EQ(insertSource(dir.path(), {item(9)}, std::nullopt), 1);  // not of the subscription
    ASSERT_EQ(insertSource(dir.path(), {item(1), item(2)}, subscription("first", false)), 2);
    auto entries = load(dir.path());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1]["subscriptionID"], "0123456789abcdef0123");
    EXPECT_EQ(entries[1]["source"]["name"], "first");
    // Ports were given out in order: profile 9 has 23400, profile 1 has 23401 and profile 2 has
    // 23402. Profile 2 must keep 23402 through the refresh, while 23401 becomes free when profile
    // 1 goes.
    const int portOf2 = entries[2]["port"].get<int>();

    // Profile 1 vanishes, 2 stays, 3 is new; no new file would still store the manifest.
    EXPECT_EQ(insertSource(dir.path(), {item(2), item(3)}, subscription("second", true)), 2);
    entries = load(dir.path());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["id"], ownId(9));
    EXPECT_FALSE(entries[0].contains("subscriptionID"));
    EXPECT_EQ(entries[1]["id"], ownId(2));
    EXPECT_EQ(entries[1]["port"], portOf2);
    EXPECT_EQ(entries[1]["subscriptionName"], "second");
    EXPECT_EQ(entries[1]["hidden"], true);
    EXPECT_EQ(entries[2]["id"], ownId(3));
    EXPECT_EQ(entries[2]["port"], 23401);  // the vanished profile's port is free again
    EXPECT_FALSE(fs::exists(dir / (ownId(1) + ".json")));
    EXPECT_TRUE(fs::exists(dir / (ownId(2) + ".json")));

    // Nothing new: manifest still stored, count is the subscription's size.
    EXPECT_EQ(insertSource(dir.path(), {item(2), item(3)}, subscription("third", false)), 2);
    EXPECT_EQ(load(dir.path())[1]["subscriptionName"], "third");
}

TEST(StoreInsert, SubscriptionKeepsEntriesWhoseIdsAreNotOwnIds) {
    TempDir dir;
    Entry native = Json{{"id", "qr-0123456789abcdef0123"},
                        {"kind", "kovex"},
                        {"port", 23400},
                        {"subscriptionID", "0123456789abcdef0123"}};
    storeManifest(dir.path(), {native});
    // An empty list would drop each member of the subscription that has an own id. This entry has
    // a "qr-" id, so it stays and takes the new subscription name, yet it is not counted in the
    // returned 0.
    EXPECT_EQ(insertSource(dir.path(), {}, subscription("s", false)), 0);
    auto entries = load(dir.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["subscriptionName"], "s");
}

TEST(StoreLockTest, MissingDirectoryWithoutCreateIsAStorageError) {
    TempDir dir;
    // The second argument says whether a missing directory may be created. Without it the lock
    // must fail and leave no directory behind, so an operation on a mistyped path does not create
    // an empty store.
    EXPECT_THROW(StoreLock(dir / "missing", false), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "missing"));
    StoreLock made(dir / "made", true);
    EXPECT_TRUE(fs::is_directory(dir / "made"));
}
