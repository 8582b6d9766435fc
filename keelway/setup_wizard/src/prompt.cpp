#include "keelway/setup_wizard/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/color.h>
#include <fmt/format.h>

#include "keelway/setup_wizard/terminal_events.h"
#include "keelway/setup_wizard/wizard.h"

namespace hc::wizard {
namespace {

// How long the rest of an escape sequence may take before a lone Esc is taken as such.
constexpr int ESCAPE_WAIT_MS = 50;
// The part of a paste echoed back.
constexpr size_t PASTE_ECHO_LIMIT = 1024;

constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
constexpr std::string_view PASTE_ON = "\x1b[?2004h";
constexpr std::string_view PASTE_OFF = "\x1b[?2004l";

// What the prompts changed of the terminal, so that every way out gives it back: raw
// mode of standard input, the cursor hidden on standard error (where the prompts are
// drawn) and bracketed paste switched on standard output (where the pasted-text reader
// writes). The reverse goes to the stream that was changed, and only when it was:
// nothing of it lands in a redirected stream.
struct TerminalState {
    std::mutex mutex;
    bool raw = false;
    termios original{};
    bool cursor_hidden = false;
    bool paste_on = false;
};

TerminalState& terminal_state() {
    static TerminalState state;
    return state;
}

// Taken by the interrupt handler before it ends the process, and held while the settings
// file is being replaced, so that an interruption waits for the file to be in place.
std::mutex& interruption_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The signal the handler took, 0 before; whoever of the two threads gets past the file
// first ends the process with it.
std::atomic<int> taken_signal{0};

// Whether the handler's thread waits for the ending signals (they are then blocked in every thread).
std::atomic<bool> handler_waits{false};

// The signals that end a run with the terminal given back: Ctrl-C, and the requests to
// terminate or hang up that would otherwise end it with the terminal raw.
sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

std::string errno_text(int error) {
    return std::strerror(error);
}

// Raw mode on standard input; the state before is restored on every way out.
void enter_raw_mode() {
    TerminalState& t = terminal_state();
    std::lock_guard lock(t.mutex);
    if (t.raw) {
        return;
    }
    termios original{};
    if (tcgetattr(STDIN_FILENO, &original) != 0) {
        throw std::system_error(errno, std::generic_category());
    }
    termios raw = original;
    cfmakeraw(&raw);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
        throw std::system_error(errno, std::generic_category());
    }
    t.original = original;
    t.raw = true;
}

void leave_raw_mode() {
    TerminalState& t = terminal_state();
    std::lock_guard lock(t.mutex);
    if (!t.raw) {
        return;
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &t.original);
    t.raw = false;
}

void write_stream(FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Switches a terminal mode by its sequence on `stream` and notes it in `flag`.
void switch_mode(FILE* stream, std::string_view sequence, bool& flag, bool on) {
    TerminalState& t = terminal_state();
    std::lock_guard lock(t.mutex);
    write_stream(stream, sequence);
    flag = on;
}

void hide_cursor() {
    switch_mode(stderr, HIDE_CURSOR, terminal_state().cursor_hidden, true);
}

void show_cursor() {
    switch_mode(stderr, SHOW_CURSOR, terminal_state().cursor_hidden, false);
}

void bracketed_paste(bool on) {
    switch_mode(stdout, on ? PASTE_ON : PASTE_OFF, terminal_state().paste_on, on);
}

// The terminal's width in columns, 0 when it is not known (the prompts' stream is no
// terminal).
size_t terminal_columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) {
        return size.ws_col;
    }
    return 0;
}

// SIGWINCH wakes the prompt's read through a pipe: its handler writes one byte, which
// may happen on any thread.
int resize_pipe[2] = {-1, -1};

void on_resize(int) {
    int saved = errno;
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(resize_pipe[1], &byte, 1);
    errno = saved;
}

// The read end of the pipe, -1 when the handler could not be set up (resizes are then
// drawn with the next key).
int resize_events() {
    static const int fd = [] {
        if (pipe2(resize_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            return -1;
        }
        struct sigaction action {};
        action.sa_handler = on_resize;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGWINCH, &action, nullptr) != 0) {
            return -1;
        }
        return resize_pipe[0];
    }();
    return fd;
}

struct Theme {
    bool color = false;
    fmt::text_style question;
    fmt::text_style answered;
    fmt::text_style error;
    fmt::text_style highlight;
    fmt::text_style hint;

    std::string paint(const fmt::text_style& style, std::string_view text) const {
        return color ? fmt::format(style, "{}", text) : std::string(text);
    }
};

