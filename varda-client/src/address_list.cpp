/*
 * Turns white-space separated text into IP prefixes, dropping fields that do not parse, so a bad
 * entry shortens the list instead of failing it.
 */
#include "address_list.h"

#include "ru_ip.h"

namespace vc {

std::string_view embeddedAddressList() {
    return ruAddressListText();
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
        // j is past the field or at the end of the text, so each round advances.
        i = j;
    }
    return out;
}

}  // namespace vc
