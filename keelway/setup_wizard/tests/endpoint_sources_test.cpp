/*
 * Drives the sources an endpoint can come from: a config file, the manual questions answered by
 * command-line options, a deep link, and ask_endpoint, which picks among them. Calls run inside
 * capture(), which collects the printed text and the message of a WizardFailure, so a test can
 * check both the resulting endpoint and what the user would have seen. The fixture puts the wizard
 * in non-interactive mode for each test, so a question without an answer ends in a failure instead
 * of waiting for input. Certificates are shared by the suite, while files go to a directory of the
 * running test.
 */
#include "keelway/setup_wizard/endpoint_sources.h"

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "keelway/deeplink/deeplink.h"
#include "keelway/setup_wizard/prompt.h"
#include "wizard_certs.h"

namespace hc::wizard {
namespace {

using std::string_literals::operator""s;

// The failure raised when a question has no answer in non-interactive mode. Tests expect it as
// proof that a question was reached.
const std::string NON_INTERACTIVE = "Expecting a user input in non-interactive mode";

// What one captured call left behind. An empty failure counts as success, so tests check it before
// they look at the endpoint.
struct Captured {
    std::string out;
    std::string err;
    std::string failure;  // the WizardFailure's message, empty when none
};

// Runs f with both output streams redirected and turns a WizardFailure into text. Other exceptions
// pass through to the test framework. Calls must not be nested, because gtest allows one capture
// of a stream at a time.
template <typename F>
Captured capture(F&& f) {
    Captured c;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (const WizardFailure& e) {
        c.failure = e.message();
    }
    // Empties the stdio buffers while the redirection is still in place, so that buffered text
    // ends up in the captured output.
    std::fflush(stdout);
    std::fflush(stderr);
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// Holds what is costly or common to the tests: the certificates are static and made once, while
// dir_ belongs to the fixture object, which gtest creates anew for each test.
class EndpointSources : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new test::WizardCerts();
        valid_ = new std::string(certs_->self_signed("valid", "/CN=valid.test"));
        second_ = new std::string(certs_->self_signed("second", "/CN=second.test"));
        // Its validity ended in 2021, so every check against the real time refuses it.
        expired_ =
            new std::string(certs_->with_validity("expired", "/CN=expired.test", "20200101000000Z", "20210101000000Z"));
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete valid_;
        delete second_;
        delete expired_;
    }
    // The mode is set through a free function and outlives the fixture object, so TearDown has to
    // put it back for tests that run later in the same process.
    void SetUp() override { set_wizard_mode(WizardMode::NonInteractive); }
    void TearDown() override { set_wizard_mode(WizardMode::Interactive); }

    // Returns the full path, ready to be used as an option value. Loops write the same name again
    // and rely on the new text replacing the old.
    std::string write(const std::string& name, const std::string& text) {
        testsupport::write_file(dir_ / name, text);
        return (dir_ / name).string();
    }

    // A PEM text has line breaks, which a TOML basic string can hold only in escaped form. The
    // result includes the surrounding quotes, so callers add none.
    static std::string pem_to_toml(const std::string& pem) {
        std::string out;
        append_toml_basic_string(out, pem);
        return out;
    }

    // Sets just the host name, addresses and credentials. The other fields keep their defaults,
    // which the second summary in DeepLinkSummary shows: IPv6 on, http2, chrome, no anti-DPI.
    static DeepLinkConfig link_config() {
        DeepLinkConfig c;
        c.hostname = "vpn.example.com";
        c.addresses = {"10.0.0.1:443", "[2001:db8::1]:443"};
        c.username = "alice";
        c.password = "secret";
        return c;
    }

    // The command-line options of a complete manual endpoint, --cert naming `cert_path`.
    static WizardArgs manual_options(const std::string& cert_path) {
        // Without addresses, a host name or credentials the manual questions stop in
        // non-interactive mode. The options not set here fall back to defaults.
        WizardArgs options;
        options.addresses = {"10.0.0.1:443"};
        options.hostname = "h.test";
        options.credentials = Credentials{"u", "p"};
        options.cert = cert_path;
        return options;
    }

    // An endpoint config of a complete endpoint with the certificate text.
    static std::string config_with_certificate(const std::string& pem) {
        return "hostname = \"h.test\"\naddresses = [\"1.2.3.4:443\"]\nusername = \"u\"\npassword = \"p\"\ncertificate "
               "= " +
               pem_to_toml(pem) + "\n";
    }

