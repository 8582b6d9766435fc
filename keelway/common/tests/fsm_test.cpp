/*
 * Runs one small transition table through the state machine and checks both the state it ends in
 * and the order in which the table's callbacks ran. The fixture builds the machine over a shared
 * Ctx, and each action appends a word to its call list, so a test can tell which row fired. One
 * flag in Ctx opens or closes the conditional rows. Two callbacks use the machine pointer in Ctx
 * to start a nested transition, one from the action and one from the after function, and the tests
 * expect opposite outcomes for them.
 */
#include "keelway/common/fsm.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace hc {
namespace {

enum State { S_IDLE, S_CONNECTING, S_CONNECTED, S_COUNT };
enum Event { E_CONNECT, E_DONE, E_FAIL, E_PING, E_CHAIN, E_COUNT };
// Both name tables follow the enumerator order, since the log lines compared below contain these
// names. The COUNT enumerators have no entry.
constexpr const char* kStateNames[] = {"S_IDLE", "S_CONNECTING", "S_CONNECTED"};
constexpr const char* kEventNames[] = {"E_CONNECT", "E_DONE", "E_FAIL", "E_PING", "E_CHAIN"};

struct Ctx {
    Fsm* fsm = nullptr;
    std::vector<std::string> calls;
    bool allow_first = false;
};

// Conditions receive a const pointer and actions a mutable one, so both go through here. Casting
// const away is valid because the fixture's Ctx object is not const.
Ctx* ctx_of(const void* ctx) {
    return const_cast<Ctx*>(static_cast<const Ctx*>(ctx));
}

bool allow_first(const void* ctx, void*) {
    return ctx_of(ctx)->allow_first;
}
void act_first(void* ctx, void*) {
    ctx_of(ctx)->calls.push_back("first");
}
void act_second(void* ctx, void*) {
    ctx_of(ctx)->calls.push_back("second");
}
void act_any(void* ctx, void*) {
    ctx_of(ctx)->calls.push_back("any");
}
// Dereferences data without a null check, so E_PING must be sent with a pointer to a live int.
void act_ping(void* ctx, void* data) {
    ctx_of(ctx)->calls.push_back("ping:" + std::to_string(*static_cast<int*>(data)));
}
void act_recursive(void* ctx, void*) {
    ctx_of(ctx)->calls.push_back("recursive");
    // A row for E_DONE exists in S_CONNECTING, so an unchanged state can only mean that the nested
    // call was refused.
    ctx_of(ctx)->fsm->perform_transition(E_DONE, nullptr);
}
void after_chain(void* ctx, void*) {
    ctx_of(ctx)->calls.push_back("after");
    ctx_of(ctx)->fsm->perform_transition(E_DONE, nullptr);
}

class FsmTest : public ::testing::Test {
protected:
    FsmTest() {
        // Row order matters: the conditional E_CONNECT row stands before the unconditional one,
        // and the any-state E_FAIL row before the S_CONNECTING one. Swapping either pair would
        // defeat the tests of precedence.
        FsmParameters params{
            S_IDLE,
            {
                {S_IDLE, E_CONNECT, allow_first, act_first, S_CONNECTED, nullptr},
                {S_IDLE, E_CONNECT, nullptr, act_second, S_CONNECTING, nullptr},
                {FsmTransition::ANY_SOURCE_STATE, E_FAIL, allow_first, act_any, S_IDLE, nullptr},
                {S_CONNECTING, E_FAIL, nullptr, act_second, S_CONNECTED, nullptr},
                {S_CONNECTING, E_DONE, nullptr, nullptr, S_CONNECTED, nullptr},
                {FsmTransition::ANY_SOURCE_STATE, E_PING, nullptr, act_ping, FsmTransition::SAME_TARGET_STATE, nullptr},
                {S_CONNECTING, E_CHAIN, nullptr, act_recursive, FsmTransition::SAME_TARGET_STATE, nullptr},
                {S_IDLE, E_CHAIN, nullptr, nullptr, S_CONNECTING, after_chain},
            },
            &ctx_,
            "TESTFSM",
            kStateNames,
            kEventNames,
        };
        fsm_ = std::make_unique<Fsm>(std::move(params));
        // The callbacks that chain need this pointer, which exists only once the machine has been
        // built.
        ctx_.fsm = fsm_.get();
    }
    // Declared before the machine, which holds its address, so it is destroyed after it.
    Ctx ctx_;
    std::unique_ptr<Fsm> fsm_;
};

TEST_F(FsmTest, FirstMatchingRowWins) {
    fsm_->perform_transition(E_CONNECT, nullptr);  // first row's condition is false
    EXPECT_EQ(fsm_->get_state(), S_CONNECTING);
    EXPECT_EQ(ctx_.calls, (std::vector<std::string>{"second"}));
    fsm_->reset();
    ctx_.allow_first = true;
    fsm_->perform_transition(E_CONNECT, nullptr);
    EXPECT_EQ(fsm_->get_state(), S_CONNECTED);
}

TEST_F(FsmTest, AnyStateRowBeforeSpecificOne) {
    fsm_->perform_transition(E_CONNECT, nullptr);
    // Drops the "second" left by E_CONNECT; the E_FAIL row uses the same action, and the list must
    // hold only its call.
    ctx_.calls.clear();
    fsm_->perform_transition(E_FAIL, nullptr);  // any-state row's condition false: the specific row
    EXPECT_EQ(fsm_->get_state(), S_CONNECTED);
    EXPECT_EQ(ctx_.calls, (std::vector<std::string>{"second"}));
    ctx_.allow_first = true;
    fsm_->perform_transition(E_FAIL, nullptr);
    EXPECT_EQ(fsm_->get_state(), S_IDLE);
}

TEST_F(FsmTest, KeepStateAndUnmatchedEvent) {
    int data = 7;
    fsm_->perform_transition(E_PING, &data);
    EXPECT_EQ(fsm_->get_state(), S_IDLE);
    EXPECT_EQ(ctx_.calls, (std::vector<std::string>{"ping:7"}));
    fsm_->perform_transition(E_DONE, nullptr);  // no row in S_IDLE
    EXPECT_EQ(fsm_->get_state(), S_IDLE);
}

TEST_F(FsmTest, RecursionFromActionIsRefused) {
    test::LogCapture capture;
    fsm_->perform_transition(E_CONNECT, nullptr);
    fsm_->perform_transition(E_CHAIN, nullptr);
    EXPECT_EQ(fsm_->get_state(), S_CONNECTING);  // the nested E_DONE changed nothing
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_LEVEL_ERROR);
    // The text between the opening bracket and "/TESTFSM]" is left unchecked, hence two partial
    // comparisons.
    EXPECT_EQ(lines[0].second.find("FSM perform_transition: ["), 0u) << lines[0].second;
    EXPECT_NE(lines[0].second.find("/TESTFSM] Recursive fsm run is prohibited: state=S_CONNECTING event=E_DONE"),
              std::string::npos)
        << lines[0].second;
}

TEST_F(FsmTest, AfterFunctionMayChain) {
    fsm_->perform_transition(E_CHAIN, nullptr);  // IDLE -> CONNECTING, then after: E_DONE -> CONNECTED
    EXPECT_EQ(fsm_->get_state(), S_CONNECTED);
    EXPECT_EQ(ctx_.calls, (std::vector<std::string>{"after"}));
    fsm_->reset();
    EXPECT_EQ(fsm_->get_state(), S_IDLE);
}

TEST_F(FsmTest, TraceLines) {
    Logger::set_default_level(LOG_LEVEL_TRACE);
    test::LogCapture capture;
    fsm_->perform_transition(E_CONNECT, nullptr);
    // The level is process-wide, so it goes back before the assertions, which may leave the test
    // early.
    Logger::set_default_level(LOG_LEVEL_INFO);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].second.find("Before transition: state=S_IDLE event=E_CONNECT"), std::string::npos);
    EXPECT_NE(lines[1].second.find("After transition: state=S_CONNECTING"), std::string::npos);
}

}  // namespace
}  // namespace hc
