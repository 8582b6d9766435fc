// A reader of the expression syntax that only tells which literal runs are certain
// to be matched: it follows literals, escapes of punctuation, classes, the common
// class escapes and assertions, groups, alternation and quantifiers, and gives up on
// everything else (verbs, inline options, lookarounds, back references, code-point
// escapes, quoting), so that a rule it cannot read is simply scanned every time.
#include "keelway/dns/dnsfilter/regex_literals.h"

#include <algorithm>
#include <cstdint>

namespace hc::dns::dnsfilter {

namespace {

// One text among several, any of which is enough; empty means nothing is required.
using Alternatives = std::vector<std::string>;

constexpr size_t kMaxDepth = 64;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes above 0x7f are no literal here: whether they match others caselessly
// depends on PCRE2's character tables, which this reader does not consult.
bool is_ascii(char c) {
    return (static_cast<unsigned char>(c) & 0x80U) == 0;
}

char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

size_t shortest(const Alternatives& alternatives) {
    size_t out = SIZE_MAX;
    for (const std::string& a : alternatives) {
        out = std::min(out, a.size());
    }
    return out;
}

class Reader {
public:
    Reader(std::string_view text, size_t max_alternatives) : s_(text), max_alternatives_(max_alternatives) {}

    std::optional<Alternatives> read() {
        Alternatives out = alternation();
        if (failed_ || i_ != s_.size()) {
            return std::nullopt;
        }
        return out;
    }

private:
    enum class Last { NONE, CHAR, OTHER, GROUP };

    bool at_end() const { return i_ >= s_.size(); }

    // Branches up to the closing ')' of the group or the end.
    Alternatives alternation() {
        std::vector<Alternatives> branches;
        while (true) {
            branches.push_back(sequence());
            if (failed_) {
                return {};
            }
            if (!at_end() && s_[i_] == '|') {
                ++i_;
                continue;
            }
            break;
        }
        if (branches.size() == 1) {
            return std::move(branches.front());
        }
        Alternatives out;
        for (Alternatives& branch : branches) {
            if (branch.empty()) {
                return {};  // that branch may match without any literal
            }
            for (std::string& text : branch) {
                if (std::find(out.begin(), out.end(), text) == out.end()) {
                    out.push_back(std::move(text));
                }
            }
        }
        if (out.size() > max_alternatives_) {
            return {};
        }
        return out;
    }

    // The items of one branch; the result is the best of the requirements found.
    Alternatives sequence() {
        std::vector<Alternatives> found;
        std::string run;
        Last last = Last::NONE;
        bool quantified = false;
        bool group_counted = false;
        auto end_run = [&] {
            if (!run.empty()) {
                found.push_back({run});
                run.clear();
            }
        };
        while (!at_end() && !failed_) {
            char c = s_[i_];
            if (c == '|' || c == ')') {
                break;
            }
            uint32_t min_count = 0;
            if (c == '*' || c == '+' || c == '?') {
                min_count = c == '+' ? 1 : 0;
                ++i_;
            } else if (c == '{') {
                if (!read_counted(min_count)) {
                    failed_ = true;
                    break;
                }
            } else {
                quantified = false;
                if (c == '(') {
                    Alternatives inner;
                    if (!group(inner)) {
                        break;
                    }
                    end_run();
                    group_counted = !inner.empty();
                    if (group_counted) {
                        found.push_back(std::move(inner));
                    }
                    last = Last::GROUP;
                } else if (c == '[') {
                    if (!skip_class()) {
                        break;
                    }
                    end_run();
                    last = Last::OTHER;
                } else if (c == '.' || c == '^' || c == '$') {
                    ++i_;
                    end_run();
                    last = Last::OTHER;
                } else if (c == '\\') {
                    std::optional<char> literal;
                    if (!escape(literal)) {
                        break;
                    }
                    if (literal.has_value() && is_ascii(*literal)) {
                        run.push_back(fold(*literal));
                        last = Last::CHAR;
                    } else {
                        end_run();
                        last = Last::OTHER;
                    }
                } else if (is_ascii(c)) {
                    run.push_back(fold(c));
                    ++i_;
                    last = Last::CHAR;
                } else {
                    ++i_;
                    end_run();
                    last = Last::OTHER;
                }
                continue;
            }
            // A quantifier: it binds to the item just read, once.
            if (last == Last::NONE || quantified) {
                failed_ = true;
                break;
            }
            quantified = true;
            if (!at_end() && (s_[i_] == '?' || s_[i_] == '+')) {
                ++i_;  // lazy or possessive: the same texts can match
            }
            if (last == Last::CHAR) {
                if (min_count == 0) {
                    run.pop_back();
                }
                // Repeats put more of the byte between it and the next one.
                end_run();
            } else if (last == Last::GROUP && min_count == 0 && group_counted) {
                found.pop_back();
                group_counted = false;
            }
        }
        end_run();
        if (failed_) {
            return {};
        }
        Alternatives* best = nullptr;
        for (Alternatives& a : found) {
            if (best == nullptr || shortest(a) > shortest(*best) ||
                (shortest(a) == shortest(*best) && a.size() < best->size())) {
                best = &a;
            }
        }
        return best != nullptr ? std::move(*best) : Alternatives{};
    }

