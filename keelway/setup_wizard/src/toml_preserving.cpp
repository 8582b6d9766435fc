/*
 * Edits TOML text while keeping everything that is not edited as it was written, comments and
 * spacing included. Document::parse() lets toml++ judge the text, then Scanner cuts it into items:
 * a header or an entry, with the blank and comment lines above it as decor. print() joins the
 * items again. Lookups compare full paths, built from the keys of an entry's header and its own
 * keys. Each entry holds its header's index in items_ as section, so code that inserts or removes
 * items must correct those indexes.
 */
#include "keelway/setup_wizard/toml_preserving.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "keelway/common/toml.h"
#include "keelway/deeplink-bridge/endpoint.h"

namespace hc::wizard::toml_preserving {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Shared by the scanner and key_text(), so a key written without quotes is also read back as a
// bare key.
bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// 0xE9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9. Surrogates and values above 0x10FFFF are not
// checked here.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Cuts a text that toml++ accepted into items. Any surprise is a logic_error, which
// parse() turns into a refusal rather than a wrong document.
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    // Every byte ends up in exactly one place, the decor or text of an item or the trailer, so
    // joining them in order gives the text back. The trailer is what follows the last item.
    void run(std::vector<Document::Item>& items, std::string& trailer) {
        for (;;) {
            std::string_view decor = take_decor();
            if (i_ >= s_.size()) {
                trailer = std::string(decor);
                return;
            }
            Document::Item item;
            item.decor.view = decor;
            // Taken before the indentation, which thus belongs to the item's text. Value offsets
            // count from here: "  a = 1" has value_begin 6 and value_end 7.
            size_t start = i_;
            skip_blanks();
            if (peek() == '[') {
                bool array = peek(1) == '[';
                i_ += array ? 2 : 1;
                skip_blanks();
                item.keys = key();
                skip_blanks();
                expect(']');
                if (array) {
                    expect(']');
                }
                item.kind = array ? Document::Item::Kind::ArrayTable : Document::Item::Kind::Table;
            } else {
                item.keys = key();
                skip_blanks();
                expect('=');
                skip_blanks();
                item.value_begin = i_ - start;
                value(false);
                item.value_end = i_ - start;
            }
            // Takes a comment on the same line into the item's text but leaves it outside the
            // value span, so replacing the value keeps the comment.
            line_rest();
            item.text.view = s_.substr(start, i_ - start);
            items.push_back(std::move(item));
        }
    }

private:
    // Gives '\0' past the end, so callers can compare without a bounds check. Loops that run until
    // a closing quote still need their own end test, or they would not stop.
    char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

    // The offset counts from the start of the scanned text, from which parse() has already removed
    // a byte-order mark.
    [[noreturn]] void fail() const { throw std::logic_error(fmt::format("unexpected text at byte {}", i_)); }

    void expect(char c) {
        if (peek() != c) {
            fail();
        }
        ++i_;
    }

    void skip_blanks() {
        while (peek() == ' ' || peek() == '\t') {
            ++i_;
        }
    }

    // A carriage return counts only together with a line feed after it.
    bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

    // Call only when at_newline() holds; it steps on without checking.
    void skip_newline() { i_ += peek() == '\r' ? 2 : 1; }

    // Stops in front of the line end, so that the caller decides whose text it belongs to.
    void skip_comment() {
        if (peek() == '#') {
            while (i_ < s_.size() && !at_newline()) {
                ++i_;
            }
        }
    }

    // Blanks, comments and line ends, as inside arrays.
    void skip_space() {
        for (;;) {
            skip_blanks();
            skip_comment();
            if (at_newline()) {
                skip_newline();
            } else {
                return;
            }
        }
    }

    // Whole blank and comment lines.
    std::string_view take_decor() {
        size_t start = i_;
        for (;;) {
            // Remembers the start of the line. If the line turns out to hold an item, its
            // indentation is handed back instead of staying in the decor.
            size_t line = i_;
            skip_blanks();
            skip_comment();
            // A last comment without a line end stops here and so ends up in the trailer.
            if (i_ >= s_.size()) {
                break;
            }
            if (!at_newline()) {
                i_ = line;
                break;
            }
            skip_newline();
        }
        return s_.substr(start, i_ - start);
    }

