/*
 * Tests the wizard's terminal input from raw bytes up to whole questions: bytes decoded into
 * events, text measured and escaped for display, and prompts that have no user to ask. The
 * decoding tests share one helper that keeps a single decoder across several chunks, so a case can
 * put a read boundary anywhere in a sequence. The non-interactive tests rely on a wizard mode set
 * outside the prompts, which their fixture switches on before a test and back after it. The last
 * test runs a driver program instead, because it has to control the standard input of the process
 * that asks.
 */
#include <gtest/gtest.h>

#include "keelway/setup_wizard/prompt.h"
#include "keelway/setup_wizard/terminal_events.h"
#include "keelway/setup_wizard/wizard.h"
#include "test_support.h"

namespace hc::wizard {
namespace {

using std::string_literals::operator""s;

// The initialiser is positional: key, text, ctrl, alt. The modified arrow in the table below is
// expected as this plain form too, so its modifier is dropped.
KeyEvent k(Key key) {
    return KeyEvent{key, {}, false, false};
}
KeyEvent ch(std::string text, bool ctrl = false, bool alt = false) {
    return KeyEvent{Key::Char, std::move(text), ctrl, alt};
}

// One decoder lives through the whole call, so bytes left incomplete by one chunk are completed by
// the next.
std::vector<TerminalEvent> decode(const std::vector<std::string>& chunks, bool timeout_at_end) {
    EventDecoder d;
    std::vector<TerminalEvent> out;
    for (const auto& c : chunks) {
        d.feed(c);
        // Drained after each feed, as a reader of the terminal would do. An empty result means
        // that the remaining bytes are no complete event yet.
        while (auto e = d.next()) {
            out.push_back(*e);
        }
    }
    // Stands for silence after the last chunk. It turns a pending Esc byte into the Esc key, but
    // leaves an open paste open.
    if (timeout_at_end) {
        d.timeout();
        while (auto e = d.next()) {
            out.push_back(*e);
        }
    }
    return out;
}

// In the paste that is split anywhere, the opening marker is complete only in the second chunk.
// The Esc byte that ends "llo\x1b" may begin the closing marker, so it must not reach the text;
// "[20" and "1~" then finish the marker and a single "hello" comes out. A broken UTF-8 sequence
// costs one Other per byte, and the letter after it survives.
TEST(TerminalEvents, Decoding) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        bool timeout;
        std::vector<TerminalEvent> events;
    } cases[] = {
        {"letters and UTF-8", {"a\xc3\xa9\xe3\x80\x80"}, false, {ch("a"), ch("\xc3\xa9"), ch("\xe3\x80\x80")}},
        {"UTF-8 split across reads", {"\xe3\x80", "\x80"}, false, {ch("\xe3\x80\x80")}},
        {"Enter, Tab, Backspace",
         {"\r\n\t\x7f\x08"},
         false,
         {k(Key::Enter), k(Key::Enter), k(Key::Tab), k(Key::Backspace), k(Key::Backspace)}},
        {"Ctrl-C is byte 3", {"\x03"}, false, {ch("c", true)}},
        {"CSI arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, false, {k(Key::Up), k(Key::Down), k(Key::Right), k(Key::Left)}},
        {"SS3 arrows", {"\x1bOA\x1bOB"}, false, {k(Key::Up), k(Key::Down)}},
        {"modified arrow", {"\x1b[1;5B"}, false, {k(Key::Down)}},
        {"arrow split across reads", {"\x1b", "[", "B"}, false, {k(Key::Down)}},
        {"lone Esc waits for the time-out", {"\x1b"}, false, {}},
        {"lone Esc after the time-out", {"\x1b"}, true, {k(Key::Esc)}},
        {"Esc Esc", {"\x1b\x1b"}, true, {k(Key::Esc), k(Key::Esc)}},
        {"Alt and a letter", {"\x1bq"}, false, {ch("q", false, true)}},
        {"other CSI keys", {"\x1b[3~\x1b[15~x"}, false, {k(Key::Other), k(Key::Other), ch("x")}},
        {"paste",
         {"ab\x1b[200~hello\r\nworld\x1b[201~c"},
         false,
         {ch("a"), ch("b"), PasteEvent{"hello\r\nworld"}, ch("c")}},
        {"paste split anywhere", {"\x1b[20", "0~he", "llo\x1b", "[20", "1~"}, false, {PasteEvent{"hello"}}},
        {"paste keeps escape bytes", {"\x1b[200~a\x1b[Ab\x1b[201~"}, false, {PasteEvent{"a\x1b[Ab"}}},
        {"an unfinished paste stays open", {"\x1b[200~abc"}, true, {}},
        {"empty paste", {"\x1b[200~\x1b[201~"}, false, {PasteEvent{""}}},
        {"invalid byte", {"\xff"}, false, {k(Key::Other)}},
        {"truncated UTF-8 then ASCII", {"\xe3\x80z"}, false, {k(Key::Other), k(Key::Other), ch("z")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode(c.chunks, c.timeout), c.events);
    }
    // Alt held as well makes no difference; without Ctrl it is just the letter.
    EXPECT_TRUE(is_ctrl_c(ch("c", true)));
    EXPECT_TRUE(is_ctrl_c(ch("c", true, true)));
    EXPECT_FALSE(is_ctrl_c(ch("c")));
}

// Cuts every sequence at every possible place, including the closing paste marker after 3000 bytes
// of text.
TEST(TerminalEvents, ByteAtATime) {
    std::string stream = "x\x1b[B\x1b[200~" + std::string(3000, 'p') + "\x1b[201~\r";
    std::vector<std::string> chunks;
    for (char c : stream) {
        chunks.emplace_back(1, c);
    }
    auto events = decode(chunks, false);
    // The four are x, Down, the paste and Enter. It has to be an ASSERT, because the lines below
    // index into the vector.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::get<PasteEvent>(events[2]).text, std::string(3000, 'p'));
    EXPECT_EQ(events[3], TerminalEvent(k(Key::Enter)));
}

// The columns the prompts count to redraw lines that wrap.
TEST(TerminalEvents, DisplayWidth) {
    // Widths are columns, not bytes: the coloured case is 4 for "bold", 1 for the space and 1 for
    // the arrow. The U+3000 literal is split before "b", since b is a hex digit and would
    // otherwise be read as part of the \x80 escape.
    struct Case {
        std::string text;
        size_t width;
    } cases[] = {
        {"", 0},
        {"VPN mode.", 9},
        {"\x1b[1mbold\x1b[0m \x1b[38;5;8m›\x1b[0m", 6},  // the theme's colours take no column
        {"\xe2\x9c\x94 \xe2\x9d\xaf \xc2\xb7", 5},       // ✔ ❯ ·
        {"a\xe3\x80\x80"
         "b",
         4},                              // U+3000 is wide
        {"\xe4\xb8\xad\xe6\x96\x87", 4},  // CJK
        {"e\xcc\x81", 1},                 // e and a combining acute accent
        {"\xf0\x9f\x98\x80", 2},          // an emoji
        {"\xff\xfe", 2},                  // bytes that are no UTF-8
        {"a\tb", 2},                      // control bytes: none (the prompts escape them)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_width(c.text), c.width) << c.text;
    }
}

TEST(Prompts, TerminalSafe) {
    EXPECT_EQ(terminal_safe("plain \xc3\xa9"), "plain \xc3\xa9");
    // The s suffix keeps the bytes after \x00, where a plain C string would end. Only the Esc byte
    // of "\x1b[2J" is escaped; the printable rest stays as it is.
    EXPECT_EQ(terminal_safe("a\x1b[2J\x00\x7f\nb"s), "a\\x1b[2J\\x00\\x7f\\x0ab");
    // The flag lets line breaks through and nothing more: the tab is still written as \x09.
    EXPECT_EQ(terminal_safe("line one\nline\ttwo", true), "line one\nline\\x09two");
}

class NonInteractivePrompts : public ::testing::Test {
protected:
    void SetUp() override { set_wizard_mode(WizardMode::NonInteractive); }
    // Puts the mode back even after a failed assertion, so that later tests in the same process
    // start out interactive.
    void TearDown() override { set_wizard_mode(WizardMode::Interactive); }
};

// Gives a fixed text when nothing is thrown, so a missing failure shows up as a readable mismatch.
// Exceptions of other types pass through to the test framework.
template <typename F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const WizardFailure& e) {
        return e.message();
    }
    return "(no failure)";
}

