// Tells the client when the machine goes to sleep and when it has woken up, from
// logind on the system bus: a delay inhibitor held while awake gives the engine the
// moment between the sleep notice and the sleep itself.
#pragma once

#include <functional>
#include <thread>

namespace hc {

class SleepWakeMonitor {
public:
    // Both functions run on the monitor's own thread. Without a system bus, or when logind
    // refuses the inhibitor, the thread idles and nothing is ever called.
    SleepWakeMonitor(std::function<void()> on_sleep, std::function<void()> on_wake);
    ~SleepWakeMonitor();
    SleepWakeMonitor(const SleepWakeMonitor&) = delete;
    SleepWakeMonitor& operator=(const SleepWakeMonitor&) = delete;

private:
    void run();

    int stop_fd_ = -1;  // eventfd: the destructor's stop request
    std::function<void()> on_sleep_;
    std::function<void()> on_wake_;
    std::thread thread_;
};

}  // namespace hc
