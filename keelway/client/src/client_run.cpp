#include "keelway/client/client_run.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "keelway/client/auto_network_monitor.h"
#include "keelway/client/cmd_args.h"
#include "keelway/client/config_reader.h"
#include "keelway/common/common_utils.h"
#include "keelway/common/toml.h"

namespace hc {

std::atomic<bool> g_running{true};
std::atomic<bool> g_run_failed{false};
std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;

namespace {

const Logger g_log{"KEELWAY_CLIENT_APP"};

// The client of the run, for the signal thread; written by the main thread while the
// signal thread may promote it, so both take the mutex.
std::mutex g_client_mutex;
std::weak_ptr<KeelwayClient> g_client;

// SIGHUP reconnect threads still alive, and whether the run is over (they then skip their
// report); run_client returns only once none is left.
std::mutex g_reconnect_mutex;
std::condition_variable g_reconnect_cv;
int g_reconnect_threads = 0;
bool g_run_over = false;

std::shared_ptr<KeelwayClient> current_client() {
    std::scoped_lock lock(g_client_mutex);
    return g_client.lock();
}

void set_current_client(const std::shared_ptr<KeelwayClient>& client) {
    std::scoped_lock lock(g_client_mutex);
    g_client = client;
}

void reconnect_after_hangup(std::shared_ptr<KeelwayClient> client) {
    bool over = false;
    {
        std::unique_lock lock(g_reconnect_mutex);
        over = g_reconnect_cv.wait_for(lock, std::chrono::seconds(1), [] { return g_run_over; });
    }
    if (!over) {
        client->notify_network_change(VPN_NS_CONNECTED);
    }
    client.reset();
    std::scoped_lock lock(g_reconnect_mutex);
    --g_reconnect_threads;
    g_reconnect_cv.notify_all();
}

// Wakes the reconnect threads and waits until the last one has gone.
void end_reconnect_threads() {
    std::unique_lock lock(g_reconnect_mutex);
    g_run_over = true;
    g_reconnect_cv.notify_all();
    g_reconnect_cv.wait(lock, [] { return g_reconnect_threads == 0; });
}

[[noreturn]] void end_process() {
    // _exit: static destructors must not run while the main thread still works.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
}

}  // namespace

void request_stop(bool failed) {
    std::scoped_lock lock(g_stop_mutex);
    // A session that a stop signal ends may report an error on its way down: the stop
    // came first, and the run still ends orderly.
    if (failed && g_running) {
        g_run_failed = true;
    }
    g_running = false;
    g_stop_cv.notify_all();
}

void signal_thread_main(sigset_t signals) {
    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) {
            continue;
        }
        std::shared_ptr<KeelwayClient> client = current_client();
        if (!client) {
            end_process();
        }
        if (sig == SIGHUP) {
            client->notify_network_change(VPN_NS_NOT_CONNECTED);
            bool start = false;
            {
                std::scoped_lock lock(g_reconnect_mutex);
                if (!g_run_over) {
                    ++g_reconnect_threads;
                    start = true;
                }
            }
            if (start) {
                std::thread(reconnect_after_hangup, client).detach();
            }
        } else if (sig == SIGINT || sig == SIGTERM) {
            request_stop();
        }
    }
}

std::unique_ptr<SleepWakeMonitor> make_sleep_wake_monitor(std::weak_ptr<KeelwayClient> on_sleep,
                                                          std::weak_ptr<KeelwayClient> on_wake) {
    return std::make_unique<SleepWakeMonitor>(
        [c = std::move(on_sleep)] {
            if (auto client = c.lock()) {
                client->notify_sleep();
            }
        },
        [c = std::move(on_wake)] {
            if (auto client = c.lock()) {
                client->notify_wake();
            }
        });
}

int run_client(const cxxopts::ParseResult& args) {
    toml::table root;
    std::string path = args["config"].as<std::string>();
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        errlog(g_log, "Failed parsing configuration: {}", e.description());
        return 1;
    }
    std::optional<KeelwayConfig> config = build_config(root);
    if (!config.has_value()) {
        errlog(g_log, "Failed to parse config");
        return 1;
    }
    if (!apply_cmd_args(*config, args)) {
        return 1;
    }
    Logger::set_default_level(config->loglevel);
    set_post_quantum_group_enabled(config->post_quantum_group_enabled);

    ClientCallbacks callbacks;
    callbacks.protect_socket = get_protect_socket_callback(*config);
    callbacks.verify_certificate = get_verify_certificate_callback();
    callbacks.state_changed = get_state_changed_callback();
    callbacks.connection_info = get_connection_info_callback();

    std::string bound_if;
    if (const auto* tun = std::get_if<TunListenerSettings>(&config->listener)) {
        bound_if = tun->bound_if;
    }

    auto client = std::make_shared<KeelwayClient>(std::move(*config), std::move(callbacks));
    set_current_client(client);

    auto network_monitor = std::make_unique<AutoNetworkMonitor>(
        [c = client.get()](VpnNetworkState state) { c->notify_network_change(state); }, bound_if,
        [c = client.get()] { return c->endpoint_addresses(); });
    std::unique_ptr<SleepWakeMonitor> sleep_monitor;
    int status = 0;
    if (!network_monitor->start()) {
        errlog(g_log, "Failed to start network monitor");
        status = 1;
    } else if (auto error = client->set_system_dns()) {
        errlog(g_log, "{}", error->str());
        status = 1;
    } else if (auto connect_error = client->connect(AutoSetup{}, ConnectOptions{})) {
        errlog(g_log, "{}", connect_error->str());
        status = 1;
    } else {
        sleep_monitor = make_sleep_wake_monitor(client, client);
        std::unique_lock lock(g_stop_mutex);
        g_stop_cv.wait(lock, [] { return !g_running.load(); });
        // A supervisor must tell a session the engine ended with an error (it never
        // came up, or it was lost for good) from a stop.
        if (g_run_failed) {
            status = 1;
        }
    }

    // The stop mutex is free here: stopping the engine raises the disconnected state,
    // whose callback takes it on the engine's thread.
    sleep_monitor.reset();
    network_monitor->stop();
    client->disconnect();
    network_monitor.reset();
    set_current_client(nullptr);
    client.reset();
    end_reconnect_threads();
    return status;
}

}  // namespace hc
