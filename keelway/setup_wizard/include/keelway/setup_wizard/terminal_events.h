// Key and paste events decoded from the bytes a terminal in raw mode sends: printable
// characters (UTF-8), Enter, Backspace, Tab, arrows in their CSI and SS3 forms, Esc alone
// versus the start of a sequence, control keys as bytes (raw mode clears ISIG, so Ctrl-C
// arrives as 0x03) and bracketed pastes between ESC[200~ and ESC[201~.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hc::wizard {

// Resize is no byte of the terminal's: the prompt's input gives it when the window
// changed size (SIGWINCH), so that the prompt is drawn again for the new width.
enum class Key : uint8_t { Char, Enter, Backspace, Tab, Up, Down, Left, Right, Esc, Resize, Other };

struct KeyEvent {
    Key key = Key::Other;
    std::string text;  // Char: the character's UTF-8 bytes
    bool ctrl = false;
    bool alt = false;
    bool operator==(const KeyEvent&) const = default;
};

struct PasteEvent {
    std::string text;
    bool operator==(const PasteEvent&) const = default;
};

using TerminalEvent = std::variant<KeyEvent, PasteEvent>;

class EventDecoder {
public:
    void feed(std::string_view bytes);
    // The next complete event, when there is one.
    std::optional<TerminalEvent> next();
    // True when the bytes kept could still become a longer sequence: an Esc, an
    // unfinished escape sequence or UTF-8 character, or an unfinished paste.
    bool waiting() const { return !pending_.empty() || in_paste_; }
    // No more bytes came in time: a lone Esc (or an unfinished sequence) is taken as it
    // stands. An unfinished paste is kept.
    void timeout();

private:
    std::optional<TerminalEvent> decode_escape(bool final);

    std::string pending_;
    bool in_paste_ = false;
    std::string paste_;
    std::deque<TerminalEvent> ready_;
};

// Whether the event is the key "c" with Control (any other modifiers allowed).
bool is_ctrl_c(const TerminalEvent& event);

// The columns a drawn text takes on a terminal: escape sequences (the theme's colours)
// and control bytes none, each code point its width (combining marks none, East Asian
// wide and fullwidth characters and emoji two, every other one, as every byte that is no
// UTF-8, one).
size_t display_width(std::string_view text);

}  // namespace hc::wizard
