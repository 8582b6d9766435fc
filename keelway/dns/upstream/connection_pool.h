// The stream connections of one upstream (plain DNS over TCP, DNS over TLS): many
// requests share each connection; a connection that closes leaves the list itself.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "keelway/common/logger.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

class ConnectionPoolBase : public std::enable_shared_from_this<ConnectionPoolBase> {
public:
    ConnectionPoolBase(EventLoop& loop, const UpstreamPtr& upstream, int32_t max_connections);
    ConnectionPoolBase(const ConnectionPoolBase&) = delete;
    ConnectionPoolBase& operator=(const ConnectionPoolBase&) = delete;
    virtual ~ConnectionPoolBase();

    // Takes a closing connection out of the list, so that it is never handed out again.
    void remove_connection(const Connection* connection);

    std::list<ConnectionPtr>& connections() { return connections_; }
    const std::list<ConnectionPtr>& connections() const { return connections_; }
    std::shared_ptr<Upstream> upstream() const { return upstream_.lock(); }
    EventLoop& loop() const { return loop_; }
    const std::string& address() const { return address_; }
    uint64_t max_connections() const { return max_connections_; }

protected:
    Logger log_{"ConnectionPoolBase"};
    uint64_t max_connections_;
    EventLoop& loop_;
    std::list<ConnectionPtr> connections_;
    std::weak_ptr<Upstream> upstream_;
    std::string address_;
};

}  // namespace hc::dns
