/*
 * Watches which network interface carries the default route and reports changes to a handler. A
 * source thread listens on a netlink socket, reads the routing tables again after a burst of
 * notices and passes the result to NetworkMonitorImpl. The first result only sets the starting
 * point and releases start, which blocks for it; later ones go through an event on the libevent
 * loop if one was given, otherwise they are handled on the source thread. mutex_ guards the path,
 * queue and current interface shared by these threads.
 */
#include "keelway/common/network_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <event2/event.h>

#include "keelway/common/net_utils.h"
#include "keelway/common/route_resolver.h"

namespace hc::utils {

// Relies on path.interfaces being ordered by preference, so the first name that is no tunnel wins;
// with none left the result is empty.
std::string interface_name_of(const NetworkPath& path, std::string_view own_tunnel) {
    for (const std::string& name : path.interfaces) {
        if (is_tunnel_interface_name(name, own_tunnel)) {
            continue;
        }
        return name;
    }
    return {};
}

namespace {

bool interface_is_up(int fd, const std::string& name) {
    ifreq req{};
    // req is zeroed and its last name byte is left alone, so a name cut at 15 characters still
    // ends in NUL.
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
        return false;
    }
    return (req.ifr_flags & IFF_UP) && (req.ifr_flags & IFF_RUNNING);
}

}  // namespace

NetworkPath read_network_path() {
    struct DefaultRoute {
        uint32_t priority;
        std::string name;
    };
    std::vector<DefaultRoute> defaults;
    // Needed just for the flag queries of interface_is_up; if it fails, no route counts and the
    // path is not satisfied.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int family : {AF_INET, AF_INET6}) {
        auto table = dump_routing_table(family);
        // A family that cannot be read does not hide the default routes of the other.
        if (table.has_error()) {
            continue;
        }
        for (const RouteEntry& entry : table.value()) {
            // A default route has an all-zero mask; an empty mask passes too, as all_of holds for
            // an empty range.
            bool is_default = !entry.reject &&
                              std::all_of(entry.netmask.begin(), entry.netmask.end(), [](uint8_t b) { return b == 0; });
            char name[IF_NAMESIZE] = {};
            if (!is_default || if_indextoname(entry.if_index, name) == nullptr) {
                continue;
            }
            if (fd >= 0 && interface_is_up(fd, name)) {
                defaults.push_back({entry.priority, name});
            }
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    // Lower priority numbers come first, and the stable sort keeps IPv4 before IPv6 on a tie.
    // Given wlan0 at 600, eth0 at 100 and eth0 again at 1024, the path lists eth0, then wlan0.
    std::stable_sort(defaults.begin(), defaults.end(),
                     [](const DefaultRoute& a, const DefaultRoute& b) { return a.priority < b.priority; });
    NetworkPath path;
    path.satisfied = !defaults.empty();
    for (const auto& route : defaults) {
        if (std::find(path.interfaces.begin(), path.interfaces.end(), route.name) == path.interfaces.end()) {
            path.interfaces.push_back(route.name);
        }
    }
    return path;
}

std::string interface_towards(const std::vector<SocketAddress>& addresses, std::string_view own_tunnel) {
    if (addresses.empty()) {
        return {};
    }
    // Read afresh each time: the question is asked because the routes changed.
    NetlinkRouteResolver resolver(dump_routing_table, std::chrono::steady_clock::duration::max());
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string found;
    for (const SocketAddress& address : addresses) {
        std::optional<uint32_t> index = resolver.resolve(address);
        char name[IF_NAMESIZE] = {};
        // The first address routed over a running interface that is no tunnel decides, so the
        // order of addresses matters.
        if (!index.has_value() || if_indextoname(*index, name) == nullptr ||
            is_tunnel_interface_name(name, own_tunnel) || fd < 0 || !interface_is_up(fd, name)) {
            continue;
        }
        found = name;
        break;
    }
    if (fd >= 0) {
        close(fd);
    }
    return found;
}

namespace {

class NetlinkPathSource : public NetworkPathSource {
public:
    // The thread must be joined here, as destroying a joinable std::thread ends the program.
    ~NetlinkPathSource() override { stop(); }

    bool start(UpdateHandler handler) override {
        sock_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (sock_ < 0) {
            return false;
        }
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || wake_ < 0) {
            close_fds();
            return false;
        }
        thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
        return true;
    }

    void stop() override {
        // Must run on another thread than the handler, since a thread cannot join itself. The
        // descriptors are closed after the join, when nothing polls them any more.
        if (thread_.joinable()) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof(one));
            thread_.join();
        }
        close_fds();
    }

private:
    void run(const UpdateHandler& handler) {
        // Subscribed before the first read, so no change between them is missed.
        handler(read_network_path());
        char buffer[8192];
        while (true) {
            pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Checked before the socket, so a stop is not held up by pending notices.
            if (fds[1].revents != 0) {
                return;
            }
            // A burst of notices makes one update.
            while (recv(sock_, buffer, sizeof(buffer), 0) > 0) {
            }
            // The notices serve only as a signal: their contents are ignored, so one cut short by
            // the buffer loses nothing.
            handler(read_network_path());
        }
    }

    void close_fds() {
        if (sock_ >= 0) {
            close(sock_);
            sock_ = -1;
        }
        if (wake_ >= 0) {
            close(wake_);
            wake_ = -1;
        }
    }

    int sock_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkPathSource> make_netlink_path_source() {
    return std::make_unique<NetlinkPathSource>();
}

