/*
 * Keeps one count per key under a mutex, so that concurrent callers see consistent counts.
 */
#include "keelway/dns/proxy/retransmission_table.h"

namespace hc::dns {

uint32_t RetransmissionTable::register_request(uint16_t id, const SocketAddress& peer) {
    std::scoped_lock lock{mutex_};
    // A missing key is inserted with 0 first, so its first registration returns 1.
    return ++counts_[RequestKey{id, peer}];
}

uint32_t RetransmissionTable::forget_request(uint16_t id, const SocketAddress& peer) {
    std::scoped_lock lock{mutex_};
    auto it = counts_.find(RequestKey{id, peer});
    if (it == counts_.end()) {
        return 0;
    }
    uint32_t count = it->second;
    counts_.erase(it);
    return count;
}

}  // namespace hc::dns
