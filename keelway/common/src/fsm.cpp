/*
 * Runs a table-driven state machine: perform_transition takes the first row that fits the current
 * state and event and whose condition holds, runs its action, moves the state, then runs its after
 * function. A flag stops a condition or action from starting another transition on the same
 * machine. No lock is taken, so calls on one machine must not overlap across threads.
 */
#include "keelway/common/fsm.h"

#include <atomic>

#include "keelway/common/logger.h"

namespace hc {

static const Logger g_log{"FSM"};
static std::atomic<uint32_t> g_next_fsm_id{0};

// The argument has been moved from by then, so the initial state is read from parameters_, which
// must be declared before state_.
Fsm::Fsm(FsmParameters parameters)
    : parameters_(std::move(parameters)), state_(parameters_.initial_state), id_(g_next_fsm_id.fetch_add(1)) {}

std::string_view Fsm::state_name(int32_t state) const {
    if (parameters_.state_names == nullptr || state < 0) {
        return {};
    }
    // No upper bound is checked: the table must hold a name for each state in use.
    return parameters_.state_names[state];
}

std::string_view Fsm::event_name(int32_t event) const {
    if (parameters_.event_names == nullptr || event < 0) {
        return {};
    }
    return parameters_.event_names[event];
}

void Fsm::perform_transition(int32_t event, void* data) {
    std::string_view name = parameters_.name != nullptr ? parameters_.name : "";
    tracelog(g_log, "[{}/{}] Before transition: state={} event={}", id_, name, state_name(state_), event_name(event));
    if (in_transition_) {
        errlog(g_log, "[{}/{}] Recursive fsm run is prohibited: state={} event={}", id_, name, state_name(state_),
               event_name(event));
        return;
    }
    in_transition_ = true;
    const FsmTransition* taken = nullptr;
    // Row order decides: a row whose condition fails lets a later row for the same state and event
    // be tried.
    for (const FsmTransition& row : parameters_.transitions) {
        if ((row.from != FsmTransition::ANY_SOURCE_STATE && row.from != state_) || row.event != event) {
            continue;
        }
        if (row.condition == nullptr || row.condition(parameters_.context, data)) {
            taken = &row;
            break;
        }
    }
    if (taken == nullptr) {
        in_transition_ = false;
        return;
    }
    // The table is never changed after construction, so the row stays valid across its functions.
    FsmTransition::Action after = taken->after;
    if (taken->action != nullptr) {
        taken->action(parameters_.context, data);
    }
    if (taken->to != FsmTransition::SAME_TARGET_STATE) {
        state_ = taken->to;
    }
    in_transition_ = false;
    tracelog(g_log, "[{}/{}] After transition: state={}", id_, name, state_name(state_));
    // The flag is already clear, so after may itself call perform_transition.
    if (after != nullptr) {
        after(parameters_.context, data);
    }
}

void Fsm::reset() {
    state_ = parameters_.initial_state;
    in_transition_ = false;
}

}  // namespace hc