    // After an item: blanks, a comment, the line end (none at the end of the text).
    void line_rest() {
        skip_blanks();
        skip_comment();
        if (i_ < s_.size()) {
            if (!at_newline()) {
                fail();
            }
            skip_newline();
        }
    }

    // Reads one or more parts joined by dots, with blanks allowed around each dot. The parts come
    // back without quotes and escapes, so differently written keys compare equal as paths. Blanks
    // after the last part are consumed too.
    std::vector<std::string> key() {
        std::vector<std::string> parts;
        for (;;) {
            parts.push_back(key_part());
            skip_blanks();
            if (peek() != '.') {
                return parts;
            }
            ++i_;
            skip_blanks();
        }
    }

    std::string key_part() {
        std::string out;
        char c = peek();
        if (c == '"') {
            ++i_;
            while (peek() != '"') {
                // At the end of the text peek() gives '\0', which is not a quote, so the loop is
                // entered and this test ends it.
                if (i_ >= s_.size() || at_newline()) {
                    fail();
                }
                if (peek() == '\\') {
                    out += escape();
                } else {
                    out += s_[i_++];
                }
            }
            ++i_;
        } else if (c == '\'') {
            ++i_;
            // Literal keys have no escapes; a backslash is an ordinary character.
            while (peek() != '\'') {
                if (i_ >= s_.size() || at_newline()) {
                    fail();
                }
                out += s_[i_++];
            }
            ++i_;
        } else {
            size_t start = i_;
            while (i_ < s_.size() && is_bare(s_[i_])) {
                ++i_;
            }
            // A bare part needs at least one character. An empty key is possible only in quotes.
            if (i_ == start) {
                fail();
            }
            out.assign(s_.substr(start, i_ - start));
        }
        return out;
    }

    // Expects i_ on the backslash and leaves it after the whole escape. Used for keys only, since
    // values are kept as written.
    std::string escape() {
        ++i_;  // the backslash
        char c = peek();
        ++i_;
        switch (c) {
            case 'b':
                return "\b";
            case 't':
                return "\t";
            case 'n':
                return "\n";
            case 'f':
                return "\f";
            case 'r':
                return "\r";
            case 'e':
                return "\x1b";
            case '"':
                return "\"";
            case '\\':
                return "\\";
            case 'u':
            case 'U': {
                size_t n = c == 'u' ? 4 : 8;
                // Checked before the digits are read, because the loop below indexes s_ directly.
                if (i_ + n > s_.size()) {
                    fail();
                }
                uint32_t cp = 0;
                for (size_t k = 0; k < n; ++k) {
                    char h = s_[i_ + k];
                    int v = h >= '0' && h <= '9'   ? h - '0'
                            : h >= 'a' && h <= 'f' ? h - 'a' + 10
                            : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                   : -1;
                    if (v < 0) {
                        fail();
                    }
                    // Each digit shifts in four bits: the digits 00E9 build up 0, 0, 0xE, 0xE9,
                    // which append_utf8() writes as two bytes.
                    cp = cp << 4 | uint32_t(v);
                }
                i_ += n;
                std::string out;
                append_utf8(out, cp);
                return out;
            }
            default:
                fail();
        }
    }

    // Only finds the end of the string and decodes nothing. The quote character found at the start
    // decides whether a backslash is special.
    void string_value() {
        char q = peek();
        // Three quotes open a multi-line string. An empty string has only two, so it takes the
        // short branch and its loop ends at once.
        bool multi = peek(1) == q && peek(2) == q;
        if (!multi) {
            ++i_;
            while (peek() != q) {
                if (i_ >= s_.size() || at_newline()) {
                    fail();
                }
                // An escape in a basic string is stepped over as a pair, so that an escaped quote
                // does not end the string.
                i_ += (q == '"' && peek() == '\\') ? 2 : 1;
            }
            ++i_;
            return;
        }
        i_ += 3;
        for (;;) {
            if (i_ >= s_.size()) {
                fail();
            }
            if (q == '"' && peek() == '\\') {
                i_ += 2;
                continue;
            }
            if (peek() == q && peek(1) == q && peek(2) == q) {
                // A closing run may have up to five quotes: """a""""" has the content a"" and the
                // loop below takes in the last two.
                i_ += 3;
                // Up to two more quotes belong to the content.
                for (int k = 0; k < 2 && peek() == q; ++k) {
                    ++i_;
                }
                return;
            }
            ++i_;
        }
    }

