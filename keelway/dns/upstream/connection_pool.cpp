#include "keelway/dns/upstream/connection_pool.h"

#include <iterator>
#include <random>

#include "keelway/dns/common/utils.h"
#include "keelway/dns/net/dns_framed_connection.h"

namespace hc::dns {

ConnectionPoolBase::ConnectionPoolBase(EventLoop& loop, const UpstreamPtr& upstream, int32_t max_connections)
    : max_connections_(static_cast<uint64_t>(max_connections < 0 ? 0 : max_connections)),
      loop_(loop),
      upstream_(upstream),
      address_(upstream != nullptr ? upstream->options().address : std::string{}) {
    tracelog(log_, "{}: {} Created", "ConnectionPoolBase", mask_url_credentials(address_));
}

ConnectionPoolBase::~ConnectionPoolBase() {
    tracelog(log_, "{}: {} Destroyed", "~ConnectionPoolBase", mask_url_credentials(address_));
}

namespace {

// One generator per thread: pools of different loops draw at the same time without a lock.
std::mt19937& thread_generator() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

}  // namespace

ConnectionPtr ConnectionPoolBase::get_connection() {
    for (const ConnectionPtr& connection : connections_) {
        if (connection->state() == Connection::CS_CONNECTED) {
            return connection;
        }
    }
    if (connections_.size() < max_connections_) {
        return create_connection();
    }
    if (connections_.empty()) {
        return nullptr;
    }
    std::uniform_int_distribution<size_t> pick{0, connections_.size() - 1};
    auto it = connections_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(thread_generator())));
    return *it;
}

ConnectionPtr ConnectionPoolBase::get_fresh_connection() {
    if (connections_.size() < 2 * max_connections_) {
        return create_connection();
    }
    return get_connection();
}

void ConnectionPoolBase::remove_connection(const Connection* connection) {
    connections_.remove_if([connection](const ConnectionPtr& c) { return c.get() == connection; });
}

}  // namespace hc::dns
