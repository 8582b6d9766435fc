// A table-driven finite-state machine: the first row that matches the current
// state, the event and its condition runs its action and moves the state.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace hc {

struct FsmTransition {
    static constexpr int32_t ANY_SOURCE_STATE = -1;
    static constexpr int32_t SAME_TARGET_STATE = -2;

    using Condition = bool (*)(const void* ctx, void* data);
    using Action = void (*)(void* ctx, void* data);

    int32_t from;
    int32_t event;
    Condition condition;  // null: always passes
    Action action;        // may be null
    int32_t to;
    Action after;  // may be null; runs after the state has changed
};

struct FsmParameters {
    int32_t initial_state;
    std::vector<FsmTransition> transitions;
    void* context;
    const char* name;
    const char* const* state_names;
    const char* const* event_names;
};

class Fsm {
public:
    explicit Fsm(FsmParameters parameters);
    Fsm(const Fsm&) = delete;
    Fsm& operator=(const Fsm&) = delete;

    void perform_transition(int32_t event, void* data);
    int32_t get_state() const { return state_; }
    void reset();

private:
    std::string_view state_name(int32_t state) const;
    std::string_view event_name(int32_t event) const;

    FsmParameters parameters_;
    int32_t state_;
    bool in_transition_ = false;
    uint32_t id_;
};

}  // namespace hc
