// A TOML document that keeps its text: comments, blank lines, key order and the bytes of
// everything not changed print back exactly as read. The text is first checked with
// toml++ (only valid TOML is taken, and its errors give the parser's description), then
// cut into items: table headers, array-of-tables headers and key/value entries (dotted
// keys, inline tables and multi-line values included), each with the blank and comment
// lines before it as its decor. No value tree is built. A leading byte-order mark is
// kept in front of everything.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hc::wizard::toml_preserving {

// A table by its keys from the root: {} is the root, {"listener", "tun"} is [listener.tun].
using Path = std::vector<std::string>;

enum class ItemKind {
    None,
    Value,          // a key/value entry whose value is not an inline table
    InlineTable,    // key = { ... }
    StandardTable,  // written with a header, or implied by the header of a sub-table
    DottedTable,    // implied by dotted keys (a.b = 1)
    ArrayOfTables,  // [[key]]
};

class Document {
public:
    // The document of a valid TOML text, or the parser's description of the error.
    static std::variant<Document, std::string> parse(std::string_view text);

    // The text: untouched parts byte for byte.
    std::string print() const;

    ItemKind kind(const Path& table, std::string_view key) const;
    bool contains(const Path& table, std::string_view key) const { return kind(table, key) != ItemKind::None; }

    // Sets the value of a key of the root or of a table written with a header; the value
    // is TOML text (a string, array, number, boolean, inline table). An existing entry
    // keeps its place, the comment lines above it and a comment at the end of its line:
    // only the value's bytes change. A missing key is added after the last entry of its
    // table, without a comment. False when the table has no header or the key names a
    // table.
    bool assign(const Path& table, std::string_view key, std::string_view value);

    // As assign, but an entry whose value already reads as `value` (the same type and
    // contents) keeps its text: its layout, comments inside a multi-line array, its quotes.
    bool update(const Path& table, std::string_view key, std::string_view value);

    // Removes an entry, or a table with its sub-tables, their entries and the comment lines
    // above each of them. False when there is nothing under that key.
    bool remove(const Path& table, std::string_view key);

    // The value text of an entry, when there is one.
    std::optional<std::string> value(const Path& table, std::string_view key) const;

    // Bytes of the parsed text, or an owned copy once they change.
    struct Piece {
        std::string_view view;
        std::optional<std::string> owned;
        std::string_view str() const { return owned ? std::string_view(*owned) : view; }
        std::string& own() {
            if (!owned) {
                owned = std::string(view);
            }
            return *owned;
        }
    };

    struct Item {
        enum class Kind { KeyValue, Table, ArrayTable };
        Kind kind = Kind::KeyValue;
        Piece decor;                    // blank and comment lines before the item
        Piece text;                     // the item's own bytes through its line end
        std::vector<std::string> keys;  // the dotted key, or the header's path
        size_t value_begin = 0;         // KeyValue: the value's bytes within `text`
        size_t value_end = 0;
        // KeyValue: the index of the header whose section holds it; npos for the root.
        size_t section = std::string::npos;
    };

private:
    Document() = default;
    // The full path of an entry: its section's path, then its own keys; nullopt inside an array of tables.
    std::optional<Path> entry_path(const Item& item) const;
    std::optional<size_t> find_entry(const Path& table, std::string_view key) const;

    std::shared_ptr<const std::string> source_;  // the parsed text, which the pieces view
    std::vector<Item> items_;
    std::string trailer_;           // decor after the last item
    bool byte_order_mark_ = false;  // the text began with one, printed before everything
    std::string newline_ = "\n";
};

// `text` as a TOML key: bare when it can be, else a basic string.
std::string key_text(std::string_view text);

}  // namespace hc::wizard::toml_preserving