// Created once; concurrent first uses wait for the finished object.
const Theme& theme() {
    static const Theme t = [] {
        Theme theme;
        theme.color = isatty(STDERR_FILENO) == 1;
        theme.question = fmt::emphasis::bold;
        theme.answered = fmt::fg(fmt::terminal_color::green);
        theme.error = fmt::fg(fmt::terminal_color::red);
        theme.highlight = fmt::fg(fmt::terminal_color::cyan) | fmt::emphasis::bold;
        theme.hint = fmt::fg(fmt::terminal_color::bright_black);
        return theme;
    }();
    return t;
}

// Key events from standard input in raw mode, for one prompt.
class RawInput {
public:
    RawInput() { enter_raw_mode(); }
    ~RawInput() { leave_raw_mode(); }
    RawInput(const RawInput&) = delete;
    RawInput& operator=(const RawInput&) = delete;

    // The next key or paste; Key::Resize when the window changed size.
    TerminalEvent read() {
        for (;;) {
            if (auto e = decoder_.next()) {
                return std::move(*e);
            }
            pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {resize_events(), POLLIN, 0}};
            int r = poll(p, p[1].fd >= 0 ? 2 : 1, decoder_.waiting() ? ESCAPE_WAIT_MS : -1);
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category());
            }
            if (r == 0) {
                decoder_.timeout();
                continue;
            }
            if ((p[1].revents & POLLIN) != 0) {
                char drained[64];
                while (::read(p[1].fd, drained, sizeof(drained)) > 0) {
                }
                return KeyEvent{Key::Resize, {}, false, false};
            }
            if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category());
            }
            if (n == 0) {
                throw std::runtime_error("the terminal's input has ended");
            }
            decoder_.feed(std::string_view(buffer, size_t(n)));
        }
    }

private:
    EventDecoder decoder_;
};

// A prompt's lines on standard error, redrawn in place; the cursor stays at the end of
// the last line. A line wider than the window wraps onto further rows, so the way back
// to the first row counts rows: each line's display width over the window's width as it
// is now (terminals rewrap their lines when the window changes).
class Block {
public:
    void draw(std::string_view text) {
        std::string out;
        if (size_t up = rows_above_cursor(terminal_columns()); up > 0) {
            out += fmt::format("\x1b[{}A", up);
        }
        out += "\r\x1b[J";
        widths_.clear();
        size_t start = 0;
        for (;;) {
            size_t end = text.find('\n', start);
            std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
            widths_.push_back(display_width(line));
            out += line;
            if (end == std::string_view::npos) {
                break;
            }
            out += "\r\n";
            start = end + 1;
        }
        write_stream(stderr, out);
    }
    // Draws the final form and moves below it.
    void finish(std::string_view text) {
        draw(text);
        write_stream(stderr, "\r\n");
        widths_.clear();
    }

private:
    // A line of `width` takes ceil(width / columns) rows, at least one; the cursor after a
    // line that fills its last row exactly stays on that row.
    size_t rows_above_cursor(size_t columns) const {
        size_t rows = 0;
        for (size_t width : widths_) {
            rows += columns == 0 || width == 0 ? 1 : (width + columns - 1) / columns;
        }
        return rows > 0 ? rows - 1 : 0;
    }

    std::vector<size_t> widths_;  // of the lines drawn last
};

[[noreturn]] void interaction_failure(std::string_view description) {
    throw WizardFailure(fmt::format("Interaction failure: {}", description));
}

[[noreturn]] void non_interactive() {
    throw WizardFailure(std::string(NON_INTERACTIVE_MESSAGE));
}

std::string question_line(const Theme& th, std::string_view question) {
    return th.paint(th.hint, "?") + " " + th.paint(th.question, question);
}

std::string answered_line(const Theme& th, std::string_view question, std::string_view answer) {
    std::string out = th.paint(th.answered, "✔") + " " + th.paint(th.question, question);
    if (!answer.empty()) {
        out += " " + th.paint(th.hint, "·") + " " + th.paint(th.answered, answer);
    }
    return out;
}

void pop_character(std::string& text) {
    while (!text.empty()) {
        auto c = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((c & 0xC0) != 0x80) {
            break;
        }
    }
}

// Runs one prompt body with raw input; an interruption restores the terminal and ends
// the process, any other error becomes an interaction failure.
template <typename F>
auto with_raw_input(F&& body) {
    try {
        RawInput input;
        return body(input);
    } catch (const std::system_error& e) {
        interaction_failure(e.code().message());
    } catch (const WizardFailure&) {
        throw;
    } catch (const std::runtime_error& e) {
        interaction_failure(e.what());
    }
}