    // Moves i_ just past one value, calling itself for array elements and inline table values.
    // With nested set, a comma or closing bracket ends a bare value; at the top level only a
    // comment or the line end does.
    void value(bool nested) {
        char c = peek();
        if (c == '"' || c == '\'') {
            string_value();
        } else if (c == '[') {
            ++i_;
            for (;;) {
                // Array elements may be spread over lines with comments between them. Looking for
                // the bracket at the top of the loop covers both an empty array and a trailing
                // comma.
                skip_space();
                if (peek() == ']') {
                    ++i_;
                    return;
                }
                size_t before = i_;
                value(true);
                skip_space();
                if (peek() == ',') {
                    ++i_;
                } else if (peek() != ']' || i_ == before) {
                    fail();
                }
            }
        } else if (c == '{') {
            ++i_;
            for (;;) {
                skip_space();
                if (peek() == '}') {
                    ++i_;
                    return;
                }
                // Called only to move past the key. Keys inside an inline table do not become
                // items, so lookups by path do not see them.
                key();
                skip_blanks();
                expect('=');
                skip_blanks();
                value(true);
                skip_space();
                if (peek() == ',') {
                    ++i_;
                } else if (peek() != '}') {
                    fail();
                }
            }
        } else {
            // Numbers, booleans and dates are taken as plain text. Blanks do not end the value
            // because a date and its time may be separated by a space.
            size_t start = i_;
            while (i_ < s_.size()) {
                char d = s_[i_];
                if (d == '#' || d == '\n' || d == '\r' || (nested && (d == ',' || d == ']' || d == '}'))) {
                    break;
                }
                ++i_;
            }
            // Gives back trailing blanks, so in "a = 1  # x" the span is just "1" and the gap
            // before the comment survives an edit.
            while (i_ > start && (s_[i_ - 1] == ' ' || s_[i_ - 1] == '\t')) {
                --i_;
            }
            if (i_ == start) {
                fail();
            }
        }
    }

    // The views stored in the items point into this text, so it must outlive them; parse() scans
    // the string that the document holds for that reason.
    std::string_view s_;
    size_t i_ = 0;
};

// Whether two value texts read as the same TOML value: same types, same contents.
bool same_value(std::string_view a, std::string_view b) {
    // Text that does not parse counts as different, so update() then goes on to assign().
    try {
        return toml::parse(fmt::format("v = {}\n", a)) == toml::parse(fmt::format("v = {}\n", b));
    } catch (const toml::parse_error&) {
        return false;
    }
}

// Compares whole parts: {"ab"} does not start with {"a"}. An equal path counts as starting with
// itself, which remove() relies on to drop the named key.
bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
    return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

Path joined(const Path& a, std::string_view b) {
    Path p = a;
    p.emplace_back(b);
    return p;
}

}  // namespace

// A text such as a.b gets quotes, since without them it would read as two nested keys. An empty
// key is quoted as well.
std::string key_text(std::string_view text) {
    if (!text.empty() && std::all_of(text.begin(), text.end(), is_bare)) {
        return std::string(text);
    }
    std::string out;
    append_toml_basic_string(out, text);
    return out;
}

