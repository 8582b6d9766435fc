/*
 * Checks which policy texts readAndroidPolicy accepts and which message it returns for the others,
 * where an empty message means success. The check() helper writes a text to a temporary file and
 * reads it back through the real function, so decoding and validation are tested together. One
 * table covers the secret, the application UIDs and the servers; a second test looks at the values
 * kept and at a file that does not exist.
 */
#include "policy.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string check(const std::string& text, vc::androidPolicy* out = nullptr) {
    testsupport::TempDir tmp("vc-policy");
    testsupport::write_file(tmp / "policy.json", text);
    vc::androidPolicy p;
    // Reads into a new policy each time, so nothing from an earlier call remains. The result is
    // copied out even after an error.
    std::string err = vc::readAndroidPolicy((tmp / "policy.json").string(), p);
    if (out) *out = p;
    return err;
}

// Takes the apps value as raw JSON, so a case can also pass wrong types.
std::string withApps(const std::string& apps) {
    return R"({"secret":")" + kHex64 + R"(","apps":)" + apps + "}";
}

}  // namespace

TEST(AndroidPolicy, Table) {
    std::string upper = kHex64;
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    std::string withG = kHex64;
    // Keeps the length at 64, so only the check of the digits can fail.
    withG[10] = 'g';
    struct Case {
        std::string text;
        std::string error;
    };
    // A secret of 63 or 65 characters is a policy error, one with a wrong digit a credential
    // error, and the key may be written in capitals. UIDs have to be positive numbers: "007" and
    // "+5" pass, while 20 nines do not fit into 64 bits. A server is "any" in small letters or an
    // IP address in its usual spelling, so leading zeros and capital hex digits are refused.
    const std::vector<Case> cases = {
        {R"({"secret":")" + kHex64.substr(1) + "\"}", "invalid protected application policy"},
        {R"({"secret":")" + kHex64 + "0\"}", "invalid protected application policy"},
        {R"({"secret":")" + withG + "\"}", "invalid private listener credential"},
        {R"({"SECRET":")" + upper + "\"}", ""},
        {R"({"secret":")" + kHex64 + R"(","apps":{}})", ""},
        {R"({"secret":")" + kHex64 + R"(","apps":null})", ""},
        {"not json", "invalid protected application policy"},
        {"[]", "invalid protected application policy"},
        {R"({"secret":5})", "invalid protected application policy"},
        {withApps(R"({"0":"any"})"), "invalid protected application UID"},
        {withApps(R"({"-3":"any"})"), "invalid protected application UID"},
        {withApps(R"({"app":"any"})"), "invalid protected application UID"},
        {withApps(R"({"":"any"})"), "invalid protected application UID"},
        {withApps(R"({"99999999999999999999":"any"})"), "invalid protected application UID"},
        {withApps(R"({"10123":"any","007":"203.0.113.7","+5":"2001:db8::1"})"), ""},
        {withApps(R"({"1":"ANY"})"), "invalid protected application server"},
        {withApps(R"({"1":"203.0.113.007"})"), "invalid protected application server"},
        {withApps(R"({"1":"example.com"})"), "invalid protected application server"},
        {withApps(R"({"1":"2001:DB8::1"})"), "invalid protected application server"},
        {withApps(R"({"1":5})"), "invalid protected application policy"},
        // Checked in ascending key order: "1" (bad server) comes before "x" (bad UID).
        {withApps(R"({"x":"any","1":"bad"})"), "invalid protected application server"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.text), c.error) << c.text;
}

TEST(AndroidPolicy, KeepsValuesAndMissingFile) {
    vc::androidPolicy p;
    // A value of the wrong type is a decoding error.
    ASSERT_EQ(check(withApps(R"({"501":"any","502":1})"), &p), "invalid protected application policy");
    // The unknown key "other" is ignored, whatever its type.
    ASSERT_EQ(check(R"({"secret":")" + kHex64 + R"(","apps":{"501":"203.0.113.7"},"other":[1]})", &p), "");
    EXPECT_EQ(p.Secret, kHex64);
    EXPECT_EQ(p.Apps.at("501"), "203.0.113.7");
    vc::androidPolicy q;
    EXPECT_EQ(vc::readAndroidPolicy("/nonexistent/policy.json", q), "protected application policy unavailable");
}
