/*
 * Exercises subscriptions from address to stored profiles: a record is checked, its list is
 * fetched from a local test server, and the links or JSON documents in the body become store
 * entries tied to the subscription's id. The first tests call the library directly and read the
 * result back with load; the later ones run the built program and check its output and exit
 * status. Profile ids are computed from the address and the link, so tests can predict entries and
 * engine files, and a repeated fetch counts as a refresh.
 */
#include "subscribe.h"

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/fs.h"
#include "errors.h"
#include "links.h"
#include "store.h"
#include "subscription_fixture.h"
#include "test_support.h"

namespace vardakit {
namespace {

using common::Json;
using testing::NoProxyEnv;
using testing::SubscriptionServer;

// The user id, port and transport are fixed, so two links differ only by host and name. The name
// goes in unescaped after "#", so callers should pass only characters that are valid in a URL
// fragment.
std::string link(const std::string& host, const std::string& name) {
    return "vless://1b3c5d7e-1111-4222-8333-944455556666@" + host + ":443?type=xhttp&security=tls#" + name;
}

// The id a profile of subscription `subId` gets for `link`.
std::string profileId(const std::string& subId, const std::string& l) {
    // The link's own id is combined with the subscription's, so the same link yields a different
    // profile in another subscription, and a different one again when added on its own, where
    // compatibleLink(l).id is used directly.
    return common::makeId("own-", subId + "/" + compatibleLink(l).id);
}

// Turns the message of a UserError into a value to compare, with "no failure" for a call that
// returns normally. Other exception types pass through and fail the test, so a storage or
// programming error is not taken for a refusal.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const UserError& e) {
        return e.what();
    }
    return "no failure";
}

// Allows plain http and a certificate that does not verify. Most tests fetch from a local http
// server, which is refused without this flag.
SubscriptionRecord insecureRecord(const std::string& url) {
    SubscriptionRecord r;
    r.url = url;
    r.allowInsecure = true;
    return r;
}

// Returns a pointer into the caller's vector, or nullptr if no entry has that id. The pointer is
// invalid once the vector is assigned again, so the tests look entries up anew after each load.
const Entry* entryById(const std::vector<Entry>& entries, const std::string& id) {
    for (const auto& e : entries)
        if (e.value("id", "") == id) return &e;
    return nullptr;
}

// Members are initialised in declaration order, so dir exists when store is derived from it. The
// store directory itself is not created here; the first successful subscribe has to do that.
class SubscribeTest : public ::testing::Test {
protected:
    NoProxyEnv noProxy;
    testsupport::TempDir dir{"varda-subscribe"};
    std::filesystem::path store = dir.path() / "store";
};

