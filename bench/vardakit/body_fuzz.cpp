// Subscription bodies from outside servers: preparation never crashes and
// never grows the text beyond what it was given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    if (vardakit::prepareBody(body).size() > size) std::abort();
    return 0;
}
