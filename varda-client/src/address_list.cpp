#include "address_list.h"

namespace vc {

std::string_view embeddedAddressList() {
    // Stand-in rows until the generated list is linked in: the first and last
    // rows of each family of the shipped list.
    return "2.56.24.0/22\n2.56.88.0/22\n2.56.180.0/22\n217.199.254.0/24\n2001:640::/32\n2a14:e900::/29\n";
}

std::vector<common::IpPrefix> parseAddressList(std::string_view text) {
    std::vector<common::IpPrefix> out;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !space(text[j])) ++j;
        if (j > i)
            if (auto p = common::IpPrefix::parse(text.substr(i, j - i))) out.push_back(*p);
        i = j;
    }
    return out;
}

}  // namespace vc
