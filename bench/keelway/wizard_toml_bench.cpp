// The format-preserving TOML document beside toml++, in one run, as a ratio: a 1 MiB
// document parsed and printed through the layer (toml++'s check, the cut into items, the
// print) per second vs toml++ parsing the same text and printing its table (goal >= 1).
#include <cstdio>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "bench_util.h"
#include "keelway/common/toml.h"
#include "keelway/setup_wizard/toml_preserving.h"

namespace {

using keelway_bench::best_rates;
using keelway_bench::print_ratio;

// Settings-like tables with comments, arrays and strings until 1 MiB.
std::string sample_document() {
    std::string text = "# A large document\nloglevel = \"info\"\nexclusions = [\"example.org\", \"10.0.0.0/8\"]\n\n";
    for (int i = 0; text.size() < (1u << 20); ++i) {
        text += fmt::format(
            "# Endpoint number {0}\n[endpoint{0}]\nhostname = \"vpn{0}.example.com\"  # its host\naddresses = [\n"
            "    \"203.0.113.{1}:443\",\n    \"[2001:db8::{1}]:443\",\n]\nhas_ipv6 = true\nusername = \"user{0}\"\n"
            "password = \"pa\\\"ss\\\\word{0}\"\nmtu_size = {2}\ninline = {{ a = 1, b = [\"x\", \"y\"] }}\n\n",
            i, i % 250, 1000 + i);
    }
    return text;
}

}  // namespace

int main() {
    const std::string text = sample_document();
    size_t sink = 0;
    auto [ours, peer] = best_rates(
        12, 3,
        [&] {
            auto d = hc::wizard::toml_preserving::Document::parse(text);
            sink += std::get<hc::wizard::toml_preserving::Document>(d).print().size();
        },
        [&] {
            toml::table t = toml::parse(text);
            std::ostringstream out;
            out << t;
            sink += out.str().size();
        });
    print_ratio("1 MiB parsed and printed by the layer", ours, peer, "toml++ parse and print", 1.0);
    if (sink == 0) {
        std::printf("(nothing printed)\n");
    }
    return 0;
}