    static std::string link_of(const DeepLinkConfig& c) {
        auto link = encode_deeplink(c);
        EXPECT_TRUE(std::holds_alternative<std::string>(link));
        // If encoding failed, the line above records it and std::get throws, so no test goes on
        // with a missing link.
        return std::get<std::string>(link);
    }

    static test::WizardCerts* certs_;
    static std::string* valid_;
    static std::string* second_;
    static std::string* expired_;
    testsupport::TempDir dir_{"kw-wizard-sources"};
};
test::WizardCerts* EndpointSources::certs_ = nullptr;
std::string* EndpointSources::valid_ = nullptr;
std::string* EndpointSources::second_ = nullptr;
std::string* EndpointSources::expired_ = nullptr;

TEST_F(EndpointSources, SplitAtWhiteSpace) {
    // The strings are UTF-8 bytes. Some literals are cut in two because a hexadecimal escape takes
    // in every hex digit after it: "\xa0b" would be read as one oversized escape. Runs of white
    // space give no empty pieces, and bytes that are not valid UTF-8 stay in their piece
    // unchanged.
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"  a:1\t b:2  ", {"a:1", "b:2"}},
        {"a:1\xe3\x80\x80 b:2", {"a:1", "b:2"}},  // U+3000
        {"a\xc2\xa0"
         "b\xe2\x80\xa8"
         "c\xc2\x85"
         "d",
         {"a", "b", "c", "d"}},  // U+00A0, U+2028, U+0085
        {"a\xe2\x80\x8b"
         "b",
         {"a\xe2\x80\x8b"
          "b"}},  // U+200B is no white space
        {"   \t\n", {}},
        {"", {}},
        {"\xff \xfe", {"\xff", "\xfe"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_at_white_space(c.text), c.pieces) << c.text;
    }
}

