#include "kovex/tun/netstack/stack.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kovex/tun/spin_wait.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/timeouts.h"
}

extern "C" uint32_t sys_now(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000ull + ts.tv_nsec / 1000000);
}

extern "C" uint32_t kovex_netstack_rand(void) {
    uint32_t v = 0;
    while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    }
    return v;
}

namespace kovex::netstack {
namespace {

// How long the idle loop watches for a new task before it sleeps in poll.
constexpr std::chrono::microseconds TaskWatch{50};

struct Loop {
    std::mutex mu;
    std::deque<std::function<void()>> tasks;
    std::atomic<size_t> pending{0};  // tasks.size(), for the watch without the lock
    bool asleep = false;             // the loop waits in poll (under mu)
    int efd = -1;
    std::thread::id id;

    Loop() {
        efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::mutex m;
        std::condition_variable cv;
        bool ready = false;
        std::thread([this, &m, &cv, &ready] {
            lwip_init();
            {
                std::lock_guard<std::mutex> lk(m);
                id = std::this_thread::get_id();
                ready = true;
                cv.notify_one();
            }
            run();
        }).detach();
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return ready; });
    }

    void run() {
        std::deque<std::function<void()>> batch;
        for (;;) {
            {
                std::lock_guard<std::mutex> lk(mu);
                batch.swap(tasks);
                pending.store(0, std::memory_order_relaxed);
            }
            for (auto& fn : batch) fn();
            batch.clear();
            sys_check_timeouts();
            netif_poll_all();
            // While packets flow the next task comes within microseconds: watch for it a moment before
            // sleeping, so that neither side makes a system call for it.
            SpinFor(TaskWatch, [this] { return pending.load(std::memory_order_relaxed) != 0; });
            {
                std::lock_guard<std::mutex> lk(mu);
                if (!tasks.empty()) continue;
                asleep = true;
            }
            uint32_t sleep = sys_timeouts_sleeptime();
            int timeout = sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? 1000 : static_cast<int>(sleep);
            pollfd p{efd, POLLIN, 0};
            if (poll(&p, 1, timeout) > 0) {
                uint64_t v;
                [[maybe_unused]] auto r = read(efd, &v, sizeof v);
            }
            {
                std::lock_guard<std::mutex> lk(mu);
                asleep = false;
            }
        }
    }

    void post(std::function<void()> fn) {
        bool wake;
        {
            std::lock_guard<std::mutex> lk(mu);
            tasks.push_back(std::move(fn));
            pending.store(tasks.size(), std::memory_order_relaxed);
            // Only a loop that sleeps in poll needs the event; a running one finds the task itself.
            wake = asleep;
            asleep = false;
        }
        if (wake) {
            uint64_t one = 1;
            [[maybe_unused]] auto r = write(efd, &one, sizeof one);
        }
    }
};

Loop& loop() {
    static Loop* l = new Loop();  // lives for the whole process; lwIP has no teardown
    return *l;
}

}  // namespace

void StackPost(std::function<void()> fn) {
    loop().post(std::move(fn));
}

bool OnStackThread() {
    return std::this_thread::get_id() == loop().id;
}

void StackCall(const std::function<void()>& fn) {
    if (OnStackThread()) {
        fn();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    loop().post([&] {
        fn();
        std::lock_guard<std::mutex> lk(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return done; });
}

}  // namespace kovex::netstack
