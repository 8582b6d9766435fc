/*
 * Checks the logger from the level test down to the bytes that a sink writes. Most tests install a
 * process-wide sink, log through a local Logger and compare the lines that arrive; others let the
 * default sink write to standard error or give the file sink a temporary file. Two tests log from
 * several threads, one while the sink is being replaced and one to look for mixed lines. The last
 * part checks how a function name is cut out of a compiler's signature string. Since sink and
 * default level are shared by the whole process, tests have to put them back.
 */
#include "keelway/common/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace hc {
namespace {

// Resets the default level on both sides of a test, so a test that changes it can't influence the
// next one, even when an assertion ends it early.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::set_default_level(LOG_LEVEL_INFO); }
    void TearDown() override { Logger::set_default_level(LOG_LEVEL_INFO); }
};

TEST_F(LoggerTest, EffectiveLevel) {
    Logger plain{"PLAIN"};
    EXPECT_FALSE(plain.is_enabled(LOG_LEVEL_DEBUG));
    EXPECT_TRUE(plain.is_enabled(LOG_LEVEL_INFO));
    EXPECT_TRUE(plain.is_enabled(LOG_LEVEL_ERROR));

    Logger verbose{"VERBOSE", LOG_LEVEL_TRACE};
    EXPECT_TRUE(verbose.is_enabled(LOG_LEVEL_DEBUG));
    EXPECT_EQ(Logger::get_default_level(), LOG_LEVEL_INFO);

    Logger quiet{"QUIET", LOG_LEVEL_ERROR};
    Logger::set_default_level(LOG_LEVEL_TRACE);
    EXPECT_FALSE(quiet.is_enabled(LOG_LEVEL_WARN));
    // The logger without a level of its own follows the default at the time of the query: it was
    // built under INFO and now lets TRACE through, while the ERROR logger is unaffected.
    EXPECT_TRUE(plain.is_enabled(LOG_LEVEL_TRACE));
}

TEST_F(LoggerTest, LineIsNameBlankMessage) {
    test::LogCapture capture;
    Logger log{"EVLOOP"};
    infolog(log, "[id={}] started", 7);
    dbglog(log, "dropped {}", 1);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_LEVEL_INFO);
    // TestBody is the method that the gtest macro generates around the test, so it appears as the
    // calling function. The debug line is missing because the default level is INFO.
    EXPECT_EQ(lines[0].second, "EVLOOP TestBody: [id=7] started");
}

TEST_F(LoggerTest, DisabledLineEvaluatesNoArgument) {
    test::LogCapture capture;
    Logger log{"X"};
    int evaluated = 0;
    // Counts its own evaluations: the disabled call must leave the counter at 0, and the enabled
    // one must raise it to exactly 1.
    auto arg = [&evaluated] { return ++evaluated; };
    dbglog(log, "{}", arg());
    EXPECT_EQ(evaluated, 0);
    infolog(log, "{}", arg());
    EXPECT_EQ(evaluated, 1);
}

TEST_F(LoggerTest, LambdaSiteNamesOperatorCall) {
    test::LogCapture capture;
    Logger log{"L"};
    [&log] { warnlog(log, "inside"); }();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "L operator(): inside");
}

TEST_F(LoggerTest, LongMessageArrivesWhole) {
    test::LogCapture capture;
    Logger log{"LONG"};
    // Neither cutting nor splitting is allowed: the 2000 characters must come back as one line.
    std::string big(2000, 'x');
    errlog(log, "{}", big);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "LONG TestBody: " + big);
}

// Passes one line through the file sink and returns what it wrote, up to 4096 bytes. The sink
// leaves the file open, so it can be flushed, rewound and read here before being closed.
std::string log_to_temp_file(LogLevel level, std::string_view line) {
    std::FILE* f = std::tmpfile();
    Logger::LogToFile sink{f};
    sink(level, line);
    std::fflush(f);
    std::rewind(f);
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof(buf), f);
    std::fclose(f);
    return std::string(buf, n);
}