TEST_F(EndpointSources, EndpointConfigFiles) {
    // Fills every field the test compares except the profile, the name and the certificate, which
    // the cases append. It also has an empty upstream_protocol, which stays empty, unlike an empty
    // tls_profile.
    const std::string base =
        "hostname = \"h.test\"\naddresses = [\"1.2.3.4:443\"]\nhas_ipv6 = false\nusername = \"u\"\npassword = "
        "\"p\"\nclient_random = \"ab\"\nclient_random_auth_key = \"k\"\nskip_verification = true\nanti_dpi = "
        "true\ncustom_sni = \"sni.test\"\ndns_upstreams = [\"tls://1.1.1.1\"]\nupstream_protocol = \"\"\n";
    // Only the two fields that a config file can inherit are set. An empty or absent value in the
    // file takes the existing one; without an existing endpoint the profile becomes "chrome" and
    // the name stays unset.
    Endpoint existing;
    existing.tls_profile = "firefox";
    existing.name = "Old name";
    // failure is the start of the expected message, since the rest can be the parser's own
    // wording. Where it is empty the call must succeed and the endpoint is compared.
    struct Case {
        const char* what;
        std::string text;
        bool with_existing;
        std::string tls_profile;
        std::optional<std::string> name;
        std::string failure;
    } cases[] = {
        {"empty profile, no file modified", base + "tls_profile = \"\"\n", false, "chrome", std::nullopt, ""},
        {"empty profile, existing profile", base + "tls_profile = \"\"\nname = \"\"\n", true, "firefox", "Old name",
         ""},
        {"own profile and name", base + "tls_profile = \"safari\"\nname = \"Mine\"\n", true, "safari", "Mine", ""},
        {"valid certificate", base + "certificate = " + pem_to_toml(*valid_) + "\n", false, "chrome", std::nullopt, ""},
        {"expired certificate", base + "certificate = " + pem_to_toml(*expired_) + "\n", false, "", std::nullopt,
         "Couldn't parse provided certificate"},
        {"text that is no certificate", base + "certificate = \"junk\"\n", false, "", std::nullopt,
         "Couldn't parse provided certificate"},
        {"a value of the wrong type", "hostname = 5\n", false, "", std::nullopt, "Failed to parse endpoint config:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write("endpoint.toml", c.text);
        Endpoint e;
        Captured r = capture([&] { e = endpoint_from_config_file(path, c.with_existing ? &existing : nullptr); });
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        if (!c.failure.empty()) {
            EXPECT_TRUE(r.failure.starts_with(c.failure)) << r.failure;
            // A failed call assigned nothing to e, so there is no endpoint to compare.
            continue;
        }
        ASSERT_EQ(r.failure, "");
        EXPECT_EQ(e.hostname, "h.test");
        EXPECT_EQ(e.addresses, std::vector<std::string>{"1.2.3.4:443"});
        EXPECT_FALSE(e.has_ipv6);
        EXPECT_EQ(e.username, "u");
        EXPECT_EQ(e.password, "p");
        EXPECT_EQ(e.client_random, "ab");
        EXPECT_EQ(e.client_random_auth_key, "k");
        EXPECT_TRUE(e.skip_verification);
        EXPECT_TRUE(e.anti_dpi);
        EXPECT_EQ(e.custom_sni, "sni.test");
        EXPECT_EQ(e.dns_upstreams, std::vector<std::string>{"tls://1.1.1.1"});
        EXPECT_EQ(e.upstream_protocol, "");  // kept empty
        EXPECT_EQ(e.tls_profile, c.tls_profile);
        EXPECT_EQ(e.name, c.name);
        // The expectation is read off the case itself: a certificate must be present exactly when
        // the text has a certificate line.
        EXPECT_EQ(e.certificate.has_value(), c.text.find("certificate =") != std::string::npos);
    }
    Captured missing = capture([&] { endpoint_from_config_file((dir_ / "missing.toml").string(), nullptr); });
    EXPECT_EQ(missing.failure, "Failed to read endpoint config file:\nNo such file or directory");
    // A path that exists but cannot be read as a file gets the same heading, followed by the
    // system's text for that error.
    Captured directory = capture([&] { endpoint_from_config_file(dir_.path().string(), nullptr); });
    EXPECT_EQ(directory.failure, "Failed to read endpoint config file:\nIs a directory");
    Captured parse = capture([&] { endpoint_from_config_file(write("bad.toml", "hostname = 5\n"), nullptr); });
    EXPECT_TRUE(parse.failure.starts_with("Failed to parse endpoint config:\nTOML parse error at line 1"))
        << parse.failure;
}

TEST_F(EndpointSources, ManualQuestionsNonInteractive) {
    // The values differ from the built-in defaults, so each result shows where it came from: http3
    // against http2, okhttp against chrome, IPv6 off against on, anti-DPI on against off.
    Endpoint existing;
    existing.hostname = "old.test";
    existing.addresses = {"9.9.9.9:443"};
    existing.username = "old-user";
    existing.password = "old-pass";
    existing.custom_sni = "old-sni";
    existing.dns_upstreams = {"8.8.8.8:53", "tls://1.1.1.1"};
    existing.upstream_protocol = "http3";
    existing.tls_profile = "okhttp";
    existing.has_ipv6 = false;
    existing.anti_dpi = true;
    existing.skip_verification = true;
    existing.name = "Old";
    existing.client_random = "cafe";
    WizardArgs options;
    options.addresses = {"10.0.0.1:443", "h.test:8443"};
    options.hostname = "new.test";
    // The password has a colon of its own and must arrive whole.
    options.credentials = Credentials{"new-user", "new:pass"};

    // The options win over the existing endpoint, which wins over the defaults.
    Endpoint e;
    Captured r = capture([&] { e = ask_manual_endpoint(&existing, options); });
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(e.addresses, (std::vector<std::string>{"10.0.0.1:443", "h.test:8443"}));
    EXPECT_EQ(e.hostname, "new.test");
    EXPECT_EQ(e.username, "new-user");
    EXPECT_EQ(e.password, "new:pass");  // --creds: no password question despite the existing one
    EXPECT_EQ(e.custom_sni, "old-sni");
    EXPECT_EQ(e.dns_upstreams, existing.dns_upstreams);
    EXPECT_EQ(e.upstream_protocol, "http3");
    EXPECT_EQ(e.tls_profile, "okhttp");
    EXPECT_FALSE(e.has_ipv6);
    EXPECT_TRUE(e.anti_dpi);
    EXPECT_TRUE(e.skip_verification);
    EXPECT_EQ(e.name, std::optional<std::string>("Old"));
    EXPECT_EQ(e.client_random, "cafe");
    // Neither the options nor the existing endpoint has a certificate, and its absence is no
    // failure.
    EXPECT_FALSE(e.certificate.has_value());

    // No file modified: the built-in defaults.
    options.custom_sni = "sni.test";
    options.cert = write("cert.pem", *valid_);
    // The same options without an existing endpoint. What they leave open must now come from the
    // defaults and not from the values seen above.
    r = capture([&] { e = ask_manual_endpoint(nullptr, options); });
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(e.custom_sni, "sni.test");
    EXPECT_TRUE(e.dns_upstreams.empty());
    EXPECT_EQ(e.upstream_protocol, "http2");
    EXPECT_EQ(e.tls_profile, "chrome");
    EXPECT_TRUE(e.has_ipv6);
    EXPECT_FALSE(e.anti_dpi);
    EXPECT_FALSE(e.name.has_value());
    EXPECT_EQ(e.certificate, std::optional<std::string>(*valid_));
    EXPECT_FALSE(e.skip_verification);  // a certificate: nothing asked, false

    // Each entry spoils one thing in a set of options that has just been shown to work, so the
    // failure can be put down to that change.
    struct Stop {
        const char* what;
        std::function<void(WizardArgs&)> change;
        bool with_existing;
        // Leaving out the credentials stops the run with and without an existing password, but at
        // different questions: with one the wizard asks whether to overwrite it, without one it
        // asks for the password itself. A certificate problem is reported with its own message and
        // leads to no question.
        std::string failure;
    } stops[] = {
        {"no --creds and an existing password: Overwrite password?", [](WizardArgs& a) { a.credentials.reset(); }, true,
         NON_INTERACTIVE},
        {"no --creds and no existing password: the password question", [](WizardArgs& a) { a.credentials.reset(); },
         false, NON_INTERACTIVE},
        {"no addresses", [](WizardArgs& a) { a.addresses.reset(); }, false, NON_INTERACTIVE},
        {"no host name", [](WizardArgs& a) { a.hostname.reset(); }, false, NON_INTERACTIVE},
        {"an expired certificate", [this](WizardArgs& a) { a.cert = write("old.pem", *expired_); }, false,
         "Couldn't parse provided certificate"},
        {"a missing certificate file", [this](WizardArgs& a) { a.cert = (dir_ / "none.pem").string(); }, false,
         "Failed to read certificate: IoError { code: 2, message: \"No such file or directory\" }"},
    };
    for (const auto& s : stops) {
        SCOPED_TRACE(s.what);
        // The change is made on a copy, so it does not carry over into the next entry. Entries
        // that write a file do so when change runs.
        WizardArgs a = options;
        s.change(a);
        r = capture([&] { ask_manual_endpoint(s.with_existing ? &existing : nullptr, a); });
        EXPECT_EQ(r.failure, s.failure);
        // The stop must reach the caller as a WizardFailure alone, with nothing printed on either
        // stream.
        EXPECT_EQ(r.out + r.err, "");
    }
}

// Walks through the choice with one options object: first a config file, then no source at all,
// then a deep link. Each step changes what the step before left behind, so their order matters.
TEST_F(EndpointSources, SourceChoiceNonInteractive) {
    WizardArgs options;
    options.endpoint_config =
        write("endpoint.toml", "hostname = \"file.test\"\naddresses = [\"a:1\"]\nusername = \"u\"\npassword = \"p\"\n");
    std::optional<Endpoint> e;
    Captured r = capture([&] { e = ask_endpoint(nullptr, options); });
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(e->hostname, "file.test");
    // Without a config file the manual questions follow.
    options.endpoint_config.reset();
    r = capture([&] { e = ask_endpoint(nullptr, options); });
    // With the config file gone, options names no address, host name or credentials, so the manual
    // questions have nothing to go on.
    EXPECT_EQ(r.failure, NON_INTERACTIVE);
    // endpoint_config is still unset here, so the link is the only source named.
    options.deeplink = link_of(link_config());
    r = capture([&] { e = ask_endpoint(nullptr, options); });
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(e->hostname, "vpn.example.com");
}

// Compares the whole summary text, first with the optional fields filled and then with a minimal
// link, so a change in wording, order or padding fails here.
TEST_F(EndpointSources, DeepLinkSummary) {
    DeepLinkConfig c = link_config();
    c.custom_sni = "front.test";
    c.client_random = "deadbeef";
    c.client_random_auth_key = "5ec7e75ec7e7";
    c.dns_upstreams = {"tls://1.1.1.1", "8.8.8.8:53"};
    c.anti_dpi = true;
    c.upstream_protocol = deeplink::Protocol::HTTP3;
    c.tls_profile = deeplink::TlsProfile::FIREFOX;
    auto der = certs_->der("valid");
    auto der2 = certs_->der("second");
    // A link holds a chain as DER certificates placed one after the other in a single field. The
    // import has to find where each one ends.
    der.insert(der.end(), der2.begin(), der2.end());
    c.certificate = der;
    std::optional<Endpoint> e;
    Captured r = capture([&] { e = import_deeplink_endpoint(link_of(c)); });
    ASSERT_EQ(r.failure, "");
    ASSERT_TRUE(e.has_value());
    // The dates are read back from the generated certificates, since no fixed text could stand for
    // them.
    std::string expires_valid = describe_certificate(*valid_)->expiration_date;
    std::string expires_second = describe_certificate(*second_)->expiration_date;
    // The password appears as stars and the key as "(set)", so neither value reaches the screen.
    // Each certificate of the chain gets its own line with its own expiry date.
    EXPECT_EQ(r.out,
              "\n  Hostname:          vpn.example.com"
              "\n  Addresses:         10.0.0.1:443, [2001:db8::1]:443"
              "\n  Custom SNI:        front.test"
              "\n  IPv6:              yes"
              "\n  Username:          alice"
              "\n  Password:          ******"
              "\n  Client random:     deadbeef"
              "\n  CR auth key:        (set)"
              "\n  Skip verification: no"
              "\n  Certificate:       CN=valid.test (expires " +
                  expires_valid + ")\n                     CN=second.test (expires " + expires_second +
                  ")"
                  "\n  Protocol:          http3"
                  "\n  TLS profile:       firefox"
                  "\n  Anti-DPI:          yes"
                  "\n  DNS upstreams:       tls://1.1.1.1, 8.8.8.8:53\n\n");
    EXPECT_EQ(r.err, "");  // non-interactive: accepted without a question
    // The DER chain comes back as PEM blocks in the same order, byte for byte the text the
    // certificates were made with.
    EXPECT_EQ(e->certificate, std::optional<std::string>(*valid_ + *second_));
    EXPECT_EQ(e->tls_profile, "firefox");

    // Without certificate, key, SNI, client random and DNS upstreams.
    r = capture([&] { e = import_deeplink_endpoint(link_of(link_config())); });
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.out,
              "\n  Hostname:          vpn.example.com"
              "\n  Addresses:         10.0.0.1:443, [2001:db8::1]:443"
              "\n  Custom SNI:        (none)"
              "\n  IPv6:              yes"
              "\n  Username:          alice"
              "\n  Password:          ******"
              "\n  Client random:     (none)"
              "\n  CR auth key:        (none)"
              "\n  Skip verification: no"
              "\n  Certificate:       (none)"
              "\n  Protocol:          http2"
              "\n  TLS profile:       chrome"
              "\n  Anti-DPI:          no"
              "\n  DNS upstreams:       (default: Halcove DNS unfiltered)\n\n");
    EXPECT_EQ(r.out.find("secret"), std::string::npos);  // the password never shows

    // A certificate without checked entries shows "(present)".
    Endpoint shown_endpoint;
    // The text is not parsed at this point: the summary lists the entries handed to it and falls
    // back to "(present)" when there are none, which keeps it apart from "(none)" for a missing
    // certificate.
    shown_endpoint.certificate = "pem";
    std::string summary = DeepLinkSummary{shown_endpoint, {}}.text();
    EXPECT_NE(summary.find("\n  Certificate:       (present)\n"), std::string::npos);
}

