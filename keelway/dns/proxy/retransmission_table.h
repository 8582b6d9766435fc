// Counts the UDP requests in flight per message id and client, so that a client
// sending the same query again while the first copy is handled is recognised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "keelway/common/socket_address.h"

namespace hc::dns {

class RetransmissionTable {
public:
    // The key's new count: 1 for the only copy in flight, more for a repeat.
    uint32_t register_request(uint16_t id, const SocketAddress& peer);
    // Removes the key whatever its count and returns that count (0 when absent).
    uint32_t forget_request(uint16_t id, const SocketAddress& peer);

private:
    struct RequestKey {
        uint16_t id = 0;
        SocketAddress peer;
        bool operator==(const RequestKey& other) const = default;
    };
    struct KeyHash {
        size_t operator()(const RequestKey& key) const { return hash_combine(key.peer.hash(), key.id); }
    };

    std::mutex mutex_;
    std::unordered_map<RequestKey, uint32_t, KeyHash> counts_;
};

}  // namespace hc::dns
