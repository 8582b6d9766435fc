#include "keelway/dns/common/parallel.h"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/tests/support/loop_fixture.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::LoopTest;
using test::sleep_for;

coro::Task<int> after(EventLoop& loop, Millis delay, int value) {
    if (delay.count() > 0) {
        co_await sleep_for(loop, delay);
    }
    co_return value;
}

std::vector<coro::Task<int>> tasks(EventLoop& loop, const std::vector<std::pair<int, int>>& delay_value) {
    std::vector<coro::Task<int>> out;
    for (auto [delay, value] : delay_value) {
        out.push_back(after(loop, Millis(delay), value));
    }
    return out;
}

bool is_even(const int& v) {
    return v % 2 == 0;
}

coro::Task<std::optional<int>> first_even(EventLoop& loop, std::vector<std::pair<int, int>> delay_value) {
    std::optional<int> r = co_await parallel::any_of_cond<int>(tasks(loop, delay_value), is_even);
    co_return r;
}

coro::Task<std::optional<int>> first_any(EventLoop& loop, std::vector<std::pair<int, int>> delay_value) {
    std::optional<int> r = co_await parallel::any_of_cond<int>(tasks(loop, delay_value));
    co_return r;
}

TEST_F(LoopTest, AnyOfCondTable) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> delay_value;  // per task: delay in ms, value
        std::optional<int> even;
        std::optional<int> any;
    } cases[] = {
        {"first accepted wins over an earlier refused", {{30, 4}, {1, 3}, {10, 8}}, 8, 3},
        {"none accepted", {{1, 1}, {5, 3}, {0, 5}}, std::nullopt, 5},
        {"ready at once", {{0, 2}, {0, 4}}, 2, 2},
        {"no tasks", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(first_even(loop(), c.delay_value)), c.even) << c.what;
        EXPECT_EQ(run(first_any(loop(), c.delay_value)), c.any) << c.what;
    }
}

TEST_F(LoopTest, AnyOfCondDropsResultsArrivingAfterTheWaiterHasGone) {
    // The waiter ends with the first result; the slower tasks end later, on their own.
    EXPECT_EQ(run(first_any(loop(), {{1, 7}, {20, 8}, {40, 9}})), 7);
    run(after(loop(), 60ms, 0));  // the late tasks have ended (ASan checks their state)
}

coro::Task<std::vector<parallel::Ended<int>>> all(EventLoop& loop, std::vector<std::pair<int, int>> delay_value) {
    std::vector<parallel::Ended<int>> r = co_await parallel::all_of<int>(tasks(loop, delay_value));
    co_return r;
}

TEST_F(LoopTest, AllOfYieldsResultsInCompletionOrderWithIndices) {
    std::vector<parallel::Ended<int>> got = run(all(loop(), {{30, 10}, {0, 11}, {10, 12}, {20, 13}}));
    std::vector<std::pair<size_t, int>> flat;
    for (const auto& e : got) {
        flat.emplace_back(e.index, e.result);
    }
    EXPECT_EQ(flat, (std::vector<std::pair<size_t, int>>{{1, 11}, {2, 12}, {3, 13}, {0, 10}}));
    EXPECT_TRUE(run(all(loop(), {})).empty());
}

}  // namespace
}  // namespace hc::dns
