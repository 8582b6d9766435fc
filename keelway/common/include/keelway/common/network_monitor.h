// Which physical interface carries the system's traffic, and is the network usable?
// The decision logic is platform-free over a source of path updates; on Linux the
// source watches rtnetlink on a thread of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"

struct event;
struct event_base;

namespace hc::utils {

// One view of the network: usable or not, and its interfaces in order of preference.
struct NetworkPath {
    bool satisfied = false;
    std::vector<std::string> interfaces;
};

// Delivers path updates on a thread of its own: the first one soon after start.
class NetworkPathSource {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;
    virtual ~NetworkPathSource() = default;
    virtual bool start(UpdateHandler handler) = 0;
    // Returns when no update is running any more and none will come.
    virtual void stop() = 0;
};

// The first interface that is not a tunnel: names beginning with "utun" or "ipsec", and
// our own TUN device's name when one is given, are skipped.
std::string interface_name_of(const NetworkPath& path, std::string_view own_tunnel = {});

// Default routes through interfaces that are up; interfaces ordered by route metric.
NetworkPath read_network_path();
// The interface of the routing table's route to the first of the addresses that has one
// through an interface that is up and no tunnel; "" when none has.
std::string interface_towards(const std::vector<SocketAddress>& addresses, std::string_view own_tunnel = {});
std::unique_ptr<NetworkPathSource> make_netlink_path_source();

class NetworkMonitor {
public:
    using Handler = std::function<void(const std::string& interface_name, bool connected)>;

    explicit NetworkMonitor(Handler handler) : handler_(std::move(handler)) {}
    virtual ~NetworkMonitor() = default;
    // Returns once the first update is in; the handler runs on the monitor's own thread.
    virtual void start() = 0;
    // The same, but the handler runs on the thread that runs base (the first update, which
    // never calls the handler, is taken where it arrives, so this may be called on that
    // thread). base must accept activations from other threads (a VpnEventLoop's base does);
    // stop the monitor before base is freed.
    virtual void start(event_base* base) = 0;
    // Never from the handler.
    virtual void stop() = 0;
    virtual std::string get_interface_name() = 0;
    virtual bool is_running() = 0;

    static std::unique_ptr<NetworkMonitor> create(Handler handler);

    // The name of the tunnel client's own TUN device, never reported as the outbound
    // interface (empty: none). May be set at any time, from any thread.
    void set_tunnel_interface_name(std::string name) {
        std::scoped_lock lock(tunnel_name_mutex_);
        tunnel_name_ = std::move(name);
    }
    std::string tunnel_interface_name() const {
        std::scoped_lock lock(tunnel_name_mutex_);
        return tunnel_name_;
    }

protected:
    Handler handler_;

private:
    mutable std::mutex tunnel_name_mutex_;
    std::string tunnel_name_;
};

class NetworkMonitorImpl : public NetworkMonitor {
public:
    using SourceFactory = std::function<std::unique_ptr<NetworkPathSource>()>;

    NetworkMonitorImpl(Handler handler, SourceFactory source_factory);
    ~NetworkMonitorImpl() override;

    void start() override;
    void start(event_base* base) override;
    void stop() override;
    std::string get_interface_name() override;
    bool is_running() override;

private:
    static void run_posted_updates(int fd, short what, void* arg);
    void on_update(const NetworkPath& path);
    void apply_update(const NetworkPath& path);
    void changed_handler();
    void handle_network_change(const std::string& name, bool connected);

    Logger log_{"NETWORK_MONITORING"};
    SourceFactory source_factory_;
    std::unique_ptr<NetworkPathSource> source_;
    event* post_event_ = nullptr;  // set while started with a base; written only with no update thread
    std::mutex mutex_;             // guards the fields below between the caller and the update thread
    std::deque<NetworkPath> posted_;
    std::condition_variable initialised_cv_;
    std::string current_interface_;
    NetworkPath last_path_;
    bool initialised_ = false;
};

}  // namespace hc::utils