TEST(SubscriptionRecordTest, JsonFormAndBinding) {
    SubscriptionRecord r;
    r.url = "https://x.example/s";
    r.name = "x";
    r.id = "0123456789abcdef0123";
    // Members are written in a fixed order. allowInsecure, sendCookie and cookie are left out
    // while false or empty, but hidden is written even when false. The second check turns the
    // optional ones on and finds them in front of url.
    EXPECT_EQ(common::canonicalJsonOrdered(r.toJson()),
              R"({"url":"https://x.example/s","name":"x","hidden":false,"id":"0123456789abcdef0123"})");
    r.allowInsecure = r.sendCookie = r.hidden = true;
    r.cookie = "c";
    EXPECT_EQ(common::canonicalJsonOrdered(r.toJson()),
              R"({"allowInsecure":true,"sendCookie":true,"cookie":"c","url":"https://x.example/s","name":"x",)"
              R"("hidden":true,"id":"0123456789abcdef0123"})");

    // Member names match in any letter case and unknown members such as "x" are ignored. A known
    // member with the wrong type, or a value that is not an object, makes the whole binding fail
    // instead of leaving a default in place.
    auto bound = subscriptionFromJson(*common::parseJson(R"({"URL":"u","Name":"n","SENDCOOKIE":true,"x":[1]})"));
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->url, "u");
    EXPECT_EQ(bound->name, "n");
    EXPECT_TRUE(bound->sendCookie);
    for (const char* bad : {R"({"url":5})", R"({"hidden":"yes"})", R"("https://x")", "[]", "1"})
        EXPECT_FALSE(subscriptionFromJson(*common::parseJson(bad))) << bad;
    EXPECT_EQ(failureOf([] { subscribeRecord("/nonexistent", *common::parseJson(R"({"url":5})")); }),
              "Неверная подписка");
}

TEST_F(SubscribeTest, AddressAndNameChecks) {
    auto fail = [&](SubscriptionRecord r) { return failureOf([&] { subscribe(store, r); }); };
    SubscriptionRecord r;
    r.url = "ftp://example.com/list";
    EXPECT_EQ(fail(r), "Проверьте адрес подписки");
    r.url = "https://";
    EXPECT_EQ(fail(r), "Проверьте адрес подписки");
    r.url = "happ://add/nothing";
    EXPECT_EQ(fail(r), "Проверьте адрес подписки");
    // With an empty address the id is what selects the subscription. The store has no subscription
    // with this id, so the message says that it is absent and does not complain about the address.
    r.url = "";
    r.id = "0123456789abcdef0123";
    EXPECT_EQ(fail(r), "Подписка отсутствует");
    r = {};
    r.url = "http://127.0.0.1:1/x";
    // 81 characters is one over the limit of 80. The address is plain http without allowInsecure,
    // so getting the name message shows that the length is checked before the refusal of http and
    // before any fetch.
    r.name = std::string(81, 'x');
    EXPECT_EQ(fail(r), "Название слишком длинное");
    EXPECT_FALSE(std::filesystem::exists(store / "profiles.json"));
}

TEST_F(SubscribeTest, NewSubscriptionAndRefresh) {
    SubscriptionServer srv;
    const std::string a = link("a.example.com", "A"), b = link("b.example.com", "B");
    srv.serve("list", a + "\n" + b + "\n");
    const std::string url = srv.url("/list");
    // The subscription id is the digest of the bare address. The first call passes that address
    // wrapped and padded with blanks, so finding this id in the entries shows that both were
    // removed before hashing.
    const std::string subId = common::digest20(url);

    // Given with the happ://add/ wrapper and blanks around it.
    EXPECT_EQ(subscribe(store, insecureRecord("  happ://add/" + url + " \n")), 2);
    auto entries = load(store);
    ASSERT_EQ(entries.size(), 2u);
    const std::string idA = profileId(subId, a), idB = profileId(subId, b);
    const Entry* ea = entryById(entries, idA);
    const Entry* eb = entryById(entries, idB);
    ASSERT_TRUE(ea && eb);
    EXPECT_EQ((*ea)["subscriptionID"], subId);
    EXPECT_EQ((*ea)["subscriptionName"], "127.0.0.1");  // the host, without the port
    EXPECT_EQ((*ea)["hidden"], false);
    SubscriptionRecord stored = subscriptionField(*ea);
    EXPECT_EQ(stored.url, url);
    EXPECT_EQ(stored.id, subId);
    EXPECT_TRUE(stored.allowInsecure);
    EXPECT_TRUE(std::filesystem::exists(store / (idA + ".json")));
    EXPECT_TRUE(std::filesystem::exists(store / (idB + ".json")));
    // This copies the port, because ea points into entries and stops being valid at the next load.
    // The value is compared again after two refreshes, through which the profile must keep its
    // port.
    const auto portA = (*ea)["port"];

    // The bare address is the same subscription: nothing new, renamed and hidden.
    SubscriptionRecord again = insecureRecord(url);
    again.name = std::string(80, 'n');
    again.hidden = true;
    // Nothing is added here, yet the result is 2: for a subscription the count is its size after
    // the refresh, not the number of new profiles. The name of 80 characters is the longest one
    // accepted.
    EXPECT_EQ(subscribe(store, again), 2);
    entries = load(store);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ((*entryById(entries, idA))["subscriptionName"], std::string(80, 'n'));
    EXPECT_EQ((*entryById(entries, idA))["hidden"], true);

    // The server drops B: a refresh by id alone removes B's entry and file.
    srv.serve("list", a + "\n");
    // Only the id is given; allowInsecure is false in this record. The fetch over http still
    // succeeds because the address and the flag come from the record stored with the entries.
    SubscriptionRecord byId;
    byId.id = subId;
    EXPECT_EQ(subscribe(store, byId), 1);
    entries = load(store);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entryById(entries, idA));
    EXPECT_EQ((*entryById(entries, idA))["port"], portA);
    EXPECT_EQ((*entryById(entries, idA))["hidden"], true);  // the stored record was used
    EXPECT_FALSE(std::filesystem::exists(store / (idB + ".json")));
    EXPECT_TRUE(std::filesystem::exists(store / (idA + ".json")));
}

// A host longer than a name may be: the default name is its first 80 code
// points. The server stands in as the proxy, so the long name needs no DNS.
TEST_F(SubscribeTest, DefaultNameIsTheHostCutToEightyCodePoints) {
    SubscriptionServer srv;
    srv.serve("list", link("a.example.com", "A"));
    const std::string proxy = "http://127.0.0.1:" + std::to_string(srv.port());
    testing::ScopedEnv env("http_proxy", proxy.c_str());
    struct Case {
        std::string host;
        // The first host has 109 characters, and the cut leaves 50 + 1 + 29 = 80 of them. The
        // second has 40 + 1 + 39 = 80 and must stay whole, which pins the boundary from the other
        // side.
        std::string name;
    } cases[] = {
        {std::string(50, 'a') + "." + std::string(50, 'b') + ".example",
         std::string(50, 'a') + "." + std::string(29, 'b')},
        {std::string(40, 'c') + "." + std::string(39, 'd'), std::string(40, 'c') + "." + std::string(39, 'd')},
    };
    for (const auto& c : cases) {
        const std::string url = "http://" + c.host + ":8080/list";
        ASSERT_EQ(subscribe(store, insecureRecord(url)), 1) << c.host;
        const Entry* e = nullptr;
        const auto entries = load(store);
        // Both cases share one store, so from the second round on it also holds the profile of the
        // earlier address. Matching by subscription id picks the right entry; its position would
        // not.
        for (const auto& entry : entries)
            if (entry.value("subscriptionID", "") == common::digest20(url)) e = &entry;
        ASSERT_TRUE(e) << c.host;
        EXPECT_EQ((*e)["subscriptionName"], c.name);
        EXPECT_EQ(subscriptionField(*e).name, c.name);
    }
    // A name given is not cut.
    SubscriptionRecord r = insecureRecord("http://" + cases[0].host + "/list");
    r.name = std::string(81, 'n');
    EXPECT_EQ(failureOf([&] { subscribe(store, r); }), "Название слишком длинное");
}

TEST_F(SubscribeTest, CookieSentStoredAndReused) {
    SubscriptionServer srv;
    srv.serve("list", link("a.example.com", "A"));
    SubscriptionRecord r = insecureRecord(srv.url("/list"));
    // No cookie is given, only the wish to send one. The first fetch therefore has to generate a
    // value, send it and keep it with the subscription.
    r.sendCookie = true;
    ASSERT_EQ(subscribe(store, r), 1);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_TRUE(reqs[0]["cookie"].is_string());
    const std::string header = reqs[0]["cookie"];
    // The header is "HWID=" (5 characters) followed by 32 lowercase hex digits, 37 in all. The
    // stored cookie is the part after the prefix, so the prefix must be added again on each
    // request.
    ASSERT_EQ(header.size(), 5u + 32u);
    const std::string cookie = header.substr(5);
    EXPECT_EQ(header.substr(0, 5), "HWID=");
    EXPECT_EQ(cookie.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(subscriptionField(load(store)[0]).cookie, cookie);

    // A refresh with the address again (no cookie given) reuses the stored one, and so does one by id.
    ASSERT_EQ(subscribe(store, r), 1);
    // Comparing the second and third request with the first header shows that the value stays the
    // same whether the refresh names the address or only the id. A newly generated value would
    // differ from it.
    SubscriptionRecord byId;
    byId.id = common::digest20(srv.url("/list"));
    ASSERT_EQ(subscribe(store, byId), 1);
    reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1]["cookie"], header);
    EXPECT_EQ(reqs[2]["cookie"], header);
}

