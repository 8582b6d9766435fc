// Native engine configurations from transfer strings: checking and rendering
// never crash, and a rendered file renders again to the same bytes (the
// profile id is a digest of them). The first byte picks the kind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "errors.h"
#include "native.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kKinds[] = {"mieru", "naive", "kovex", "keelway"};
    vardakit::Transfer t;
    t.kind = kKinds[data[0] % 4];
    t.config.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    t.ca = (data[0] & 4) ? "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n" : "";
    std::string first;
    try {
        first = vardakit::nativeConfig(t, 23400);
    } catch (const vardakit::UserError&) {
        return 0;
    }
    if (t.kind == "naive") return 0;  // the file is JSON, not an address
    vardakit::Transfer again = t;
    again.config = first;
    try {
        if (vardakit::nativeConfig(again, 23400) != first) std::abort();
    } catch (const vardakit::UserError&) {
        std::abort();
    }
    return 0;
}
