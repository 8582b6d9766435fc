#include "common/toml_text.h"

#include "common/quoted_text.h"

namespace common {

void appendTomlString(std::string& out, std::string_view text) {
    appendQuotedBytes(out, text, true, [](std::string& to, unsigned char c) { appendU00Escape(to, c, true); });
}

}  // namespace common