TEST_F(SubscribeTest, HttpsAndFailuresLeaveTheStore) {
    // Passing true makes the server speak TLS with a certificate that the default checks do not
    // accept. The first attempt must fail without writing a manifest; the same address then works
    // once allowInsecure is set.
    SubscriptionServer srv(true);
    srv.serve("list", link("a.example.com", "A"));
    SubscriptionRecord r;
    r.url = srv.url("/list");
    EXPECT_EQ(failureOf([&] { subscribe(store, r); }), "Не удалось получить подписку");
    EXPECT_FALSE(std::filesystem::exists(store / "profiles.json"));
    r.allowInsecure = true;
    EXPECT_EQ(subscribe(store, r), 1);

    // A body with one bad line fails as a whole; the store keeps its profile.
    srv.serve("list", link("a.example.com", "A") + "\nnot a link\n");
    // The first line of the body is still a valid link, but it must not be applied on its own. The
    // exact message is left open here; what matters is that a UserError is raised and the single
    // stored profile remains.
    EXPECT_NE(failureOf([&] { subscribe(store, r); }), "no failure");
    EXPECT_EQ(load(store).size(), 1u);
}

TEST_F(SubscribeTest, JsonArrayBody) {
    SubscriptionServer srv;
    // Builds one complete configuration document around the given address. The two documents in
    // the array differ only in that address, which is enough for them to count as two profiles.
    auto doc = [](const std::string& address) {
        return R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":")" + address +
               R"(","port":443,"users":[{"id":"2b3c4d5e-1111-2222-3333-444455556666","encryption":"none"}]}]}}]})";
    };
    // The body begins with a line break and a blank before the bracket, so recognising a JSON
    // array must not depend on the very first character. The kind "vless" checked below is the
    // protocol of the outbound.
    srv.serve("list", "\n [" + doc("203.0.113.5") + ",\n" + doc("203.0.113.6") + "]\n");
    EXPECT_EQ(subscribe(store, insecureRecord(srv.url("/list"))), 2);
    auto entries = load(store);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["kind"], "vless");
    EXPECT_EQ(entries[0]["subscriptionID"], common::digest20(srv.url("/list")));
}

