/*
 * Checks errors that carry a code, a message, the place they were made and an optional cause, and
 * the Result type that holds either a value or such an error. Two enums with their own code_text
 * overloads stand for two layers, so an error of one code type can name a cause of another. Some
 * expected texts contain the name of the helper low, so renaming it breaks them.
 */
#include "keelway/common/error.h"

#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace hc {
namespace {

enum LowError { LE_NONE, LE_IO };
std::string_view code_text(LowError code) {
    switch (code) {
        case LE_NONE:
            return "";
        case LE_IO:
            return "I/O failed";
    }
    // Reached only for a value outside the enumerators; without a default label the compiler can
    // warn when a new enumerator has no text.
    return {};
}

enum HighError { HE_CONNECT, HE_SETUP };
std::string_view code_text(HighError code) {
    switch (code) {
        case HE_CONNECT:
            return "Connect failed";
        case HE_SETUP:
            return "Setup failed";
    }
    return {};
}

// Every error built here reports this function and the line of its make_error call as its origin,
// whoever called it.
Error<LowError> low(LowError code, std::string message) {
    return make_error(code, std::move(message));
}

Error<HighError> high_with_cause(Error<LowError> cause) {
    return make_error(HE_CONNECT, "to 1.2.3.4:443", cause);
}

Result<int, HighError> parse_number(bool ok) {
    if (ok) {
        return 42;
    }
    return make_error(HE_SETUP);
}

TEST(Error, LocationAndLine) {
    // The make_error call has to stay on the very next line, or the expected number is off.
    int line = __LINE__ + 1;
    auto err = make_error(HE_SETUP, "x");
    EXPECT_EQ(err->line(), line);
    EXPECT_NE(err->location().find("TestBody"), std::string_view::npos) << err->location();
    EXPECT_EQ(err->code(), HE_SETUP);
    EXPECT_EQ(err->message(), "x");
    EXPECT_EQ(err->cause(), nullptr);

    auto a = low(LE_IO, "a");
    auto b = low(LE_IO, "b");
    // {anonymous} is how GCC spells an unnamed namespace; return type and parameters are not part
    // of the location.
    EXPECT_EQ(a->location(), "hc::{anonymous}::low");
    EXPECT_EQ(a->location().data(), b->location().data());  // same site, same view
}

TEST(Error, Texts) {
    struct Case {
        Error<LowError> err;
        std::string full_suffix, short_text;
    };
    // Code text and message are joined by ": ". With an empty code text the separator stays in
    // front of the message, even in the short form, and with an empty message it is dropped.
    const Case cases[] = {
        {low(LE_NONE, ""), "", ""},
        {low(LE_NONE, "only message"), ": only message", ": only message"},
        {low(LE_IO, ""), ": I/O failed", "I/O failed"},
        {low(LE_IO, "disk"), ": I/O failed: disk", "I/O failed: disk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err->str(), "Error at hc::{anonymous}::low:" + std::to_string(c.err->line()) + c.full_suffix);
        EXPECT_EQ(c.err->short_str(), c.short_text);
    }
}

TEST(Error, ChainOfThree) {
    auto inner = low(LE_IO, "disk");
    auto middle = high_with_cause(inner);
    auto outer = make_error(HE_SETUP, "", middle);
    std::string full = outer->str();
    size_t first = full.find("\nCaused by: ");
    ASSERT_NE(first, std::string::npos);
    size_t second = full.find("\nCaused by: ", first + 1);
    ASSERT_NE(second, std::string::npos);
    // Three errors give exactly two "Caused by" lines, since the outermost one has no such prefix.
    EXPECT_EQ(full.find("\nCaused by: ", second + 1), std::string::npos);
    EXPECT_EQ(full.rfind("Error at", 0), 0u);
    EXPECT_NE(full.find("Setup failed"), std::string::npos);
    EXPECT_LT(full.find("Connect failed: to 1.2.3.4:443"), full.find("I/O failed: disk"));
    EXPECT_EQ(outer->short_str(), "Setup failed. Connect failed: to 1.2.3.4:443. I/O failed: disk");
    // the cause lives as long as an error names it
    EXPECT_EQ(inner.use_count(), 2);
}

TEST(Result, ValueOrError) {
    auto good = parse_number(true);
    ASSERT_TRUE(good.has_value());
    EXPECT_FALSE(good.has_error());
    EXPECT_EQ(*good, 42);
    auto bad = parse_number(false);
    ASSERT_TRUE(bad.has_error());
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error()->code(), HE_SETUP);
}

// A null error would leave a Result with neither value nor error, so building one ends the
// process. EXPECT_DEATH runs the lambda in a child process and matches the pattern against its
// stderr.
TEST(ResultDeathTest, NullErrorAborts) {
    auto build_from_null = [] {
        Error<HighError> none;
        Result<int, HighError> r(none);
        (void)r;
    };
    EXPECT_DEATH(build_from_null(),
                 R"(ERROR \[[0-9]+\] Result invalid_error: Result should have either value or error)");
}

}  // namespace
}  // namespace hc
