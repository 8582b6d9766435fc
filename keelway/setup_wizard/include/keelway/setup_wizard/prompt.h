// Every question the setup wizard asks. In interactive mode a prompt is drawn on
// standard error and read from the terminal on standard input in raw mode, redrawn in
// place also when its lines wrap and when the window changes size; in non-interactive
// mode it answers its default without any output, or stops the wizard when it has none.
// An interruption (Ctrl-C, or Esc or q in a selection) restores the terminal and ends the
// process with status 130; SIGTERM and SIGHUP restore it too (128 + the signal).
#pragma once

#include <csignal>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hc::wizard {

// The wizard ends unsuccessfully with this message on standard error, written whole
// (by its length: a NUL in it does not cut it short).
class WizardFailure : public std::runtime_error {
public:
    explicit WizardFailure(const std::string& message) : std::runtime_error(message), message_(message) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Outside text (a link's values, a certificate's names, a file's name or lines) as the
// terminal may be shown it: control bytes (C0 and DEL) written as \xNN, so that it can
// neither move the cursor nor fake a line. `keep_line_feeds` leaves line feeds of a
// text that is made of lines.
std::string terminal_safe(std::string_view text, bool keep_line_feeds = false);

inline constexpr int INTERRUPTED_STATUS = 130;
inline constexpr std::string_view NON_INTERACTIVE_MESSAGE = "Expecting a user input in non-interactive mode";

size_t ask_select(std::string_view question, const std::vector<std::string>& entries,
                  std::optional<size_t> default_index = std::nullopt);
size_t ask_select(std::string&& question, const std::vector<std::string>& entries,
                  std::optional<size_t> default_index = std::nullopt);
inline size_t ask_select(const char* question, const std::vector<std::string>& entries,
                         std::optional<size_t> default_index = std::nullopt) {
    return ask_select(std::string_view(question), entries, default_index);
}

// An empty default is a default too: an empty answer is then taken.
std::string ask_text(std::string_view question, const std::optional<std::string>& default_text = std::nullopt);

// Hidden input; nothing typed is shown. `allow_empty` accepts an empty answer, otherwise
// the question is asked again.
std::string ask_password(std::string_view question, bool allow_empty = false);

bool ask_confirm(std::string_view question, bool default_answer);

// The confirmation that must not take its default silently: in non-interactive mode it
// stops the wizard.
bool ask_confirm_interactive_only(std::string_view question, bool default_answer);

// Yes without a question unless the path is an existing regular file (links followed).
bool ask_overwrite(const std::string& path, std::string_view question);

// The long-text reader for pasted deep links, on standard output.
std::string ask_pasted_text(std::string_view question);

// Leaves raw mode, shows the cursor again and switches bracketed paste off, each where
// a prompt changed it.
void restore_terminal();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (to be called before any other
// thread starts) and waits for them on a thread of its own, which restores the terminal
// and ends the process with 128 + the signal (130 for SIGINT).
void install_interrupt_handler();

// Restores the terminal, flushes both streams and ends the process with 128 + `signal`
// (130, an interruption, by default) without running static destructors, which other
// threads may still use.
[[noreturn]] void end_interrupted(int signal = SIGINT);

// While one lives, SIGINT, SIGTERM and SIGHUP wait: the interrupt handler until it is
// gone, a signal without handler (in non-interactive mode) as blocked and pending. The
// settings file is replaced under it, so that an interruption finds it whole and no
// temporary file holding its secrets is left behind.
class InterruptionsHeld {
public:
    InterruptionsHeld();
    ~InterruptionsHeld();
    InterruptionsHeld(const InterruptionsHeld&) = delete;
    InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    sigset_t previous_{};
};

}  // namespace hc::wizard
