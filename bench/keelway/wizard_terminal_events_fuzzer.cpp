// The key and paste event decoder on arbitrary byte streams: the same events whether the
// bytes come at once or one by one, and no paste longer than the input.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "keelway/setup_wizard/terminal_events.h"

namespace {

std::vector<hc::wizard::TerminalEvent> drain(hc::wizard::EventDecoder& d) {
    std::vector<hc::wizard::TerminalEvent> out;
    while (auto e = d.next()) {
        out.push_back(std::move(*e));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    hc::wizard::EventDecoder whole;
    whole.feed(bytes);
    auto at_once = drain(whole);
    hc::wizard::EventDecoder single;
    std::vector<hc::wizard::TerminalEvent> one_by_one;
    for (char c : bytes) {
        single.feed(std::string_view(&c, 1));
        for (auto& e : drain(single)) {
            one_by_one.push_back(std::move(e));
        }
    }
    if (at_once != one_by_one) {
        __builtin_trap();
    }
    whole.timeout();
    for (const auto& e : drain(whole)) {
        if (const auto* p = std::get_if<hc::wizard::PasteEvent>(&e); p != nullptr && p->text.size() > size) {
            __builtin_trap();
        }
    }
    return 0;
}
