#include "keelway/client/sleep_wake_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <systemd/sd-bus.h>

namespace hc {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr uint64_t kCallTimeoutUs = 5'000'000;

struct Watch {
    sd_bus* bus = nullptr;
    int inhibitor = -1;  // our duplicate of the delay lock's descriptor
    bool wake_seen = false;
    const std::function<void()>* on_sleep = nullptr;
    const std::function<void()>* on_wake = nullptr;
};

// Takes a new delay lock; false when logind refuses it.
bool take_inhibitor(Watch& w) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, written without its C compound literal
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_call(w.bus, &call, kLogind, kLogindPath, kManager, "Inhibit");
    if (r >= 0) {
        r = sd_bus_message_append(call, "ssss", "sleep", "keelway_client", "Tell the VPN engine about sleep", "delay");
    }
    if (r >= 0) {
        r = sd_bus_call(w.bus, call, kCallTimeoutUs, &error, &reply);
    }
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    if (r < 0) {
        return false;
    }
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    if (r >= 0 && fd >= 0) {
        // The message owns its descriptor.
        w.inhibitor = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_message_unref(reply);
    return w.inhibitor >= 0;
}

void release_inhibitor(Watch& w) {
    if (w.inhibitor >= 0) {
        close(w.inhibitor);
        w.inhibitor = -1;
    }
}

int on_prepare_for_sleep(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* w = static_cast<Watch*>(userdata);
    int going = 0;
    if (sd_bus_message_read(m, "b", &going) < 0) {
        return 0;
    }
    if (going != 0) {
        // The engine hears of the sleep before the lock that holds the sleep back goes.
        if (*w->on_sleep) {
            (*w->on_sleep)();
        }
        release_inhibitor(*w);
    } else {
        if (*w->on_wake) {
            (*w->on_wake)();
        }
        // A new lock is taken once this callback has returned: no call from inside the bus's
        // own dispatch.
        w->wake_seen = true;
    }
    return 0;
}

// Waits for the stop request only.
void idle(int stop_fd) {
    pollfd p{stop_fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

SleepWakeMonitor::SleepWakeMonitor(std::function<void()> on_sleep, std::function<void()> on_wake)
    : stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      on_sleep_(std::move(on_sleep)),
      on_wake_(std::move(on_wake)),
      thread_([this] { run(); }) {}

SleepWakeMonitor::~SleepWakeMonitor() {
    uint64_t one = 1;
    if (stop_fd_ >= 0) {
        (void)!write(stop_fd_, &one, sizeof(one));
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (stop_fd_ >= 0) {
        close(stop_fd_);
    }
}

void SleepWakeMonitor::run() {
    if (stop_fd_ < 0) {
        return;
    }
    Watch w;
    w.on_sleep = &on_sleep_;
    w.on_wake = &on_wake_;
    if (sd_bus_open_system(&w.bus) < 0) {
        idle(stop_fd_);
        return;
    }
    sd_bus_slot* slot = nullptr;
    if (!take_inhibitor(w) || sd_bus_match_signal(w.bus, &slot, kLogind, kLogindPath, kManager, "PrepareForSleep",
                                                  on_prepare_for_sleep, &w) < 0) {
        release_inhibitor(w);
        sd_bus_flush_close_unref(w.bus);
        idle(stop_fd_);
        return;
    }
    for (;;) {
        int r = 0;
        do {
            r = sd_bus_process(w.bus, nullptr);
            if (w.wake_seen) {
                w.wake_seen = false;
                release_inhibitor(w);
                take_inhibitor(w);
            }
        } while (r > 0);
        if (r < 0) {
            // The bus went away: nothing more will come.
            break;
        }
        pollfd fds[2] = {{stop_fd_, POLLIN, 0},
                         {sd_bus_get_fd(w.bus), static_cast<short>(sd_bus_get_events(w.bus)), 0}};
        uint64_t timeout_us = UINT64_MAX;
        sd_bus_get_timeout(w.bus, &timeout_us);
        int timeout_ms = -1;
        if (timeout_us != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            uint64_t now_us = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
            timeout_ms = timeout_us > now_us ? int((timeout_us - now_us + 999) / 1000) : 0;
        }
        if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            break;
        }
    }
    sd_bus_slot_unref(slot);
    release_inhibitor(w);
    sd_bus_flush_close_unref(w.bus);
    // A lost bus leaves the thread idle until the destructor; after a stop this returns at once.
    idle(stop_fd_);
}

}  // namespace hc