    // "(" ... ")": plain and atomic groups, with or without capture.
    bool group(Alternatives& inner) {
        ++i_;
        if (!at_end() && s_[i_] == '*') {
            failed_ = true;  // verbs change how everything is matched
            return false;
        }
        if (!at_end() && s_[i_] == '?') {
            if (i_ + 1 < s_.size() && (s_[i_ + 1] == ':' || s_[i_ + 1] == '>')) {
                i_ += 2;
            } else {
                failed_ = true;  // options, lookarounds, names, conditions, comments
                return false;
            }
        }
        if (++depth_ > kMaxDepth) {
            failed_ = true;
            return false;
        }
        inner = alternation();
        --depth_;
        if (failed_ || at_end() || s_[i_] != ')') {
            failed_ = true;
            return false;
        }
        ++i_;
        return true;
    }

    // "{n}", "{n,}" or "{n,m}" with digits only; anything else is given up on.
    bool read_counted(uint32_t& min_count) {
        size_t j = i_ + 1;
        auto digits = [&](uint64_t& value) {
            size_t start = j;
            value = 0;
            while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
                value = std::min<uint64_t>(value * 10 + uint64_t(s_[j] - '0'), UINT32_MAX);
                ++j;
            }
            return j > start;
        };
        uint64_t low = 0;
        uint64_t high = 0;
        if (!digits(low)) {
            return false;
        }
        if (j < s_.size() && s_[j] == ',') {
            ++j;
            (void)digits(high);
        }
        if (j >= s_.size() || s_[j] != '}') {
            return false;
        }
        i_ = j + 1;
        min_count = uint32_t(low);
        return true;
    }

    // "[...]" as one item of unknown text.
    bool skip_class() {
        ++i_;
        if (!at_end() && s_[i_] == '^') {
            ++i_;
        }
        if (!at_end() && s_[i_] == ']') {
            ++i_;
        }
        while (!at_end()) {
            char c = s_[i_];
            if (c == ']') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                if (i_ + 1 >= s_.size()) {
                    break;
                }
                char e = s_[i_ + 1];
                // "\c" takes the next byte, "\Q" quotes: both could hide the closing ']'.
                if (e == 'c' || e == 'Q' || e == 'E') {
                    break;
                }
                i_ += 2;
                continue;
            }
            if (c == '[' && i_ + 1 < s_.size() && (s_[i_ + 1] == ':' || s_[i_ + 1] == '.' || s_[i_ + 1] == '=')) {
                char kind = s_[i_ + 1];
                size_t close = s_.find(std::string{kind, ']'}, i_ + 2);
                if (close == std::string_view::npos) {
                    break;
                }
                i_ = close + 2;
                continue;
            }
            ++i_;
        }
        failed_ = true;
        return false;
    }

    // A backslash: a literal byte, or an item of unknown text (a class or an assertion).
    bool escape(std::optional<char>& literal) {
        if (i_ + 1 >= s_.size()) {
            failed_ = true;
            return false;
        }
        char e = s_[i_ + 1];
        static constexpr std::string_view kClasses = "dDwWsShHvVR";
        static constexpr std::string_view kAssertions = "bBAzZGK";
        if (!is_ascii_alnum(e)) {
            literal = e;
        } else if (kClasses.find(e) == std::string_view::npos && kAssertions.find(e) == std::string_view::npos) {
            failed_ = true;
            return false;
        }
        i_ += 2;
        return true;
    }

    std::string_view s_;
    size_t max_alternatives_;
    size_t i_ = 0;
    size_t depth_ = 0;
    bool failed_ = false;
};

}  // namespace

std::optional<std::vector<std::string>> required_literals(std::string_view expression, size_t min_length,
                                                          size_t max_alternatives) {
    std::optional<Alternatives> out = Reader{expression, max_alternatives}.read();
    if (!out.has_value() || out->empty() || shortest(*out) < min_length) {
        return std::nullopt;
    }
    return out;
}

}  // namespace hc::dns::dnsfilter