TEST_F(LoggerTest, LogToFileFormat) {
    // The sink is called on this same thread, so its thread id must equal this one.
    std::string tid = std::to_string(gettid());
    struct Case {
        LogLevel level;
        std::string name_field;
    };
    // Level names are padded to five characters, as in "WARN " and "INFO ". The value 7 is outside
    // the enumeration and must give "UNKNOWN" rather than fail.
    const Case cases[] = {
        {LOG_LEVEL_ERROR, "ERROR"}, {LOG_LEVEL_WARN, "WARN "},  {LOG_LEVEL_INFO, "INFO "},
        {LOG_LEVEL_DEBUG, "DEBUG"}, {LOG_LEVEL_TRACE, "TRACE"}, {static_cast<LogLevel>(7), "UNKNOWN"},
    };
    for (const auto& c : cases) {
        std::string out = log_to_temp_file(c.level, "NET_UTILS split: message");
        std::regex format(R"(^\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{6} )" + c.name_field + R"( \[)" + tid +
                          R"(\] NET_UTILS split: message\n$)");
        EXPECT_TRUE(std::regex_match(out, format)) << out;
    }
}

TEST_F(LoggerTest, CapturedStderrLineMatchesFormat) {
    // The default sink writes to standard error.
    ::testing::internal::CaptureStderr();
    Logger log{"COMMON_UTILS"};
    warnlog(log, "Timed out resolving '{}'", "example");
    std::string out = ::testing::internal::GetCapturedStderr();
    std::regex format(R"(^\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{6} WARN  \[\d+\] )"
                      R"(COMMON_UTILS TestBody: Timed out resolving 'example'\n$)");
    EXPECT_TRUE(std::regex_match(out, format)) << out;
}

TEST_F(LoggerTest, EmptyCallbackRestoresStderr) {
    Logger log{"BACK"};
    {
        // The inner scope ends the capture before the second half, and its destructor sets the
        // empty callback that this test is about.
        test::LogCapture capture;
        ::testing::internal::CaptureStderr();
        infolog(log, "captured");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(capture.lines().size(), 1u);
    }
    ::testing::internal::CaptureStderr();
    infolog(log, "to stderr");
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("BACK TestBody: to stderr\n"), std::string::npos) << out;
}

TEST_F(LoggerTest, ThreadIdIsKernelTid) {
    EXPECT_EQ(utils::get_thread_id(), static_cast<int32_t>(gettid()));
}

TEST_F(LoggerTest, EnumNames) {
    EXPECT_EQ(enum_name(LOG_LEVEL_WARN), "LOG_LEVEL_WARN");
    EXPECT_EQ(enum_name(LOG_LEVEL_TRACE), "LOG_LEVEL_TRACE");
    EXPECT_EQ(enum_name(static_cast<LogLevel>(9)), "");
}

TEST_F(LoggerTest, SinkReplacedWhileThreadsLog) {
    // A replaced sink must stay alive for the calls that copied it (the sanitizer builds
    // catch a sink used after its destruction), and no line may be lost or delivered twice.
    struct CountingSink {
        // Shared by all copies and replacements of the sink, so lines are added to one total
        // whichever instance receives them.
        std::shared_ptr<std::atomic<int>> lines;
        void operator()(LogLevel, std::string_view line) const {
            EXPECT_TRUE(line.starts_with("MT operator(): line "));
            ++*lines;
        }
    };
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 2000;
    auto total = std::make_shared<std::atomic<int>>(0);
    Logger::set_callback(CountingSink{total});
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([&go, t] {
            Logger log{"MT"};
            // Holds the threads back until all have been created, so that their logging overlaps
            // with the swaps below.
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kLinesPerThread; ++i) {
                infolog(log, "line {} {}", t, i);
            }
        });
    }
    go = true;
    for (int swap = 0; swap < 200; ++swap) {
        Logger::set_callback(CountingSink{total});
        // Both levels let info lines through, so the changes put load on the level without
        // dropping a line. The total must therefore be exactly 4 * 2000 = 8000.
        Logger::set_default_level(swap % 2 == 0 ? LOG_LEVEL_INFO : LOG_LEVEL_TRACE);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Logger::set_callback({});
    EXPECT_EQ(total->load(), kThreads * kLinesPerThread);
}