// Control bytes of a link's values cannot rewrite the lines the user confirms.
TEST_F(EndpointSources, DeepLinkSummaryEscapesControlBytes) {
    DeepLinkConfig c = link_config();
    // These sequences would move the cursor up one line and erase the line there. A carriage
    // return in the user name and a line feed in the address below try the same by simpler means,
    // each followed by text laid out like a summary line.
    c.hostname = "evil.test\x1b[1A\x1b[2K";
    c.username = "bob\r  Password:          hidden\x7f";
    c.addresses = {"1.2.3.4:443\n  Certificate:       (verified)"};
    std::optional<Endpoint> e;
    Captured r = capture([&] { e = import_deeplink_endpoint(link_of(c)); });
    ASSERT_EQ(r.failure, "");
    EXPECT_NE(r.out.find("\n  Hostname:          evil.test\\x1b[1A\\x1b[2K\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  Username:          bob\\x0d  Password:          hidden\\x7f\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  Addresses:         1.2.3.4:443\\x0a  Certificate:       (verified)\n"),
              std::string::npos);
    // The summary has 14 lines that each begin with a line feed, and two more at the end: 14 + 2 =
    // 16. One more would mean that the line feed in the address had got through.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 16);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(e->hostname, "evil.test\x1b[1A\x1b[2K");  // the value itself is unchanged
}