bool plain_character(const KeyEvent& k) {
    return k.key == Key::Char && !k.ctrl && !k.alt;
}

// The next key of a question answered by keys alone: Ctrl-C ends the wizard, a paste is none.
std::optional<KeyEvent> read_key(RawInput& in) {
    TerminalEvent e = in.read();
    if (is_ctrl_c(e)) {
        end_interrupted();
    }
    if (auto* k = std::get_if<KeyEvent>(&e)) {
        return std::move(*k);
    }
    return std::nullopt;
}

std::string read_line(std::string_view question, const std::optional<std::string>& default_text, bool hidden,
                      bool allow_empty) {
    const Theme& th = theme();
    for (;;) {
        std::string input;
        Block block;
        std::string head = question_line(th, question);
        if (default_text.has_value() && !default_text->empty()) {
            head += " " + th.paint(th.hint, "(" + *default_text + ")");
        }
        head += " " + th.paint(th.hint, "›") + " ";
        bool accepted = with_raw_input([&](RawInput& in) {
            for (;;) {
                block.draw(head + (hidden ? std::string() : terminal_safe(input)));
                TerminalEvent e = in.read();
                if (is_ctrl_c(e)) {
                    end_interrupted();
                }
                if (auto* paste = std::get_if<PasteEvent>(&e)) {
                    input += paste->text;
                    continue;
                }
                const auto& k = std::get<KeyEvent>(e);
                if (plain_character(k)) {
                    input += k.text;
                } else if (k.key == Key::Tab) {
                    input += '\t';
                } else if (k.key == Key::Backspace) {
                    pop_character(input);
                } else if (k.key == Key::Enter) {
                    if (!input.empty() || default_text.has_value() || allow_empty) {
                        return true;
                    }
                    block.finish(head + th.paint(th.error, "  ✘ An answer is required"));
                    return false;
                }
            }
        });
        if (!accepted) {
            continue;
        }
        std::string answer = input.empty() && default_text.has_value() ? *default_text : input;
        block.finish(answered_line(th, question, hidden ? std::string() : terminal_safe(answer)));
        return answer;
    }
}

}  // namespace

size_t ask_select(std::string_view question, const std::vector<std::string>& entries,
                  std::optional<size_t> default_index) {
    if (!is_interactive_mode()) {
        if (!default_index.has_value()) {
            non_interactive();
        }
        return *default_index;
    }
    if (entries.empty()) {
        interaction_failure("a selection needs at least one entry");
    }
    const std::vector<std::string> items = entries;
    const Theme& th = theme();
    size_t selected = default_index.value_or(0) < items.size() ? default_index.value_or(0) : 0;
    Block block;
    hide_cursor();
    size_t chosen = with_raw_input([&](RawInput& in) -> size_t {
        for (;;) {
            std::string text = question_line(th, question) + " " + th.paint(th.hint, "›");
            for (size_t i = 0; i < items.size(); ++i) {
                text += '\n';
                text += i == selected ? th.paint(th.highlight, "❯ " + items[i]) : "  " + items[i];
            }
            block.draw(text);
            std::optional<KeyEvent> k = read_key(in);
            if (!k.has_value()) {
                continue;
            }
            if (k->key == Key::Esc || (plain_character(*k) && k->text == "q")) {
                end_interrupted();
            }
            if (k->key == Key::Up || (plain_character(*k) && k->text == "k")) {
                selected = (selected + items.size() - 1) % items.size();
            } else if (k->key == Key::Down || k->key == Key::Tab || (plain_character(*k) && k->text == "j")) {
                selected = (selected + 1) % items.size();
            } else if (k->key == Key::Enter) {
                return selected;
            }
        }
    });
    block.finish(answered_line(th, question, items[chosen]));
    show_cursor();
    return chosen;
}

size_t ask_select(std::string&& question, const std::vector<std::string>& entries,
                  std::optional<size_t> default_index) {
    std::string owned = std::move(question);
    return ask_select(std::string_view(owned), entries, default_index);
}

std::string ask_text(std::string_view question, const std::optional<std::string>& default_text) {
    if (!is_interactive_mode()) {
        if (!default_text.has_value()) {
            non_interactive();
        }
        return *default_text;
    }
    return read_line(question, default_text, false, false);
}

std::string ask_password(std::string_view question, bool allow_empty) {
    if (!is_interactive_mode()) {
        non_interactive();
    }
    return read_line(question, std::nullopt, true, allow_empty);
}

