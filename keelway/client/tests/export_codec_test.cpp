// The export over this build's kw:// codec: the printed link decodes into the file's
// endpoint, as far as a link carries it.
#include <gtest/gtest.h>

#include "export_run.h"
#include "keelway/deeplink/deeplink.h"

namespace hc {
namespace {

// Writes a settings file, exports it in a child process, decodes the printed link in this process
// and compares the result with an Endpoint built by hand. The loglevel and listener entries of the
// file have no counterpart in that Endpoint, so they only check that settings outside the endpoint
// do not disturb the export.
TEST(ExportCodec, LinkDecodesToTheFilesEndpoint) {
    testsupport::TempDir dir("keelway-export-codec");
    testsupport::write_file(dir / "k.toml", R"(loglevel = "info"
[endpoint]
hostname = "vpn.example.com"
addresses = ["203.0.113.5:443", "[2001:db8::5]:443"]
has_ipv6 = false
username = "alice"
password = "s3cret \"quoted\""
upstream_protocol = "http3"
tls_profile = "firefox"
anti_dpi = true
dns_upstreams = ["tls://1.1.1.1"]
name = "Office"
[listener.socks]
address = "127.0.0.1:1080"
)");
    // The empty name means no override, so "Office" from the file must come through; "Given" must
    // replace it.
    for (std::string name : {"", "Given"}) {
        SCOPED_TRACE(name);
        test::ExportRun r = test::run_export(dir, (dir / "k.toml").string(), name);
        ASSERT_EQ(r.status, 0) << r.err;
        // Asserted before the cut below, which drops the last character whatever it is and would
        // wrap size() - 1 on empty output.
        ASSERT_TRUE(r.out.ends_with("\n"));
        std::string link = r.out.substr(0, r.out.size() - 1);
        EXPECT_TRUE(link.starts_with("kw://?AAEC")) << link;
        auto decoded = deeplink::decode_deeplink(link);
        // The streamed std::get runs only when the assertion fails, that is when the variant holds
        // the error; evaluated on success it would throw.
        ASSERT_TRUE(std::holds_alternative<DeepLinkConfig>(decoded)) << std::get<DeepLinkError>(decoded).text();
        auto endpoint = config_to_endpoint(std::move(std::get<DeepLinkConfig>(decoded)));
        ASSERT_TRUE(std::holds_alternative<Endpoint>(endpoint)) << std::get<std::string>(endpoint);
        Endpoint expected;
        expected.hostname = "vpn.example.com";
        expected.addresses = {"203.0.113.5:443", "[2001:db8::5]:443"};
        expected.has_ipv6 = false;
        expected.username = "alice";
        expected.password = "s3cret \"quoted\"";
        expected.upstream_protocol = "http3";
        expected.tls_profile = "firefox";
        expected.anti_dpi = true;
        expected.dns_upstreams = {"tls://1.1.1.1"};
        expected.name = name.empty() ? "Office" : name;
        EXPECT_EQ(std::get<Endpoint>(endpoint), expected);
    }
}

}  // namespace
}  // namespace hc
