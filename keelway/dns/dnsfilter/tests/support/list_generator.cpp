/*
 * Builds synthetic filter lists together with the counts a parser should reach on them. Both
 * generators draw from one Names object, which holds the random engine and a name counter, so each
 * draw depends on those before it. Adding or moving a draw therefore changes the rest of the list
 * for a given seed. generate_list picks a line form by a roll out of 1000; generate_domain_list
 * writes plain names of a wanted length.
 */
#include "list_generator.h"

#include <random>

#include <fmt/format.h>

namespace hc::dns::dnsfilter::testlists {

namespace {

constexpr std::string_view kTlds[] = {"test", "example", "invalid", "net", "org", "com"};

class Names {
public:
    explicit Names(uint32_t seed) : rng_(seed) {}

    // The distribution includes both ends, hence `n - 1`. `n` must not be 0, which would wrap to
    // the largest value.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

    std::string label(size_t length) {
        static constexpr std::string_view kBytes = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::string out;
        for (size_t i = 0; i < length; ++i) {
            // The first byte comes from the 26 letters, later ones from letters and digits.
            out.push_back(kBytes[below(i == 0 ? 26 : uint32_t(kBytes.size()))]);
        }
        return out;
    }

    // A name unique by its counter, `length` bytes long when possible.
    std::string name(size_t length) {
        std::string tld{kTlds[below(std::size(kTlds))]};
        // The counter label stays third from the end because longer names grow at the front, so
        // two names from one object cannot be equal.
        std::string counter = fmt::format("n{}", next_++);
        std::string out = counter + "." + label(3 + below(6)) + "." + tld;
        while (out.size() < length) {
            size_t room = length - out.size();
            // One byte of room is kept for the dot: with 15 bytes missing, a 14-byte label and its
            // dot fill them. The cap of 60 stays under the DNS limit of 63 bytes a label.
            size_t l = std::min<size_t>(room > 1 ? room - 1 : 1, 60);
            out = label(l) + "." + out;
        }
        return out;
    }

private:
    std::mt19937 rng_;
    uint64_t next_ = 0;
};

}  // namespace

GeneratedList generate_list(size_t rules, uint32_t seed) {
    Names g(seed);
    GeneratedList out;
    out.text.reserve(rules * 32);
    auto add = [&out](const std::string& line) {
        out.text += line;
        out.text += '\n';
    };
    while (out.rules < rules) {
        uint32_t roll = g.below(1000);
        if (roll < 30) {
            switch (g.below(4)) {
                case 0:
                    add("! " + g.label(12));
                    ++out.comments;
                    break;
                case 1:
                    add("# " + g.label(12));
                    ++out.comments;
                    break;
                case 2:
                    add(g.name(14) + "##.banner");
                    ++out.refused;
                    break;
                default:
                    add("||" + g.name(14) + "^$third-party");
                    ++out.refused;
                    break;
            }
            // Skips the rule count, so comments and refused lines come on top of the requested
            // number.
            continue;
        }
        std::string name = g.name(10 + g.below(20));
        // The bounds are cumulative: rolls 30 to 299 give plain names, about 27% of the lines, and
        // 300 to 449 hosts lines, about 15%.
        if (roll < 300) {
            add(name);
            out.names.push_back(name);
        } else if (roll < 450) {
            add("0.0.0.0 " + name);
            out.names.push_back(name);
        } else if (roll < 700) {
            add("||" + name + "^");
        } else if (roll < 730) {
            add("||" + name + "^$important");
        } else if (roll < 760) {
            add("||" + name + "^$dnstype=AAAA|HTTPS");
        } else if (roll < 790) {
            add("||" + name + (g.below(2) != 0 ? "^$dnsrewrite=192.0.2.1" : "^$dnsrewrite=NOERROR;CNAME;cdn.test"));
        } else if (roll < 810) {
            add("||" + name + "^$denyallow=a." + name + "|b." + name);
        } else if (roll < 880) {
            add("@@||" + name + "^");
        } else if (roll < 980) {
            add(g.label(3 + g.below(6)) + "*" + name);
        } else if (roll < 990) {
            if (g.below(2) != 0) {
                add("/^" + g.label(4) + "[0-9]+\\." + g.label(5) + "\\./");
            } else {
                add("/^" + g.label(3) + "[0-9]?\\." + g.label(4) + "/");
            }
        } else {
            add(fmt::format("10.{}.{}.0/24", g.below(256), g.below(256)));
        }
        ++out.rules;
    }
    return out;
}

GeneratedList generate_domain_list(size_t count, size_t name_length, uint32_t seed) {
    Names g(seed);
    GeneratedList out;
    out.text.reserve(count * (name_length + 1));
    for (size_t i = 0; i < count; ++i) {
        std::string name = g.name(name_length);
        out.text += name;
        out.text += '\n';
        out.names.push_back(std::move(name));
        ++out.rules;
    }
    return out;
}

}  // namespace hc::dns::dnsfilter::testlists