// Certificates valid from 1600 or until RFC 5280's "no well-defined expiry" are taken from
// a link, an endpoint config file and --cert alike.
TEST_F(EndpointSources, CertificatesWithFarBounds) {
    // Both bounds lie outside the nanosecond range, so one certificate tests the two ends at once
    // in all three sources.
    std::string forever = certs_->with_validity("forever", "/CN=forever.test", "16000101000000Z", "99991231235959Z");
    DeepLinkConfig c = link_config();
    c.certificate = certs_->der("forever");
    std::optional<Endpoint> e;
    Captured r = capture([&] { e = import_deeplink_endpoint(link_of(c)); });
    ASSERT_EQ(r.failure, "");
    EXPECT_NE(r.out.find("\n  Certificate:       CN=forever.test (expires Dec 31 23:59:59 9999 +00:00)\n"),
              std::string::npos)
        << r.out;
    // The link held DER, yet the endpoint must end up with the same PEM text that the other two
    // sources read from a file.
    EXPECT_EQ(e->certificate, std::optional<std::string>(forever));

    r = capture(
        [&] { e = endpoint_from_config_file(write("forever.toml", config_with_certificate(forever)), nullptr); });
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(e->certificate, std::optional<std::string>(forever));

    r = capture([&] { e = ask_manual_endpoint(nullptr, manual_options(write("forever.pem", forever))); });
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(e->certificate, std::optional<std::string>(forever));
}

