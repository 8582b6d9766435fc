#include "keelway/common/logger.h"

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace hc {
namespace {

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
    EXPECT_EQ(lines[0].second, "EVLOOP TestBody: [id=7] started");
}

TEST_F(LoggerTest, DisabledLineEvaluatesNoArgument) {
    test::LogCapture capture;
    Logger log{"X"};
    int evaluated = 0;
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
    std::string big(2000, 'x');
    errlog(log, "{}", big);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "LONG TestBody: " + big);
}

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
    std::string tid = std::to_string(gettid());
    struct Case {
        LogLevel level;
        std::string name_field;
    };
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
    EXPECT_EQ(where_am_i(0), "hc::{anonymous}::where_am_i");
}

}  // namespace
}  // namespace hc