std::unique_ptr<NetworkMonitor> NetworkMonitor::create(Handler handler) {
    return std::make_unique<NetworkMonitorImpl>(std::move(handler), make_netlink_path_source);
}

NetworkMonitorImpl::NetworkMonitorImpl(Handler handler, SourceFactory source_factory)
    : NetworkMonitor(std::move(handler)), source_factory_(std::move(source_factory)) {}

NetworkMonitorImpl::~NetworkMonitorImpl() {
    stop();
}

void NetworkMonitorImpl::start() {
    dbglog(log_, "...");
    if (source_ != nullptr) {
        return;
    }
    auto source = source_factory_();
    if (source == nullptr || !source->start([this](const NetworkPath& path) { on_update(path); })) {
        errlog(log_, "Failed to create path monitor");
        return;
    }
    // Set only after a successful start, so is_running stays false on failure. The wait below
    // needs a source that sends a first update unasked.
    source_ = std::move(source);
    std::unique_lock lock(mutex_);
    initialised_cv_.wait(lock, [this] { return initialised_; });
}

void NetworkMonitorImpl::start(event_base* base) {
    if (base == nullptr) {
        start();
        return;
    }
    if (source_ != nullptr) {
        dbglog(log_, "...");
        return;
    }
    // Created before the source starts, because on_update reads post_event_ on the source thread
    // without a lock. It has no descriptor or timeout and fires through event_active alone, which
    // needs libevent's thread support as it is called from that thread.
    post_event_ = event_new(base, -1, 0, &NetworkMonitorImpl::run_posted_updates, this);
    if (post_event_ == nullptr) {
        errlog(log_, "Failed to create path monitor");
        return;
    }
    start();
    if (source_ == nullptr) {
        event_free(post_event_);
        post_event_ = nullptr;
    }
}

void NetworkMonitorImpl::stop() {
    dbglog(log_, "...");
    if (source_ == nullptr) {
        return;
    }
    // Joins the update thread first: nothing runs any more when the state is cleared.
    source_->stop();
    source_.reset();
    if (post_event_ != nullptr) {
        // Waits for a posted run that is under way on the loop thread, and drops one not yet run.
        event_free(post_event_);
        post_event_ = nullptr;
    }
    std::scoped_lock lock(mutex_);
    posted_.clear();
    initialised_ = false;
    current_interface_.clear();
}

std::string NetworkMonitorImpl::get_interface_name() {
    if (is_running()) {
        std::scoped_lock lock(mutex_);
        return interface_name_of(last_path_, tunnel_interface_name());
    }
    // Not running: starts just long enough to receive a path, blocking the caller meanwhile.
    start();
    std::string name;
    {
        std::scoped_lock lock(mutex_);
        name = interface_name_of(last_path_, tunnel_interface_name());
    }
    stop();
    return name;
}

bool NetworkMonitorImpl::is_running() {
    return source_ != nullptr;
}

void NetworkMonitorImpl::on_update(const NetworkPath& path) {
    if (post_event_ != nullptr) {
        std::unique_lock lock(mutex_);
        // The first update is not posted but applied on this thread: start may be blocking the
        // loop thread until it comes, so the loop could never run it.
        if (initialised_) {
            posted_.push_back(path);
            lock.unlock();
            // Activating an event that is already active adds nothing: one run takes every posted update.
            event_active(post_event_, EV_TIMEOUT, 1);
            return;
        }
    }
    apply_update(path);
}

void NetworkMonitorImpl::run_posted_updates(int, short, void* arg) {
    auto* self = static_cast<NetworkMonitorImpl*>(arg);
    std::deque<NetworkPath> paths;
    {
        std::scoped_lock lock(self->mutex_);
        // Taking the queue in one swap lets handlers run unlocked while the source thread queues
        // more; the order is kept.
        paths.swap(self->posted_);
    }
    for (const NetworkPath& path : paths) {
        self->apply_update(path);
    }
}

void NetworkMonitorImpl::apply_update(const NetworkPath& path) {
    bool was_initialised;
    {
        std::scoped_lock lock(mutex_);
        last_path_ = path;
        // Read now, because changed_handler sets initialised_ and the waiter in start has to be
        // woken after that.
        was_initialised = initialised_;
    }
    changed_handler();
    if (!was_initialised) {
        initialised_cv_.notify_all();
    }
}

void NetworkMonitorImpl::changed_handler() {
    bool connected;
    std::string name;
    bool initialised;
    {
        std::scoped_lock lock(mutex_);
        connected = last_path_.satisfied;
        name = interface_name_of(last_path_, tunnel_interface_name());
        initialised = initialised_;
        if (!initialised) {
            current_interface_ = name;
            initialised_ = true;
        }
    }
    dbglog(log_, "is_satisfied: {}", connected);
    if (initialised) {
        handle_network_change(name, connected);
    }
}

void NetworkMonitorImpl::handle_network_change(const std::string& name, bool connected) {
    if (!connected) {
        dbglog(log_, "Network not connected");
        // Each unsatisfied update is reported, even several in a row. current_interface_ is then
        // cleared so that a return to the same interface is reported as well.
        if (handler_) {
            handler_("", false);
        }
        std::scoped_lock lock(mutex_);
        current_interface_.clear();
        return;
    }
    {
        std::scoped_lock lock(mutex_);
        // Updates that keep the interface are dropped: after a start on eth0, the updates eth0,
        // wlan0, wlan0 call the handler once.
        if (name == current_interface_) {
            return;
        }
        current_interface_ = name;
    }
    dbglog(log_, "Network connected {}", name);
    if (handler_) {
        handler_(name, true);
    }
}

}  // namespace hc::utils