// A question with a default returns it silently, and one without a default throws.
// ask_confirm_interactive_only throws although it is given a value, and ask_overwrite agrees
// whether or not the file exists.
TEST_F(NonInteractivePrompts, DefaultsWithoutOutput) {
    testsupport::TempDir dir("kw-wizard-prompts");
    testsupport::write_file(dir / "file", "x");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ask_select("Q", {"a", "b", "c"}, 2), 2u);
    EXPECT_EQ(ask_select(std::string("Q"), {"a", "b", "c"}, 1), 1u);
    EXPECT_EQ(ask_text("Q", " keep as is "s), " keep as is ");
    EXPECT_EQ(ask_text("Q", ""s), "");
    EXPECT_TRUE(ask_confirm("Q", true));
    EXPECT_FALSE(ask_confirm("Q", false));
    EXPECT_TRUE(ask_overwrite((dir / "file").string(), "Overwrite?"));
    EXPECT_TRUE(ask_overwrite((dir / "missing").string(), "Overwrite?"));
    const std::string expected = "Expecting a user input in non-interactive mode";
    EXPECT_EQ(failure_of([] { ask_select("Q", {"a"}); }), expected);
    EXPECT_EQ(failure_of([] { ask_text("Q"); }), expected);
    EXPECT_EQ(failure_of([] { ask_password("Q"); }), expected);
    EXPECT_EQ(failure_of([] { ask_password("Q", true); }), expected);
    EXPECT_EQ(failure_of([] { ask_confirm_interactive_only("Q", true); }), expected);
    std::fflush(stdout);
    std::fflush(stderr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Interactive questions need a terminal on standard input; without one they fail
// instead of hanging or guessing.
TEST(InteractivePrompts, WithoutATerminal) {
    // An answer is waiting on the input, so a prompt that simply read a line would succeed and be
    // caught here.
    auto r = testsupport::run({testsupport::built_program("keelway_wizard_test_driver").string(), "text", "Q"},
                              {.input = "answer\n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Interaction failure: ")) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace hc::wizard