// Gives the document or, on refusal, a message to show. The scanner trusts this first pass for the
// rules it does not check, such as number formats and duplicate keys.
std::variant<Document, std::string> Document::parse(std::string_view text) {
    try {
        toml::table checked = toml::parse(text);
        static_cast<void>(checked);
    } catch (const toml::parse_error& e) {
        return fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line, e.source().begin.column);
    }
    Document d;
    // toml++ takes a leading byte-order mark; it stays in front of everything else.
    if (text.starts_with(BYTE_ORDER_MARK)) {
        d.byte_order_mark_ = true;
        text.remove_prefix(BYTE_ORDER_MARK.size());
    }
    // Held through a shared pointer so that the string stays at one address when the document is
    // moved or copied; the views in the items depend on that.
    d.source_ = std::make_shared<const std::string>(text);
    try {
        Scanner(*d.source_).run(d.items_, d.trailer_);
    } catch (const std::logic_error& e) {
        return std::string(e.what());
    }
    // The first line end decides for the whole document which line end added text gets.
    size_t nl = text.find('\n');
    if (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') {
        d.newline_ = "\r\n";
    }
    size_t header = std::string::npos;
    for (size_t i = 0; i < d.items_.size(); ++i) {
        if (d.items_[i].kind == Item::Kind::KeyValue) {
            // The nearest header above an entry is its section; entries before the first header
            // keep npos. For a = 1, [t], b = 2 the entries get npos and 1.
            d.items_[i].section = header;
        } else {
            header = i;
        }
    }
    return d;
}

// Without edits this gives the parsed text again byte for byte, including a byte-order mark.
std::string Document::print() const {
    std::string out;
    size_t total = trailer_.size() + (byte_order_mark_ ? BYTE_ORDER_MARK.size() : 0);
    for (const auto& item : items_) {
        total += item.decor.str().size() + item.text.str().size();
    }
    out.reserve(total);
    if (byte_order_mark_) {
        out += BYTE_ORDER_MARK;
    }
    for (const auto& item : items_) {
        out += item.decor.str();
        out += item.text.str();
    }
    out += trailer_;
    return out;
}

// The full path of an entry: tls.port under [server] gives server, tls, port. Entries under an
// array-of-tables header give nothing, because the path would not say which element is meant, so
// lookups pass them by.
std::optional<Path> Document::entry_path(const Item& item) const {
    Path whole;
    if (item.section != std::string::npos) {
        const Item& header = items_[item.section];
        if (header.kind != Item::Kind::Table) {
            return std::nullopt;
        }
        whole = header.keys;
    }
    whole.insert(whole.end(), item.keys.begin(), item.keys.end());
    return whole;
}

// An exact match returns at once. A longer path only proves that a table of this name exists, so
// it is noted and the scan goes on in case an exact match follows.
ItemKind Document::kind(const Path& table, std::string_view key) const {
    Path full = joined(table, key);
    ItemKind found = ItemKind::None;
    for (const auto& item : items_) {
        if (item.kind != Item::Kind::KeyValue) {
            if (item.keys == full) {
                return item.kind == Item::Kind::Table ? ItemKind::StandardTable : ItemKind::ArrayOfTables;
            }
            if (starts_with(item.keys, full)) {
                // [a.b] alone makes a a standard table. This replaces an earlier finding from
                // dotted keys, while a dotted key does not replace this one.
                found = ItemKind::StandardTable;
            }
            continue;
        }
        auto whole = entry_path(item);
        if (!whole.has_value()) {
            continue;
        }
        if (*whole == full) {
            return item.text.str()[item.value_begin] == '{' ? ItemKind::InlineTable : ItemKind::Value;
        }
        if (found == ItemKind::None && starts_with(*whole, full)) {
            found = ItemKind::DottedTable;
        }
    }
    return found;
}

// Finds entries with exactly this path, not headers or longer dotted keys. The index holds only
// until items_ changes.
std::optional<size_t> Document::find_entry(const Path& table, std::string_view key) const {
    Path full = joined(table, key);
    for (size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (item.kind != Item::Kind::KeyValue) {
            continue;
        }
        if (auto whole = entry_path(item); whole.has_value() && *whole == full) {
            return i;
        }
    }
    return std::nullopt;
}

// Gives the value as written, with quotes and escapes still in place.
std::optional<std::string> Document::value(const Path& table, std::string_view key) const {
    auto i = find_entry(table, key);
    if (!i.has_value()) {
        return std::nullopt;
    }
    const Item& item = items_[*i];
    return std::string(item.text.str().substr(item.value_begin, item.value_end - item.value_begin));
}

