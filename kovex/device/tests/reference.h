// Runs the Python reference computation of the tests and parses its "name=hex" lines.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kovex/device/noise_types.h"
#include "test_support.h"

namespace kovex::device::testing {

// Bridges the C++ tests and the Python reference: RunReference writes an operation and its
// hex-encoded arguments to the script's standard input, then decodes the output into a map of
// names to bytes with FromHex. Failures are reported as non-fatal expectations, so callers still
// get a result, possibly an incomplete one, and should check what they use.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    EXPECT_FALSE(loadExactHex(out, hex).has_value()) << hex;
    return out;
}

inline std::map<std::string, std::vector<uint8_t>> RunReference(
    const std::string& op, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& args) {
    std::string input = "op=" + op + "\n";
    for (const auto& [k, v] : args) input += k + "=" + ToHex(v) + "\n";
    // The discovered tests do not always receive VARDA_SOURCE_DIR; the build passes the tree's root too.
    const char* root = std::getenv("VARDA_SOURCE_DIR");
    std::filesystem::path script =
        std::filesystem::path(root ? root : KOVEX_SOURCE_ROOT) / "kovex/device/tests/noise_reference.py";
    testsupport::RunOptions opt;
    opt.input = input;
    auto res = testsupport::run({"python3", script.string()}, opt);
    // EXPECT rather than ASSERT, because the fatal macros need a function that returns void.
    EXPECT_EQ(res.status, 0) << res.err;
    std::map<std::string, std::vector<uint8_t>> out;
    size_t pos = 0;
    while (pos < res.out.size()) {
        size_t nl = res.out.find('\n', pos);
        // A last line without a newline is taken up to the end of the text. For "a=0b\n", nl is 4,
        // the line is "a=0b" and pos moves to 5, which ends the loop.
        std::string line = res.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? res.out.size() : nl + 1;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // When a name occurs twice, the later line wins.
        out[line.substr(0, eq)] = FromHex(line.substr(eq + 1));
    }
    return out;
}

template <class C>
std::vector<uint8_t> Vec(const C& c) {
    return std::vector<uint8_t>(c.begin(), c.end());
}

}  // namespace kovex::device::testing
