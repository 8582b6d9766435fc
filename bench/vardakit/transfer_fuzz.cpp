// Transfer strings from outside (QR codes, pasted text): decoding never
// crashes, stays within its limits, and what decodes re-encodes to a string
// that decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "errors.h"
#include "transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs without the prefix exercise only the prefix check; add it so the
    // decoder proper sees every input.
    std::string text(vardakit::kTransferPrefix);
    text.append(reinterpret_cast<const char*>(data), size);
    vardakit::Transfer t;
    try {
        t = vardakit::decodeTransfer(text);
    } catch (const vardakit::UserError&) {
        return 0;
    }
    if (t.name.size() > vardakit::kMaxTransferName) std::abort();
    vardakit::Transfer back;
    try {
        back = vardakit::decodeTransfer(vardakit::encodeTransfer(t));
    } catch (const vardakit::UserError&) {
        // Re-encoding may exceed the string limit (a record that compressed
        // better before); anything else is a fault.
        if (vardakit::encodeTransfer(t).size() <= vardakit::kMaxTransferText) std::abort();
        return 0;
    }
    if (back.kind != t.kind || back.name != t.name || back.config != t.config || back.ca != t.ca) std::abort();
    return 0;
}
