// The DNS proxy's start-up, shutdown and reapply: the filtering module, the forwarder and
// the listeners are built on the caller's thread before the loop thread starts; shutdown
// and reapply run on the loop thread.
#include "keelway/dns/proxy/dns_proxy.h"

#include <atomic>
#include <future>
#include <memory>
#include <utility>

namespace hc::dns {

// State behind the proxy. After `init`, the forwarder, the listeners and the filtering module are
// used on the loop thread.
struct DnsProxy::Impl {
    Logger log{"DNS proxy"};
    EventLoopPtr loop;
    // Empty before `init` and after a reapply whose forwarder failed to start; queries then get
    // empty answers.
    std::optional<DnsForwarder> forwarder;
    DnsProxySettings settings;
    DnsProxyEvents events;
    std::vector<DnsProxyListener::Ptr> listeners;
    std::shared_ptr<DnsFilterManager> filter_manager;
    // Dropped at the start of `deinit`; blocking queries still queued on the loop see it expired
    // and answer with empty bytes.
    std::shared_ptr<bool> alive;
    // Set once `deinit` has stopped the loop, so that a second one does not touch it.
    std::atomic<bool> stopped{false};
};

namespace {

// Must run on each new set of settings before a forwarder is built from it. It overwrites the
// per-upstream values: fallbacks bypass the proxy, and the one post-quantum setting goes to main,
// fallback and DNS64 upstreams alike.
void prepare_upstream_options(DnsProxySettings& settings) {
    for (UpstreamOptions& options : settings.fallbacks) {
        options.bypass_proxy = true;
    }
    for (UpstreamOptions& options : settings.upstreams) {
        options.post_quantum = settings.post_quantum_tls;
    }
    for (UpstreamOptions& options : settings.fallbacks) {
        options.post_quantum = settings.post_quantum_tls;
    }
    if (settings.dns64.has_value()) {
        for (UpstreamOptions& options : settings.dns64->upstreams) {
            options.post_quantum = settings.post_quantum_tls;
        }
    }
}

}  // namespace

DnsProxyListener::CreateResult DnsProxyListener::create_and_listen(const ListenerSettings& settings, DnsProxy* proxy,
                                                                   EventLoop* loop) {
    if (proxy == nullptr) {
        return make_error(PROXY_INIT_PROXY_IS_NULL);
    }
    // The handler keeps a raw pointer, so the proxy must outlive the listener; `deinit` drops the
    // listeners before anything else.
    return create_and_listen(
        settings,
        [proxy](Uint8View message, const DnsMessageInfo* info) { return proxy->handle_message(message, info); }, loop);
}

DnsProxy::DnsProxy() : impl_(std::make_unique<Impl>()) {}

// Does not call `deinit`, so the owner has to do that first for a proxy that was initialized.
// Listeners go before the forwarder they call into, and the loop goes last because the others were
// built on it.
DnsProxy::~DnsProxy() {
    if (impl_ == nullptr) {
        return;
    }
    impl_->alive.reset();
    impl_->filter_manager.reset();
    while (!impl_->listeners.empty()) {
        impl_->listeners.pop_back();
    }
    impl_->events = {};
    impl_->settings = {};
    impl_->forwarder.reset();
    impl_->loop.reset();
}

// Builds everything while the loop is not yet running, so no callback can see a half-built proxy.
// Each failure passes through `deinit`, which copes with whatever parts exist so far.
DnsProxyInitResult DnsProxy::init(DnsProxySettings settings, DnsProxyEvents events) {
    Impl& d = *impl_;
    infolog(d.log, "Initializing proxy module...");
    d.settings = std::move(settings);
    d.events = std::move(events);
    prepare_upstream_options(d.settings);
    d.alive = std::make_shared<bool>(true);
    // Lets `init` work again after an earlier `deinit`.
    d.stopped = false;

    d.loop = EventLoop::create();
    if (d.loop == nullptr) {
        deinit();
        return {false, make_error(PROXY_INIT_EVENT_LOOP_NOT_SET, "Failed to create event loop")};
    }
    // A forwarder shut down by an earlier `deinit` is still constructed; it is destroyed here
    // before a new one takes its place.
    d.forwarder.reset();
    d.forwarder.emplace();

    d.filter_manager = std::make_shared<DnsFilterManager>();
    DnsFilterManager::InitResult filter_result = d.filter_manager->init(d.settings);
    if (!filter_result.first) {
        // Removed first, so that `deinit` does not shut down a module that never came up. The
        // forwarder gets the same treatment below.
        d.filter_manager.reset();
        deinit();
        dbglog(d.log, "Filter init failed: {}", filter_result.second != nullptr ? filter_result.second->str() : "");
        return {false, filter_result.second};
    }

    if (Error<DnsProxyInitError> error = d.forwarder->init(d.loop, d.settings, d.events, d.filter_manager);
        error != nullptr) {
        d.forwarder.reset();
        deinit();
        dbglog(d.log, "Forwarder init failed: {}", error->str());
        return {false, error};
    }

    if (!d.settings.listeners.empty()) {
        infolog(d.log, "Initializing listeners...");
        for (ListenerSettings& entry : d.settings.listeners) {
            DnsProxyListener::CreateResult created = DnsProxyListener::create_and_listen(entry, this, d.loop.get());
            if (created.has_error()) {
                // Copied out before `deinit`, which also clears the settings that `entry` refers
                // to.
                Error<DnsProxyInitError> error = created.error();
                deinit();
                return {false, error};
            }
            // For a configured port of 0 this stores the one the system picked, which is how
            // `get_settings` can report it.
            entry.port = created.value()->get_listen_address().second.port();
            d.listeners.push_back(std::move(created.value()));
        }
    }

    // Last on purpose: queries that reached the sockets meanwhile wait there until the loop runs.
    d.loop->start();
    infolog(d.log, "Proxy module initialized");
    // The error slot may hold the filtering module's warning even though the start succeeded.
    return {true, filter_result.second};
}

void DnsProxy::deinit() {
    Impl& d = *impl_;
    d.alive.reset();
    if (d.loop == nullptr) {
        infolog(d.log, "Proxy module is not initialized, deinitialization is not needed");
        return;
    }
    // The atomic exchange lets one caller through; another one returns at once, without waiting
    // for the shutdown to finish.
    if (d.stopped.exchange(true)) {
        dbglog(d.log, "Proxy module is already deinitialized");
        return;
    }
    // After a failed `init` the loop has not been started yet, and the task below would never run
    // for `join` to complete.
    d.loop->start();
    // Torn down on the loop thread because the listeners' libuv handles belong to it. Listeners go
    // first to stop new queries, then the forwarder, then the filtering module it uses.
    d.loop->submit([this] {
        Impl& s = *impl_;
        infolog(s.log, "Deinitializing proxy module...");
        infolog(s.log, "Shutting down listeners...");
        while (!s.listeners.empty()) {
            s.listeners.pop_back();
        }
        infolog(s.log, "Shutting down listeners done");
        if (s.forwarder.has_value()) {
            s.forwarder->deinit();
        }
        if (s.filter_manager != nullptr) {
            s.filter_manager->deinit();
        }
        infolog(s.log, "Stopping event loop");
        s.loop->stop();
        infolog(s.log, "Stopping event loop done");
    });
    infolog(d.log, "Joining event loop");
    d.loop->join();
    infolog(d.log, "Joining event loop done");
    infolog(d.log, "Proxy module deinitialized");
    // Only after the join, when no loop code can be reading the settings any more.
    d.settings = DnsProxySettings{};
}

DnsProxyInitResult DnsProxy::reapply_settings(DnsProxySettings settings, uint32_t options) {
    Impl& d = *impl_;
    if (d.loop == nullptr || d.stopped) {
        return {false, make_error(PROXY_INIT_PROXY_NOT_SET)};
    }
    // std::function must be copyable, so the settings travel in a shared holder and are moved out
    // once, not copied along with the callable.
    auto holder = std::make_shared<DnsProxySettings>(std::move(settings));
    std::future<DnsProxyInitResult> future = d.loop->async<DnsProxyInitResult>(std::function<DnsProxyInitResult()>(
        [this, holder, options] { return reapply_settings_internal(std::move(*holder), options); }));
    return future.get();
}

// With options 1 the forwarder is rebuilt and the old filter lists are kept; with 2 only the
// filter lists are taken and the forwarder stays; with 3 both are replaced. It never suspends, so
// no query runs between its steps.
DnsProxyInitResult DnsProxy::reapply_settings_internal(DnsProxySettings settings, uint32_t options) {
    Impl& d = *impl_;
    infolog(d.log, "Reapplying settings, reapply_options={}", options);
    if ((options & (REAPPLY_SETTINGS | REAPPLY_FILTERS)) == 0) {
        dbglog(d.log, "Nothing to reapply");
        return {true, nullptr};
    }
    bool reapply_settings = (options & REAPPLY_SETTINGS) != 0;
    bool reapply_filters = (options & REAPPLY_FILTERS) != 0;
    if (reapply_settings) {
        // Listeners are not rebuilt here, so their settings, with the bound ports, carry over from
        // the running configuration.
        settings.listeners = std::move(d.settings.listeners);
        if (!reapply_filters) {
            settings.filter_params = std::move(d.settings.filter_params);
        }
        d.settings = std::move(settings);
        prepare_upstream_options(d.settings);
    } else {
        d.settings.filter_params = std::move(settings.filter_params);
    }

    std::shared_ptr<DnsFilterManager> new_manager;
    Error<DnsProxyInitError> warning;
    if (reapply_filters) {
        // The new module is built before the old one is touched: if its lists fail to load, the
        // running module and forwarder stay in place.
        new_manager = std::make_shared<DnsFilterManager>();
        DnsFilterManager::InitResult result = new_manager->init(d.settings);
        if (!result.first) {
            dbglog(d.log, "Filter init failed: {}", result.second != nullptr ? result.second->str() : "");
            new_manager->deinit();
            return {false, result.second};
        }
        warning = result.second;
    }
    // The old forwarder goes before the filtering module it was given.
    if (reapply_settings && d.forwarder.has_value()) {
        d.forwarder->deinit();
        d.forwarder.reset();
    }
    if (new_manager != nullptr) {
        if (d.filter_manager != nullptr) {
            d.filter_manager->deinit();
        }
        d.filter_manager = std::move(new_manager);
        // The forwarder survives a filters-only reapply, so answers cached under the old lists are
        // dropped and it is pointed at the new module.
        if (!reapply_settings && d.forwarder.has_value()) {
            d.forwarder->clear_cache();
            d.forwarder->set_filter_manager(d.filter_manager);
        }
    }
    if (reapply_settings) {
        d.forwarder.emplace();
        if (Error<DnsProxyInitError> error = d.forwarder->init(d.loop, d.settings, d.events, d.filter_manager);
            error != nullptr) {
            // Leaves the proxy running without a forwarder: the listeners stay open but send no
            // answers until a later reapply with new settings succeeds.
            d.forwarder.reset();
            dbglog(d.log, "Forwarder init failed: {}", error->str());
            return {false, error};
        }
    }
    infolog(d.log, "Settings reapplied successfully");
    return {true, reapply_filters ? warning : nullptr};
}

const DnsProxySettings& DnsProxy::get_settings() const {
    return impl_->settings;
}

DnsForwarder* DnsProxy::forwarder() const {
    return impl_->forwarder.has_value() ? &*impl_->forwarder : nullptr;
}

coro::Task<Uint8Vector> DnsProxy::handle_message(Uint8View message, const DnsMessageInfo* info) {
    DnsForwarder* forwarder = this->forwarder();
    if (forwarder == nullptr) {
        co_return Uint8Vector{};
    }
    co_return co_await forwarder->handle_message(message, info);
}

// Posts the query to the loop and blocks on a future. `message` and `info` are captured without a
// copy, which works because the caller stays blocked here while they are in use.
Uint8Vector DnsProxy::handle_message_sync(Uint8View message, const DnsMessageInfo* info) {
    Impl& d = *impl_;
    if (d.loop == nullptr || d.stopped) {
        return {};
    }
    std::weak_ptr<bool> alive = d.alive;
    // Shared, because the answer may arrive long after the posted task has returned.
    auto promise = std::make_shared<std::promise<Uint8Vector>>();
    std::future<Uint8Vector> future = promise->get_future();
    d.loop->submit([this, alive, promise, message, info] {
        if (alive.expired() || !impl_->forwarder.has_value()) {
            promise->set_value({});
            return;
        }
        coro::detach(handle_message(message, info),
                     [promise](Uint8Vector answer) { promise->set_value(std::move(answer)); });
    });
    return future.get();
}

bool DnsProxy::match_fallback_domains(Uint8View query) const {
    Impl& d = *impl_;
    if (d.loop == nullptr || d.stopped) {
        return false;
    }
    // Asked on the loop thread because a reapply replaces `filter_manager` there.
    std::future<bool> future = d.loop->async<bool>(std::function<bool()>(
        [this, query] { return impl_->filter_manager != nullptr && impl_->filter_manager->match_fallback(query); }));
    return future.get();
}

}  // namespace hc::dns
