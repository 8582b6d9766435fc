/*
 * Checks how command-line words become an Options value and what the usage text looks like. The
 * parsing tests hand their words to parse() with a new Options, so a field that no flag set shows
 * its default. The outcome is Ok, Error or Help, and for errors the message is compared word for
 * word. The usage test works on the printed text alone and checks order, layout and defaults.
 */
#include "options.h"

#include <gtest/gtest.h>

using vc::Options;
using vc::ParseOutcome;

namespace {
// The words hold no program name: args[0] is already the first flag.
ParseOutcome parse(std::vector<std::string> args, Options& o, std::string& err) {
    return vc::parseOptions(args, o, err);
}
}  // namespace

TEST(Options, ValueForms) {
    struct Case {
        std::vector<std::string> args;
        std::string listen;
        bool macApps;
    };
    const std::vector<Case> cases = {
        {{"-listen", "127.0.0.1:1"}, "127.0.0.1:1", false},
        {{"--listen", "127.0.0.1:2"}, "127.0.0.1:2", false},
        {{"-listen=127.0.0.1:3"}, "127.0.0.1:3", false},
        {{"--listen=127.0.0.1:4", "-mac-apps"}, "127.0.0.1:4", true},
        {{"-mac-apps=true"}, "127.0.0.1:17680", true},
        {{"-mac-apps", "-mac-apps=false"}, "127.0.0.1:17680", false},
        {{"-mac-apps=1"}, "127.0.0.1:17680", true},
        {{"-listen="}, "", false},
        // Parsing stops at the first word that is not a flag.
        {{"-mac-apps", "word", "-listen", "x"}, "127.0.0.1:17680", true},
        {{"--", "-listen", "x"}, "127.0.0.1:17680", false},
        {{"-", "-mac-apps"}, "127.0.0.1:17680", false},
    };
    for (const auto& c : cases) {
        Options o;
        std::string err;
        ASSERT_EQ(parse(c.args, o, err), ParseOutcome::Ok) << c.args[0] << " " << err;
        EXPECT_EQ(o.listen, c.listen) << c.args[0];
        EXPECT_EQ(o.macApps, c.macApps) << c.args[0];
    }
}

TEST(Options, DefaultsAndBoolsDoNotTakeTheNextWord) {
    Options o;
    std::string err;
    // A bool flag gets a value only through "=", so parsing ends at "false" and the flag stays on.
    ASSERT_EQ(parse({"-vpn-only", "false"}, o, err), ParseOutcome::Ok);
    EXPECT_TRUE(o.vpnOnly);  // "false" is the first non-flag word
    EXPECT_EQ(o.config, "profiles.json");
    EXPECT_EQ(o.engines, "engines");
    EXPECT_EQ(o.advanced, "{}");
}

TEST(Options, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // "---listen" fails on its syntax because a third dash would start the name, and "-=x" because
    // the name is empty; neither gets as far as the lookup that rejects "-nope".
    const std::vector<Case> cases = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-listen"}, "flag needs an argument: -listen"},
        {{"-mac-apps=yes"}, "invalid boolean value \"yes\" for -mac-apps: parse error"},
        {{"---listen"}, "bad flag syntax: ---listen"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        Options o;
        std::string err;
        EXPECT_EQ(parse(c.args, o, err), ParseOutcome::Error) << c.args[0];
        EXPECT_EQ(err, c.error);
    }
}

TEST(Options, Help) {
    for (const char* h : {"-h", "-help", "--help"}) {
        Options o;
        std::string err;
        EXPECT_EQ(parse({h}, o, err), ParseOutcome::Help) << h;
    }
}

TEST(Options, UsageListsFlagsInNameOrderWithDefaults) {
    std::string u = vc::usageText("varda-client");
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(u.rfind("Usage of varda-client:\n", 0), 0u);
    const char* order[] = {"-advanced string",
                           "-android-policy string",
                           "-chrome-yandex",
                           "-config string",
                           "-disabled-servers string",
                           "-dns string",
                           "-engines string",
                           "-list-profiles",
                           "-list-servers",
                           "-listen string",
                           "-mac-apps",
                           "-mac-tun",
                           "-order string",
                           "-origin-interface string",
                           "-profile string",
                           "-server string",
                           "-status string",
                           "-underlay string",
                           "-vpn-only"};
    // Each search starts just behind the previous hit, so a flag printed too early is not found
    // and fails the test. A flag that is printed but not in the list goes unnoticed.
    size_t pos = 0;
    for (const char* f : order) {
        size_t at = u.find(std::string("  ") + f + "\n", pos);
        ASSERT_NE(at, std::string::npos) << f;
        pos = at + 1;
    }
    // The description stands on its own line after four spaces and a tab, and a text default is
    // shown in quotes. The bool below has to end its line right after the description, with no
    // default.
    EXPECT_NE(u.find("  -listen string\n    \tlocal SOCKS listener (default \"127.0.0.1:17680\")\n"),
              std::string::npos);
    EXPECT_NE(u.find("  -vpn-only\n    \tsend every captured destination through the active VPN\n"), std::string::npos);
    EXPECT_NE(u.find("(default \"{}\")"), std::string::npos);
}