// A key-and-certificate file given as the endpoint certificate: only its certificates go
// into the settings, never the private key.
TEST_F(EndpointSources, OnlyCertificateBlocksAreKept) {
    // The private key comes first, so keeping the text as it was read, or from its start up to the
    // last certificate, would copy the key. Both certificates after it must stay, in their order.
    const std::string combined = certs_->key("valid") + *valid_ + *second_;
    std::optional<Endpoint> e;
    Captured r = capture([&] { e = ask_manual_endpoint(nullptr, manual_options(write("combined.pem", combined))); });
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(e->certificate, std::optional<std::string>(*valid_ + *second_));

    r = capture(
        [&] { e = endpoint_from_config_file(write("combined.toml", config_with_certificate(combined)), nullptr); });
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(e->certificate, std::optional<std::string>(*valid_ + *second_));
    // Says outright what the comparison above implies, so the rule about the key stands on its own
    // if the expected text changes.
    EXPECT_EQ(e->certificate->find("PRIVATE KEY"), std::string::npos);
}

// Stop messages that quote a link, a certificate or a file show its control bytes as
// \xNN, as the summary does: nothing of it can move the cursor or end the message early.
TEST_F(EndpointSources, StopMessagesEscapeOutsideText) {
    // The name holds a sequence that clears the screen. The dates are in the past, so the import
    // refuses the certificate and quotes that name in its message.
    std::string evil_expired =
        certs_->with_validity("evil", "/CN=evil\x1b[2J.test", "20200101000000Z", "20210101000000Z");
    DeepLinkConfig expired_link = link_config();
    expired_link.certificate = certs_->der("evil");
    // A link of one subscription-address entry (tag 14), which the encoder would refuse.
    const std::string url = "http://list.test/\x1b]0;title\x07";
    // write_tlv returns a variant; std::get throws if it holds anything but the bytes, so the test
    // cannot go on with a broken entry.
    std::vector<uint8_t> tlv = std::get<std::vector<uint8_t>>(
        deeplink::write_tlv(14, {reinterpret_cast<const uint8_t*>(url.data()), url.size()}));
    std::string subscription_link = "kw://";
    utils::encode_base64(subscription_link, tlv, true);
    // The s suffix on some literals makes a std::string of the full length; a plain literal would
    // be cut at its NUL byte. The last entry stops at "column " because the position is left to
    // the parser.
    struct Case {
        const char* what;
        std::function<void()> source;
        std::string failure;
    } cases[] = {
        {"a scheme with an escape sequence", [] { import_deeplink_endpoint("\x1b[2J\x1b[Hkw:x"); },
         "Failed to decode deep-link URI: Invalid URI scheme: expected 'kw://', got '\\x1b[2J\\x1b[Hkw:x'"},
        {"a scheme with a NUL", [] { import_deeplink_endpoint("a\0b://x"s); },
         "Failed to decode deep-link URI: Invalid URI scheme: expected 'kw://', got 'a\\x00b://x'"},
        {"a subscription address", [&] { import_deeplink_endpoint(subscription_link); },
         "Failed to decode deep-link URI: Invalid subscription URL 'http://list.test/\\x1b]0;title\\x07': must use "
         "the https:// scheme"},
        {"the common name of an expired certificate", [&] { import_deeplink_endpoint(link_of(expired_link)); },
         "Certificate #1 (CN=evil\\x1b[2J.test) is not valid: not_before=Jan  1 00:00:00 2020 +00:00, "
         "not_after=Jan  1 00:00:00 2021 +00:00"},
        {"the line of an endpoint config that does not parse",
         [&] { endpoint_from_config_file(write("bad.toml", "hostname = \"a\x1b[31m\0\n"s), nullptr); },
         "Failed to parse endpoint config:\nTOML parse error at line 1, column "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Captured r = capture(c.source);
        EXPECT_TRUE(r.failure.starts_with(c.failure)) << r.failure;
        // Whatever the wording after the expected start, the raw escape, NUL and bell bytes must
        // be absent from the complete message.
        EXPECT_EQ(r.failure.find('\x1b'), std::string::npos) << r.failure;
        EXPECT_EQ(r.failure.find('\0'), std::string::npos) << r.failure;
        EXPECT_EQ(r.failure.find('\x07'), std::string::npos) << r.failure;
    }
    Captured r = capture([&] { endpoint_from_config_file(write("bad.toml", "hostname = \"a\x1b[31m\0\n"s), nullptr); });
    // The table compares just the start of this message. Here the quoted source line is checked:
    // its escape and NUL bytes are spelled out, while the line feeds around it are the message's
    // own layout and stay real.
    EXPECT_NE(r.failure.find("\nhostname = \"a\\x1b[31m\\x00\n"), std::string::npos) << r.failure;
}

TEST_F(EndpointSources, DeepLinkStops) {
    // Puts any bytes into the certificate field of an otherwise complete link, so each failure
    // below comes from that field.
    auto with_certificate = [](std::vector<uint8_t> der) {
        DeepLinkConfig c = link_config();
        c.certificate = std::move(der);
        return link_of(c);
    };
    auto valid = certs_->der("valid");
    auto expired = certs_->der("expired");
    // A good certificate followed by an expired one. Unlike describe_certificate, which goes by
    // the first block, the link import checks each certificate, and its messages count from 1.
    auto chain = valid;
    chain.insert(chain.end(), expired.begin(), expired.end());
    // The cases go one step further each time: decoding the link, cutting the field into DER
    // pieces, finding at least one, parsing it, and checking its dates. The five bytes of the
    // fourth case have a length that fits, so they pass the cutting step and fail as a
    // certificate.
    struct Case {
        const char* what;
        std::string link;
        std::string failure;  // a prefix
    } cases[] = {
        {"not a link", "https://x", "Failed to decode deep-link URI: "},
        {"not DER", with_certificate({0x01, 0x02}),
         "Failed to convert deep-link certificate from DER to PEM: InvalidCertificate("},
        {"an empty certificate field", with_certificate({}),
         "Deep-link certificate field contains no valid certificates"},
        {"DER that is no certificate", with_certificate({0x30, 0x03, 0x02, 0x01, 0x00}),
         "Failed to parse certificate #1: "},
        {"certificate #2 expired", with_certificate(chain),
         "Certificate #2 (CN=expired.test) is not valid: not_before=Jan  1 00:00:00 2020 +00:00, not_after=Jan  1 "
         "00:00:00 2021 +00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Captured r = capture([&] { import_deeplink_endpoint(c.link); });
        EXPECT_TRUE(r.failure.starts_with(c.failure)) << r.failure;
        EXPECT_EQ(r.out, "");  // nothing shown before the checks pass
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace hc::wizard
