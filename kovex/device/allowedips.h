// Longest-prefix match from inner addresses to peers: one binary trie per address family.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "kovex/device/handshake.h"

namespace kovex::device {

struct Prefix {
    std::array<uint8_t, 16> addr{};
    uint8_t addrLen = 4;  // 4 or 16
    uint8_t bits = 0;
    // "10.0.0.0/8", "2001:db8::/32"; none when it does not parse.
    static std::optional<Prefix> Parse(std::string_view text);
    std::span<const uint8_t> Bytes() const { return {addr.data(), addrLen}; }
};

struct TrieEntry {
    std::shared_ptr<PeerCore> peer;
    TrieEntry* child[2] = {nullptr, nullptr};
    TrieEntry** parentSlot = nullptr;  // the slot that holds this node
    TrieEntry* parentNode = nullptr;   // the node owning that slot; none for a table root
    uint8_t parentBitType = 2;         // 0 or 1: which child slot of parentNode; 2: root slot
    uint8_t cidr = 0;
    uint8_t bitAtByte = 0;
    uint8_t bitAtShift = 0;
    uint8_t len = 4;
    std::array<uint8_t, 16> bits{};
    std::optional<std::list<TrieEntry*>::iterator> perPeerElem;
};

class AllowedIPs {
public:
    AllowedIPs() = default;
    ~AllowedIPs();
    AllowedIPs(const AllowedIPs&) = delete;
    AllowedIPs& operator=(const AllowedIPs&) = delete;

    void Insert(const Prefix& prefix, const std::shared_ptr<PeerCore>& peer);
    void Remove(const Prefix& prefix, const std::shared_ptr<PeerCore>& peer);
    void RemoveByPeer(const std::shared_ptr<PeerCore>& peer);
    // Address of 4 or 16 bytes.
    std::shared_ptr<PeerCore> Lookup(std::span<const uint8_t> address) const;
    // The prefixes a peer owns, in the order they were given to it.
    std::vector<Prefix> EntriesForPeer(const std::shared_ptr<PeerCore>& peer) const;

private:
    mutable std::shared_mutex mutex_;
    TrieEntry* IPv4_ = nullptr;
    TrieEntry* IPv6_ = nullptr;
};

}  // namespace kovex::device