bool ask_confirm(std::string_view question, bool default_answer) {
    if (!is_interactive_mode()) {
        return default_answer;
    }
    const Theme& th = theme();
    Block block;
    std::string head = question_line(th, question) + " " + th.paint(th.hint, default_answer ? "(Y/n)" : "(y/N)") + " " +
                       th.paint(th.hint, "›") + " ";
    bool answer = with_raw_input([&](RawInput& in) {
        for (;;) {
            block.draw(head);
            std::optional<KeyEvent> k = read_key(in);
            if (!k.has_value()) {
                continue;
            }
            if (plain_character(*k) && (k->text == "y" || k->text == "Y")) {
                return true;
            }
            if (plain_character(*k) && (k->text == "n" || k->text == "N")) {
                return false;
            }
            if (k->key == Key::Enter) {
                return default_answer;
            }
        }
    });
    block.finish(answered_line(th, question, answer ? "yes" : "no"));
    return answer;
}

bool ask_confirm_interactive_only(std::string_view question, bool default_answer) {
    if (!is_interactive_mode()) {
        non_interactive();
    }
    return ask_confirm(question, default_answer);
}

bool ask_overwrite(const std::string& path, std::string_view question) {
    if (!is_interactive_mode()) {
        return true;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return true;
    }
    return ask_confirm(question, false);
}

std::string ask_pasted_text(std::string_view question) {
    write_stream(stdout, fmt::format("? {} › ", question));
    auto paste_off = [] {
        bracketed_paste(false);
        leave_raw_mode();
        write_stream(stdout, "\n");
    };
    try {
        RawInput input;
        bracketed_paste(true);
        std::string answer;
        for (;;) {
            TerminalEvent e = input.read();
            if (is_ctrl_c(e)) {
                paste_off();
                end_interrupted();
            }
            if (auto* paste = std::get_if<PasteEvent>(&e)) {
                std::string echo = terminal_safe(std::string_view(paste->text).substr(0, PASTE_ECHO_LIMIT));
                if (paste->text.size() > PASTE_ECHO_LIMIT) {
                    echo += "...";
                }
                write_stream(stdout, echo);
                answer = std::move(paste->text);
                break;
            }
            if (std::get<KeyEvent>(e).key == Key::Enter) {
                break;
            }
        }
        paste_off();
        return answer;
    } catch (const std::system_error& e) {
        paste_off();
        throw WizardFailure(e.code().message());
    } catch (const std::runtime_error& e) {
        paste_off();
        throw WizardFailure(e.what());
    }
}

void restore_terminal() {
    leave_raw_mode();
    TerminalState& t = terminal_state();
    std::lock_guard lock(t.mutex);
    if (t.cursor_hidden) {
        write_stream(stderr, SHOW_CURSOR);
        t.cursor_hidden = false;
    }
    if (t.paste_on) {
        write_stream(stdout, PASTE_OFF);
        t.paste_on = false;
    }
    std::fflush(stdout);
}

void end_interrupted(int signal) {
    restore_terminal();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(128 + signal);
}

void install_interrupt_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        const sigset_t set = ending_signals();
        int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
        if (rc != 0) {
            write_stream(stderr, fmt::format("Warning: cannot install the Ctrl+C handler: {}\n", errno_text(rc)));
            return;
        }
        try {
            handler_waits = true;
            std::thread([set] {
                int signal = 0;
                if (sigwait(&set, &signal) == 0) {
                    // Never while the settings file is being replaced: that ends first.
                    taken_signal = signal;
                    interruption_mutex().lock();
                    end_interrupted(signal);
                }
            }).detach();
        } catch (const std::system_error& e) {
            handler_waits = false;
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            write_stream(stderr, fmt::format("Warning: cannot install the Ctrl+C handler: {}\n", e.what()));
        }
    });
}

InterruptionsHeld::InterruptionsHeld() : lock_(interruption_mutex()) {
    const sigset_t set = ending_signals();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptionsHeld::~InterruptionsHeld() {
    int signal = taken_signal.load();
    if (signal == 0 && handler_waits.load()) {
        // A signal that came while the file was written but that the handler's thread has
        // not taken yet (it may not have run since) is taken here: otherwise this thread
        // could finish the run first and the interruption would be lost.
        const sigset_t set = ending_signals();
        const timespec none{};
        if (int pending = sigtimedwait(&set, nullptr, &none); pending > 0) {
            signal = pending;
        }
    }
    lock_.unlock();
    if (signal != 0) {
        end_interrupted(signal);  // the run goes no further than the file
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

std::string terminal_safe(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 || c == 0x7F) && !(keep_line_feeds && c == '\n')) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace hc::wizard
