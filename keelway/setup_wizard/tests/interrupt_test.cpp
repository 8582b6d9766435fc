#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "keelway/setup_wizard/prompt.h"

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

TEST(InterruptHandler, EndInterrupted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(end_interrupted(), testing::ExitedWithCode(INTERRUPTED_STATUS), "");
}

}  // namespace
}  // namespace hc::wizard
