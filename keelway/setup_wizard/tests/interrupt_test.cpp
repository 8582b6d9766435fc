#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "keelway/setup_wizard/prompt.h"
#include "test_support.h"

namespace hc::wizard {
namespace {

// The interrupt arrives while the main thread is busy writing: the handler's thread
// restores the terminal and ends the process with 130, without running the static
// destructors the main thread still uses.
TEST(InterruptHandler, SigintEndsTheProcessWith130) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            install_interrupt_handler();
            install_interrupt_handler();  // a second call keeps the one handler
            std::atomic<bool> started{false};
            std::thread writer([&] {
                started = true;
                for (;;) {
                    std::fputs("busy\n", stdout);
                }
            });
            while (!started) {
                std::this_thread::yield();
            }
            kill(getpid(), SIGINT);
            for (;;) {
                pause();
            }
        },
        testing::ExitedWithCode(INTERRUPTED_STATUS), "");
}

// SIGTERM while the settings file is being written (under InterruptionsHeld) takes
// effect once the hold is over: the file is whole, and the process ends with 143.
TEST(InterruptHandler, SigtermWaitsForTheFile) {
    // A forked child that sees the parent's file name (this process has no other thread).
    GTEST_FLAG_SET(death_test_style, "fast");
    testsupport::TempDir dir("kw-wizard-held");
    const std::string path = (dir / "file").string();
    const std::string text(1 << 20, 'x');
    EXPECT_EXIT(
        {
            install_interrupt_handler();
            {
                InterruptionsHeld held;
                kill(getpid(), SIGTERM);
                std::FILE* f = std::fopen(path.c_str(), "wb");
                for (char c : text) {
                    std::fputc(c, f);
                }
                std::fclose(f);
            }
            for (;;) {
                pause();
            }
        },
        testing::ExitedWithCode(128 + SIGTERM), "");
    EXPECT_EQ(testsupport::read_file(path), text);
}

TEST(InterruptHandler, EndInterrupted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(end_interrupted(), testing::ExitedWithCode(INTERRUPTED_STATUS), "");
}

}  // namespace
}  // namespace hc::wizard
