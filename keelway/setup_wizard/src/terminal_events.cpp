#include "keelway/setup_wizard/terminal_events.h"

namespace hc::wizard {
namespace {

constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";
// Longer escape sequences than this are not keys of ours; they are dropped as Other.
constexpr size_t MAX_SEQUENCE = 32;

KeyEvent key(Key k) {
    return KeyEvent{k, {}, false, false};
}

size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

KeyEvent control_byte(unsigned char b) {
    switch (b) {
        case 0x0D:
        case 0x0A:
            return key(Key::Enter);
        case 0x09:
            return key(Key::Tab);
        case 0x08:
        case 0x7F:
            return key(Key::Backspace);
        default:
            break;
    }
    if (b >= 0x01 && b <= 0x1A) {
        return KeyEvent{Key::Char, std::string(1, char('a' + b - 1)), true, false};
    }
    return key(Key::Other);
}

KeyEvent arrow(char final) {
    switch (final) {
        case 'A':
            return key(Key::Up);
        case 'B':
            return key(Key::Down);
        case 'C':
            return key(Key::Right);
        case 'D':
            return key(Key::Left);
        default:
            return key(Key::Other);
    }
}

}  // namespace

bool is_ctrl_c(const TerminalEvent& event) {
    const auto* k = std::get_if<KeyEvent>(&event);
    return k != nullptr && k->key == Key::Char && k->ctrl && (k->text == "c" || k->text == "C");
}

void EventDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    while (!pending_.empty()) {
        if (in_paste_) {
            size_t end = pending_.find(PASTE_END);
            if (end == std::string::npos) {
                // Keep a tail that may be the start of the end marker.
                size_t keep = 0;
                for (size_t n = std::min(pending_.size(), PASTE_END.size() - 1); n > 0; --n) {
                    if (PASTE_END.starts_with(std::string_view(pending_).substr(pending_.size() - n))) {
                        keep = n;
                        break;
                    }
                }
                paste_.append(pending_, 0, pending_.size() - keep);
                pending_.erase(0, pending_.size() - keep);
                return;
            }
            paste_.append(pending_, 0, end);
            pending_.erase(0, end + PASTE_END.size());
            in_paste_ = false;
            ready_.emplace_back(PasteEvent{std::move(paste_)});
            paste_.clear();
            continue;
        }
        auto b = static_cast<unsigned char>(pending_[0]);
        if (b == 0x1B) {
            auto event = decode_escape(false);
            if (!event.has_value()) {
                if (in_paste_) {
                    continue;
                }
                return;  // waits for more bytes
            }
            ready_.push_back(std::move(*event));
            continue;
        }
        if (b < 0x20 || b == 0x7F) {
            pending_.erase(0, 1);
            ready_.emplace_back(control_byte(b));
            continue;
        }
        size_t n = utf8_length(b);
        if (n == 0) {
            pending_.erase(0, 1);
            ready_.emplace_back(key(Key::Other));
            continue;
        }
        if (pending_.size() < n) {
            bool continuation = true;
            for (size_t i = 1; i < pending_.size(); ++i) {
                continuation = continuation && (static_cast<unsigned char>(pending_[i]) & 0xC0) == 0x80;
            }
            if (continuation) {
                return;
            }
            pending_.erase(0, 1);
            ready_.emplace_back(key(Key::Other));
            continue;
        }
        bool valid = true;
        for (size_t i = 1; i < n; ++i) {
            valid = valid && (static_cast<unsigned char>(pending_[i]) & 0xC0) == 0x80;
        }
        if (!valid) {
            pending_.erase(0, 1);
            ready_.emplace_back(key(Key::Other));
            continue;
        }
        ready_.emplace_back(KeyEvent{Key::Char, pending_.substr(0, n), false, false});
        pending_.erase(0, n);
    }
}

// pending_ starts with ESC. Gives nothing while the sequence may go on (unless final);
// a paste start switches to paste mode and gives nothing either.
std::optional<TerminalEvent> EventDecoder::decode_escape(bool final) {
    if (pending_.size() == 1) {
        if (!final) {
            return std::nullopt;
        }
        pending_.clear();
        return key(Key::Esc);
    }
    char second = pending_[1];
    if (second == '[') {
        // CSI: parameter bytes 0x30-0x3F, intermediates 0x20-0x2F, a final byte 0x40-0x7E.
        size_t i = 2;
        while (i < pending_.size() && i < MAX_SEQUENCE) {
            auto c = static_cast<unsigned char>(pending_[i]);
            if (c >= 0x40 && c <= 0x7E) {
                break;
            }
            if (c < 0x20 || c > 0x3F) {
                // Not a sequence after all: Esc, and the rest is read on its own.
                pending_.erase(0, 1);
                return key(Key::Esc);
            }
            ++i;
        }
        if (i >= MAX_SEQUENCE) {
            pending_.erase(0, i);
            return key(Key::Other);
        }
        if (i >= pending_.size()) {
            if (!final) {
                return std::nullopt;
            }
            pending_.erase(0, 1);
            return key(Key::Esc);
        }
        std::string_view sequence = std::string_view(pending_).substr(0, i + 1);
        if (sequence == PASTE_START) {
            pending_.erase(0, i + 1);
            in_paste_ = true;
            paste_.clear();
            return std::nullopt;
        }
        char f = pending_[i];
        KeyEvent event = (f >= 'A' && f <= 'D') ? arrow(f) : key(Key::Other);
        pending_.erase(0, i + 1);
        return event;
    }
    if (second == 'O') {
        if (pending_.size() < 3) {
            if (!final) {
                return std::nullopt;
            }
            pending_.erase(0, 1);
            return key(Key::Esc);
        }
        char f = pending_[2];
        pending_.erase(0, 3);
        if (f == 'M') {
            return key(Key::Enter);
        }
        return arrow(f);
    }
    if (second == 0x1B) {
        pending_.erase(0, 1);
        return key(Key::Esc);
    }
    // Alt and a key: the key with the Alt modifier.
    auto c = static_cast<unsigned char>(second);
    if (c < 0x20 || c == 0x7F) {
        KeyEvent event = control_byte(c);
        event.alt = true;
        pending_.erase(0, 2);
        return event;
    }
    size_t n = utf8_length(c);
    if (n == 0) {
        pending_.erase(0, 1);
        return key(Key::Esc);
    }
    if (pending_.size() < n + 1) {
        if (!final) {
            return std::nullopt;
        }
        pending_.erase(0, 1);
        return key(Key::Esc);
    }
    for (size_t i = 2; i <= n; ++i) {
        if ((static_cast<unsigned char>(pending_[i]) & 0xC0) != 0x80) {
            pending_.erase(0, 1);
            return key(Key::Esc);
        }
    }
    KeyEvent event{Key::Char, pending_.substr(1, n), false, true};
    pending_.erase(0, n + 1);
    return event;
}

void EventDecoder::timeout() {
    while (!in_paste_ && !pending_.empty()) {
        if (pending_[0] == 0x1B) {
            if (auto e = decode_escape(true)) {
                ready_.push_back(std::move(*e));
            }
        } else {
            // An unfinished UTF-8 character.
            pending_.erase(0, 1);
            ready_.emplace_back(key(Key::Other));
        }
        if (!pending_.empty()) {
            std::string rest;
            rest.swap(pending_);
            feed(rest);
        }
    }
}

std::optional<TerminalEvent> EventDecoder::next() {
    if (ready_.empty()) {
        return std::nullopt;
    }
    TerminalEvent e = std::move(ready_.front());
    ready_.pop_front();
    return e;
}

}  // namespace hc::wizard
