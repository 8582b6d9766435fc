// The stream connections of one upstream (plain DNS over TCP, DNS over TLS): many
// requests share each connection; a connection that closes leaves the list itself.
// A request goes to the first connected connection; while none is connected, new ones
// are opened up to the limit, then a random one of them is shared.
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

    // The connection for the next request: the first connected one in list order, else a
    // new one while there is room, else a random one of the list.
    ConnectionPtr get_connection();
    // A new connection for a request that the server left unanswered when it ended the
    // connection the request went over: made even with the list full, up to twice the
    // limit (beyond that, the usual choice). Each request goes over a fresh connection
    // at most once, so these are bounded by the requests such closes leave unanswered.
    ConnectionPtr get_fresh_connection();
    // Takes a closing connection out of the list, so that it is never handed out again.
    void remove_connection(const Connection* connection);

    std::list<ConnectionPtr>& connections() { return connections_; }
    const std::list<ConnectionPtr>& connections() const { return connections_; }
    std::shared_ptr<Upstream> upstream() const { return upstream_.lock(); }
    EventLoop& loop() const { return loop_; }
    const std::string& address() const { return address_; }
    uint64_t max_connections() const { return max_connections_; }

protected:
    // Makes one connection, appends it to the list and returns it.
    virtual ConnectionPtr create_connection() = 0;

    Logger log_{"ConnectionPoolBase"};
    uint64_t max_connections_;
    EventLoop& loop_;
    std::list<ConnectionPtr> connections_;
    std::weak_ptr<Upstream> upstream_;
    std::string address_;
};

// A pool whose connections are of kind T (made from the loop, the pool and the address).
template <typename T>
class ConnectionPool : public ConnectionPoolBase {
public:
    using ConnectionPoolBase::ConnectionPoolBase;

protected:
    ConnectionPtr create_connection() override {
        std::shared_ptr<ConnectionPoolBase> self = shared_from_this();
        auto connection = std::make_shared<T>(loop_, self, address_);
        connections_.push_back(connection);
        return connection;
    }
};

}  // namespace hc::dns
