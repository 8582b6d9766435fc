// The run of keelway_client: the process entry and command line, the normal run with
// its signal thread, and the callbacks the run gives the client object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <cxxopts.hpp>

#include "keelway/client/client.h"
#include "keelway/client/config.h"
#include "keelway/client/sleep_wake_monitor.h"

namespace hc {

inline constexpr const char* KEELWAY_CLIENT_VERSION = "1.3.0";

// The stop state of the process's one run. g_running is changed only under
// g_stop_mutex, together with a notification of g_stop_cv; g_run_failed is set there
// when the engine ended the session with an error before any stop was asked for.
extern std::atomic<bool> g_running;
extern std::atomic<bool> g_run_failed;
extern std::mutex g_stop_mutex;
extern std::condition_variable g_stop_cv;
// Clears g_running and wakes the run; failed: the engine ended the session with an
// error, which makes the run's status 1 unless a stop came first.
void request_stop(bool failed = false);

// The process entry (main calls it).
int keelway_main(int argc, char** argv);

// The normal run; 0 after a stop signal or a clean end of the session, 1 when it could
// not start or the engine ended the session with an error.
int run_client(const cxxopts::ParseResult& args);

// The only thread that receives SIGHUP, SIGINT and SIGTERM (blocked everywhere else).
void signal_thread_main(sigset_t signals);

std::unique_ptr<SleepWakeMonitor> make_sleep_wake_monitor(std::weak_ptr<KeelwayClient> on_sleep,
                                                          std::weak_ptr<KeelwayClient> on_wake);

// The callbacks of the run (logger KEELWAY_CLIENT_APP). The protect callback binds engine
// sockets to the outbound interface for a TUN listener and leaves them alone for SOCKS.
std::function<void(SocketProtectEvent*)> get_protect_socket_callback(const KeelwayConfig& config);
std::function<void(VpnVerifyCertificateEvent*)> get_verify_certificate_callback();
std::function<void(VpnStateChangedEvent*)> get_state_changed_callback();
std::function<void(VpnConnectionInfoEvent*)> get_connection_info_callback();

}  // namespace hc