// value must already be TOML text; it is inserted unchecked. Gives false when the key names a
// table or when the table has no [header] of its own, and then nothing has changed.
bool Document::assign(const Path& table, std::string_view key, std::string_view value) {
    if (auto i = find_entry(table, key)) {
        Item& item = items_[*i];
        // Replaces just the value span, using the old value_end before the next line corrects it.
        // Setting 8080 in "port = 80 # x" moves the span from 7-9 to 7-11.
        item.text.own().replace(item.value_begin, item.value_end - item.value_begin, value);
        item.value_end = item.value_begin + value.size();
        return true;
    }
    if (contains(table, key)) {
        return false;  // a table of that name
    }
    size_t header = std::string::npos;
    // An empty path means the top level: header stays npos and the search for a place starts at
    // the first item.
    if (!table.empty()) {
        for (size_t i = 0; i < items_.size() && header == std::string::npos; ++i) {
            if (items_[i].kind == Item::Kind::Table && items_[i].keys == table) {
                header = i;
            }
        }
        if (header == std::string::npos) {
            return false;
        }
    }
    // After the last entry of the table's section, or right after its header.
    size_t at = header == std::string::npos ? 0 : header + 1;
    for (size_t i = at; i < items_.size(); ++i) {
        // Top-level entries must stay above the first header, or they would become part of that
        // table.
        if (items_[i].kind != Item::Kind::KeyValue) {
            break;
        }
        at = i + 1;
    }
    // The last line of a text may lack its line end; without this the new entry would be joined
    // onto it.
    if (at > 0 && !items_[at - 1].text.str().ends_with('\n')) {
        items_[at - 1].text.own() += newline_;
    }
    Item item;
    item.keys = {std::string(key)};
    std::string& text = item.text.own();
    text = key_text(key) + " = ";
    // The offsets are measured while the text is built, so that value() and a later assign() find
    // the span.
    item.value_begin = text.size();
    text += value;
    item.value_end = text.size();
    text += newline_;
    item.section = header;
    items_.insert(items_.begin() + std::ptrdiff_t(at), std::move(item));
    // Items from at onwards moved up by one, so sections pointing there must follow. In [a], x,
    // [b], y a new entry in a goes in at 2; [b] moves to 3 and the section of y from 2 to 3.
    for (size_t i = at + 1; i < items_.size(); ++i) {
        if (items_[i].section != std::string::npos && items_[i].section >= at) {
            ++items_[i].section;
        }
    }
    return true;
}

// Leaves the text alone when the new value equals the written one, so the existing notation is
// kept. this-> is needed because the parameter hides the method of the same name.
bool Document::update(const Path& table, std::string_view key, std::string_view value) {
    if (auto written = this->value(table, key); written.has_value() && same_value(*written, value)) {
        return true;
    }
    return assign(table, key, value);
}

// Removes the key and everything beneath it: headers, their entries and dotted keys. The decor
// above a removed item goes with it. Gives false and changes nothing when there is no match.
bool Document::remove(const Path& table, std::string_view key) {
    Path full = joined(table, key);
    std::vector<bool> drop(items_.size(), false);
    bool any = false;
    for (size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (item.kind != Item::Kind::KeyValue) {
            drop[i] = starts_with(item.keys, full);
        } else if (item.section != std::string::npos && drop[item.section]) {
            drop[i] = true;
        } else if (auto whole = entry_path(item)) {
            drop[i] = starts_with(*whole, full);
        }
        any = any || drop[i];
    }
    if (!any) {
        return false;
    }
    std::vector<Item> kept;
    // Maps old indexes to new ones, so that sections can be corrected once all kept items have
    // their place.
    std::vector<size_t> moved(items_.size(), std::string::npos);
    for (size_t i = 0; i < items_.size(); ++i) {
        if (!drop[i]) {
            moved[i] = kept.size();
            kept.push_back(std::move(items_[i]));
        }
    }
    for (auto& item : kept) {
        if (item.section != std::string::npos) {
            // The header of a kept entry is itself kept, as the loop above drops entries together
            // with their header, so this is a real index and not npos.
            item.section = moved[item.section];
        }
    }
    items_ = std::move(kept);
    // An entry left at the end of the text without its line end gets one when another
    // item follows; the last item keeps the text's own ending.
    for (size_t i = 0; i + 1 < items_.size(); ++i) {
        if (!items_[i].text.str().ends_with('\n')) {
            items_[i].text.own() += newline_;
        }
    }
    return true;
}

}  // namespace hc::wizard::toml_preserving