TEST_F(SubscribeTest, AddOfAnAddress) {
    SubscriptionServer srv;
    srv.serve("list", link("a.example.com", "A"));
    // add gives no flags: the plain http address is refused before any request.
    EXPECT_EQ(failureOf([&] { addSubscriptionAddress(store, srv.url("/list")); }),
              "Для HTTP включите «Разрешать небезопасные» в форме подписки");
    EXPECT_TRUE(srv.requests().empty());
}

// The program as the host runs it.
class SubscribeProgramTest : public SubscribeTest {
protected:
    // Runs the built program with the given arguments and passes input on its standard input,
    // where add and subscribe expect the link, address or record. It returns the exit status with
    // both output streams.
    testsupport::RunResult vardakit(const std::vector<std::string>& args, const std::string& input) {
        std::vector<std::string> argv = {testsupport::built_program("vardakit").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::RunOptions o;
        o.input = input;
        // The program inherits this process's environment. A proxy setting left in it could send
        // the requests for the local server elsewhere, so these variables are removed for the
        // child.
        o.unset_env = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
        return testsupport::run(argv, o);
    }
};

TEST_F(SubscribeProgramTest, SubscribeAndAdd) {
    SubscriptionServer srv;
    srv.serve("list", link("a.example.com", "A") + "\n" + link("b.example.com", "B"));
    auto r = vardakit({"subscribe", store.string()}, R"({"url":")" + srv.url("/list") + R"(","allowInsecure":true})");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");
    r = vardakit({"subscribe", store.string()}, R"({"id":")" + common::digest20(srv.url("/list")) + R"("})");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");

    std::string upper = srv.url("/list");
    upper.replace(0, 4, "HTTP");  // not a subscription, but still an address that is fetched
    // The bare, the wrapped and the upper-case address all end in the same refusal, with exit
    // status 1, nothing on standard output and the message on standard error.
    for (const std::string& input : {srv.url("/list"), "happ://add/" + srv.url("/list"), upper}) {
        r = vardakit({"add", store.string()}, input + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Для HTTP включите «Разрешать небезопасные» в форме подписки\n");
    }
    // The two requests are those of the two subscribe runs. A third would mean that one of the
    // refused add calls had contacted the server before the http check.
    EXPECT_EQ(srv.requests().size(), 2u);
    // The subscribe command takes a JSON record only. A profile string and a bare address, the
    // second of which add would accept as input, are both rejected as an invalid subscription.
    r = vardakit({"subscribe", store.string()}, "varda-profile:1:abc");
    EXPECT_EQ(r.err, "Неверная подписка\n");
    r = vardakit({"subscribe", store.string()}, srv.url("/list"));
    EXPECT_EQ(r.err, "Неверная подписка\n");
}

// Members that the tool does not own keep their numbers as written through
// every command that rewrites the manifest: a plain entry and an entry of the
// subscription that is refreshed.
TEST_F(SubscribeProgramTest, UnknownNumbersSurviveAddSubscribeAndDelete) {
    SubscriptionServer srv;
    const std::string a = link("a.example.com", "A");
    srv.serve("list", a);
    const std::string url = srv.url("/list");
    const std::string subId = common::digest20(url);
    const std::string unknown =
        R"("addedAt":1734567890123456789,"big":123456789012345678901234567890,"e":1e3,"extra":{"r":[1.10,-0,1E+3]},)";
    // Both entries are written with their members already sorted, as the program writes them, so
    // the text can be compared directly. The unknown members stand at the front, in the middle
    // (rev) and at the end (z), so each stretch between owned members is covered.
    const std::string plain = "{" + unknown +
                              R"("id":"own-00000000000000000099","kind":"vless","name":"old","port":23400,"rev":1.10,)"
                              R"("z":-0})";
    // The id is the one the refresh computes for link a, so the subscribe step recognises this
    // entry and updates it. With another own id the entry would be dropped as vanished, and its
    // unknown members would go with it.
    const std::string subEntry = "{" + unknown + R"("hidden":false,"id":")" + profileId(subId, a) +
                                 R"(","kind":"xhttp-tls","name":"A","port":23401,"rev":1.10,"source":{"url":")" + url +
                                 R"(","name":"s","hidden":false,"id":")" + subId + R"("},"subscriptionID":")" + subId +
                                 R"(","subscriptionName":"s","z":-0})";
    std::filesystem::create_directories(store);
    testsupport::write_file(store / "profiles.json", "{\"profiles\":[" + plain + "," + subEntry + "]}");
    testsupport::write_file(store / (profileId(subId, a) + ".json"), "{}");

    // The plain entry must match byte for byte. The subscription's entry is checked in pieces,
    // because the refresh rewrites its source member and at least allowInsecure is added there;
    // the parts around it must keep their spelling, such as 1.10 and -0.
    auto expectKept = [&](const char* step) {
        const std::string text = testsupport::read_file(store / "profiles.json");
        EXPECT_TRUE(text.starts_with("{\"profiles\":[" + plain + ",{" + unknown)) << step << ": " << text;
        EXPECT_NE(text.find(R"("rev":1.10,"source":)"), std::string::npos) << step << ": " << text;
        EXPECT_NE(text.find(R"("subscriptionName":"s","z":-0})"), std::string::npos) << step << ": " << text;
    };
    auto r = vardakit({"add", store.string()}, link("c.example.com", "C"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    expectKept("add");
    r = vardakit({"subscribe", store.string()}, R"({"url":")" + url + R"(","name":"s","allowInsecure":true})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    expectKept("subscribe");
    // Link c was added on its own, so its id is the link's id without a subscription prefix.
    // Deleting it rewrites the manifest once more and leaves the two original entries.
    r = vardakit({"delete", store.string(), compatibleLink(link("c.example.com", "C")).id}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    expectKept("delete");
    EXPECT_EQ(load(store).size(), 2u);
}

// add with an https address and the default certificate checks: the program
// runs in a private mount namespace whose system trust bundle also holds the
// test server's certificate, so nothing outside the test changes.
TEST_F(SubscribeProgramTest, AddOfTrustedHttpsAddress) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("unshare");
    const std::filesystem::path bundle = "/etc/ssl/certs/ca-certificates.crt";
    if (!std::filesystem::exists(bundle)) GTEST_SKIP() << "no system trust bundle at " << bundle;
    SubscriptionServer srv(true);
    srv.serve("list", link("a.example.com", "A") + "\n" + link("b.example.com", "B"));
    // The system bundle is extended, not replaced: the copy holds its text followed by the
    // server's certificate. Only the child sees this file under the system path.
    testsupport::write_file(dir / "bundle.crt",
                            testsupport::read_file(bundle) + testsupport::read_file(srv.certPath()));
    auto add = [&](const std::string& input) {
        testsupport::RunOptions o;
        o.input = input;
        o.unset_env = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
        // The word "sh" after the script becomes $0, so $1 is the extended bundle, $2 the system
        // path it covers, $3 the program and $4 the store. The && keeps the program from running
        // if the mount fails, and exec makes its exit status the one that run reports. Passing
        // paths as arguments avoids quoting them inside the script.
        const std::string script = "mount --bind \"$1\" \"$2\" && exec \"$3\" add \"$4\"";
        return testsupport::run({"unshare", "-m", "sh", "-c", script, "sh", (dir / "bundle.crt").string(),
                                 bundle.string(), testsupport::built_program("vardakit").string(), store.string()},
                                o);
    };
    const std::string url = srv.url("/list");
    auto r = add("happ://add/" + url);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");
    auto entries = load(store);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["subscriptionID"], common::digest20(url));
    EXPECT_EQ(subscriptionField(entries[0]).url, url);

    // The scheme in upper case is not a subscription: the list is fetched and
    // its profiles are stored as ordinary ones.
    std::string upper = url;
    // Only the scheme changes, so the same server is reached. The list now holds link c, and the
    // entry count grows from 2 to 3: the earlier subscription's profiles are not treated as
    // vanished, because this fetch does not belong to it.
    upper.replace(0, 5, "HTTPS");
    srv.serve("list", link("c.example.com", "C"));
    r = add(upper);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    entries = load(store);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_FALSE(entries[2].contains("subscriptionID"));
    EXPECT_FALSE(entries[2].contains("source"));
    // The id is the plain link id, the same one that adding the link directly would give, and not
    // the id that profileId computes for a member of a subscription.
    EXPECT_EQ(entries[2]["id"], compatibleLink(link("c.example.com", "C")).id);
    // The host's own bundle was never touched.
    EXPECT_EQ(testsupport::read_file(bundle).find(testsupport::read_file(srv.certPath())), std::string::npos);
}

}  // namespace
}  // namespace vardakit
