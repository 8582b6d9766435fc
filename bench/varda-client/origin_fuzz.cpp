// The answer of the origin look-up service, which comes from the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The client hands over at most the first 8192 bytes of the body.
    std::string_view body(reinterpret_cast<const char*>(data), size < 8192 ? size : 8192);
    std::string answer;
    std::string err = vc::originAnswer(body, answer);
    if (err.empty() == answer.empty()) std::abort();
    if (!answer.empty() && answer.back() != '\n') std::abort();
    return 0;
}
