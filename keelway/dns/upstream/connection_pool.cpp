#include "keelway/dns/upstream/connection_pool.h"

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

void ConnectionPoolBase::remove_connection(const Connection* connection) {
    connections_.remove_if([connection](const ConnectionPtr& c) { return c.get() == connection; });
}

}  // namespace hc::dns
