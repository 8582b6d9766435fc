// The format-preserving TOML document: it takes exactly the texts toml++ accepts, prints
// each back byte for byte, and assigning, updating or removing keys always leaves text
// toml++ accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keelway/common/toml.h"
#include "keelway/setup_wizard/toml_preserving.h"

namespace {

bool accepted(const std::string& text) {
    try {
        toml::table t = toml::parse(text);
        static_cast<void>(t);
        return true;
    } catch (const toml::parse_error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using hc::wizard::toml_preserving::Document;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = Document::parse(text);
    auto* doc = std::get_if<Document>(&parsed);
    if (doc == nullptr) {
        // A refusal of what toml++ takes would surface only after every question of a
        // "Modify and overwrite" run.
        if (accepted(std::string(text))) {
            __builtin_trap();
        }
        return 0;
    }
    if (doc->print() != text) {
        __builtin_trap();
    }
    Document edited = *doc;
    edited.assign({}, "loglevel", "\"trace\"");
    edited.assign({"endpoint"}, "hostname", "\"h\"");
    edited.assign({"endpoint"}, "addresses", "[\"a:1\"]");
    edited.update({}, "exclusions", "[\"a\", \"b\"]");
    edited.update({"endpoint"}, "has_ipv6", "true");
    if (!accepted(edited.print())) {
        __builtin_trap();
    }
    edited.remove({}, "listener");
    edited.remove({"endpoint"}, "password");
    if (!accepted(edited.print())) {
        __builtin_trap();
    }
    return 0;
}