TEST_F(LoggerTest, LogToFileLinesOfThreadsNeverInterleave) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Logger::set_callback(Logger::LogToFile{f});
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            Logger log{"FILE"};
            // Each thread pads with its own letter and length: nothing for 0, then 150 b, 300 c
            // and 450 d. A fragment of another thread's line would break the pattern or the length
            // check.
            std::string pad(t * 150, 'a' + char(t));
            for (int i = 0; i < kLinesPerThread; ++i) {
                warnlog(log, "{} {} {}", t, i, pad);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The sink still refers to the file, so it is removed before the file is read and closed.
    Logger::set_callback({});
    std::fflush(f);
    std::rewind(f);
    std::regex format(
        R"(^\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{6} WARN  \[\d+\] FILE operator\(\): (\d) (\d+) (a*|b+|c+|d+)$)");
    std::set<std::string> seen;
    char line[2048];
    // The longest padding is 450 characters, so a whole line fits the buffer and one read returns
    // one line.
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        std::string text(line);
        ASSERT_TRUE(text.ends_with("\n")) << text;
        text.pop_back();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, format)) << text;
        EXPECT_EQ(m[3].length(), std::stoul(m[1]) * 150) << text;
        // A repeated thread and line number fails the insertion. With duplicates excluded, a final
        // size of 4 * 250 = 1000 shows that none was lost.
        EXPECT_TRUE(seen.insert(m[1].str() + "/" + m[2].str()).second) << text;
    }
    std::fclose(f);
    EXPECT_EQ(seen.size(), size_t(kThreads * kLinesPerThread));
}

// The expected name keeps its namespaces and class but loses the return type and the parameter
// list. An empty signature falls back to the plain name, as does the lambda, whose expected text
// is just "operator()".
TEST(ExtractFunctionName, Cases) {
    struct Case {
        std::string_view pretty, plain, expected;
    };
    const Case cases[] = {
        {"hc::Result<ExecResult, ExecError> hc::exec_with_output(std::string)", "exec_with_output",
         "hc::exec_with_output"},
        {"DnsProxy::DnsProxyInitResult hc::dns::DnsProxy::init(DnsProxySettings, DnsProxyEvents)", "init",
         "hc::dns::DnsProxy::init"},
        // constructor: no return type, so no blank before the name
        {"hc::VpnEventLoop::VpnEventLoop()", "VpnEventLoop", "hc::VpnEventLoop::VpnEventLoop"},
        // g++ lambda call operator
        {"hc::run()::<lambda(int)>", "operator()", "operator()"},
        // g++ template with a trailing [with ...] part
        {"hc::Result<T, E> hc::parse(std::string_view) [with T = int; E = hc::Err]", "parse", "hc::parse"},
        {"int main(int, char**)", "main", "main"},
        {"main", "main", "main"},
        {"no_paren_here foo", "foo", "foo"},
        {"", "x", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_function_name(c.pretty, c.plain), c.expected) << c.pretty;
    }
}

std::string_view where_am_i(int) {
    return extract_function_name(__PRETTY_FUNCTION__, __func__);
}

TEST(ExtractFunctionName, RealPrettyFunction) {
    // {anonymous} is how g++ spells an unnamed namespace in its signature strings; clang uses
    // another form, so this expectation depends on the compiler.
    EXPECT_EQ(where_am_i(0), "hc::{anonymous}::where_am_i");
}

}  // namespace
}  // namespace hc
