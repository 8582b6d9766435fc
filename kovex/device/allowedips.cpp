/*
 * Maps IP prefixes to peers and finds the peer with the longest prefix containing an address. Each
 * address family has a binary trie whose nodes test the one bit after their prefix; a node without
 * a peer only joins two subtrees. Nodes with a peer are also listed in that peer's trieEntries, so
 * its prefixes can be listed or removed without walking the tries, and each change must keep trie
 * and list in step. The methods of AllowedIPs hold mutex_, shared for reads and exclusive for
 * changes; the helpers rely on that, and the lists are covered by the same lock.
 */
#include "kovex/device/allowedips.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace kovex::device {

namespace {

// Being noreturn, it lets callers leave variables unset on the branch that ends here.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

uint64_t be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

unsigned commonBits(const uint8_t* a, const uint8_t* b, uint8_t len) {
    if (len == 4) {
        uint32_t x = (static_cast<uint32_t>(a[0] ^ b[0]) << 24) | (static_cast<uint32_t>(a[1] ^ b[1]) << 16) |
                     (static_cast<uint32_t>(a[2] ^ b[2]) << 8) | static_cast<uint32_t>(a[3] ^ b[3]);
        return static_cast<unsigned>(std::countl_zero(x));
    }
    if (len == 16) {
        uint64_t x = be64(a) ^ be64(b);
        if (x != 0) return static_cast<unsigned>(std::countl_zero(x));
        return 64 + static_cast<unsigned>(std::countl_zero(be64(a + 8) ^ be64(b + 8)));
    }
    fatal("Wrong size bit string");
}

// Picks the child by the first bit after the node's prefix. Must not be used on a full-length
// node: a /32 has bitAtByte 4, one past its address.
unsigned choose(const TrieEntry* node, const uint8_t* addr) {
    return (addr[node->bitAtByte] >> node->bitAtShift) & 1;
}

void maskSelf(TrieEntry* node) {
    if ((node->len != 4 && node->len != 16) || node->cidr > node->len * 8) return;
    unsigned remaining = node->cidr;
    for (unsigned i = 0; i < node->len; ++i) {
        uint8_t m;
        if (remaining >= 8) {
            m = 0xff;
            remaining -= 8;
        } else {
            m = static_cast<uint8_t>(0xff << (8 - remaining));
            remaining = 0;
        }
        node->bits[i] &= m;
    }
}

// Keeps the list position in the node, so that taking it out later needs no search.
void addToPeerEntries(TrieEntry* node) {
    auto& list = node->peer->trieEntries;
    node->perPeerElem = list.insert(list.end(), node);
}

// Call it before node->peer changes, since the list is found through that pointer. For a node that
// is in no list it does nothing.
void removeFromPeerEntries(TrieEntry* node) {
    if (node->perPeerElem && node->peer) node->peer->trieEntries.erase(*node->perPeerElem);
    node->perPeerElem.reset();
}

TrieEntry* newNode(const std::shared_ptr<PeerCore>& peer, const uint8_t* addr, uint8_t len, uint8_t cidr) {
    auto* n = new TrieEntry;
    n->peer = peer;
    n->len = len;
    std::memcpy(n->bits.data(), addr, len);
    n->cidr = cidr;
    // For a /12 the branching bit is in byte 1 at shift 3.
    n->bitAtByte = static_cast<uint8_t>(cidr / 8);
    n->bitAtShift = static_cast<uint8_t>(7 - (cidr % 8));
    maskSelf(n);
    return n;
}

// Type is the child index 0 or 1, or 2 for the root slot. The slot pointer lets a node be replaced
// without knowing what it hangs from.
void hang(TrieEntry* node, TrieEntry** slot, TrieEntry* parentNode, uint8_t type) {
    node->parentSlot = slot;
    node->parentNode = parentNode;
    node->parentBitType = type;
    *slot = node;
}

// Where `down` hung: under `parent` (chosen by `bits`) or in the root slot.
void hangWhereDownWas(TrieEntry* node, TrieEntry* parent, TrieEntry** root) {
    if (!parent) {
        hang(node, root, nullptr, 2);
    } else {
        unsigned bit = choose(parent, node->bits.data());
        hang(node, &parent->child[bit], parent, static_cast<uint8_t>(bit));
    }
}

// Finds the deepest node whose prefix contains the given one; true means it is the same prefix. A
// null node means that nothing contains it, so the new node belongs at the root.
std::pair<TrieEntry*, bool> nodePlacement(TrieEntry* root, const uint8_t* addr, uint8_t len, uint8_t cidr) {
    TrieEntry* candidate = nullptr;
    TrieEntry* node = root;
    while (node && node->cidr <= cidr && commonBits(node->bits.data(), addr, len) >= node->cidr) {
        if (node->cidr == cidr) return {node, true};
        candidate = node;
        // A full-length prefix has no branching bit below it.
        if (node->bitAtByte >= len) break;
        node = node->child[choose(node, addr)];
    }
    return {candidate, false};
}

void insert(TrieEntry** root, const uint8_t* addr, uint8_t len, uint8_t cidr, const std::shared_ptr<PeerCore>& peer) {
    if (!*root) {
        TrieEntry* n = newNode(peer, addr, len, cidr);
        addToPeerEntries(n);
        hang(n, root, nullptr, 2);
        return;
    }
    auto [node, exact] = nodePlacement(*root, addr, len, cidr);
    // Covers a prefix that moves to another peer as well as a joining node that now gets a peer of
    // its own.
    if (exact) {
        removeFromPeerEntries(node);
        node->peer = peer;
        addToPeerEntries(node);
        return;
    }
    TrieEntry* fresh = newNode(peer, addr, len, cidr);
    addToPeerEntries(fresh);
    TrieEntry* down;
    if (!node) {
        down = *root;
    } else {
        unsigned bit = choose(node, fresh->bits.data());
        down = node->child[bit];
        if (!down) {
            hang(fresh, &node->child[bit], node, static_cast<uint8_t>(bit));
            return;
        }
    }
    unsigned common = std::min<unsigned>(commonBits(down->bits.data(), fresh->bits.data(), len), cidr);
    // The new prefix contains down, so it goes between down and its former parent.
    if (common == cidr) {
        unsigned bit = choose(fresh, down->bits.data());
        hang(down, &fresh->child[bit], fresh, static_cast<uint8_t>(bit));
        hangWhereDownWas(fresh, node, root);
        return;
    }
    TrieEntry* branch = newNode(nullptr, fresh->bits.data(), len, static_cast<uint8_t>(common));
    unsigned dbit = choose(branch, down->bits.data());
    hang(down, &branch->child[dbit], branch, static_cast<uint8_t>(dbit));
    unsigned fbit = choose(branch, fresh->bits.data());
    hang(fresh, &branch->child[fbit], branch, static_cast<uint8_t>(fbit));
    hangWhereDownWas(branch, node, root);
}

void zeroizeAndDelete(TrieEntry* node) {
    delete node;
}

// Takes the peer off the node and frees whatever the trie no longer needs, which can include the
// parent. Neither may be used by the caller afterwards.
void remove(TrieEntry* node) {
    removeFromPeerEntries(node);
    node->peer.reset();
    // Still needed to join its two subtrees, so it stays without a peer.
    if (node->child[0] && node->child[1]) return;
    TrieEntry* child = node->child[0] ? node->child[0] : node->child[1];
    if (child) {
        child->parentSlot = node->parentSlot;
        child->parentNode = node->parentNode;
        child->parentBitType = node->parentBitType;
    }
    *node->parentSlot = child;
    // If a child moved up, the parent has as many children as before; in the root slot there is no
    // parent to tidy.
    if (child || node->parentBitType == 2) {
        zeroizeAndDelete(node);
        return;
    }
    TrieEntry* parent = node->parentNode;
    if (parent->peer) {
        zeroizeAndDelete(node);
        return;
    }
    // A parent without a peer has nothing left to join, so the sibling takes its place.
    TrieEntry* other = parent->child[node->parentBitType ^ 1];
    if (other) {
        other->parentSlot = parent->parentSlot;
        other->parentNode = parent->parentNode;
        other->parentBitType = parent->parentBitType;
    }
    *parent->parentSlot = other;
    zeroizeAndDelete(node);
    zeroizeAndDelete(parent);
}

// Also takes nodes out of the peers' lists, since peers may outlive the trie. Children have longer
// prefixes than their parents, so the recursion depth is bounded by the address length.
void freeAll(TrieEntry* node) {
    if (!node) return;
    freeAll(node->child[0]);
    freeAll(node->child[1]);
    removeFromPeerEntries(node);
    delete node;
}

}  // namespace

// Without a slash the prefix is the full address, /32 or /128. Bits after the prefix are kept here
// and masked on insertion.
std::optional<Prefix> Prefix::Parse(std::string_view text) {
    std::string s(text);
    auto slash = s.find('/');
    std::string addrText = s.substr(0, slash);
    Prefix p;
    if (inet_pton(AF_INET, addrText.c_str(), p.addr.data()) == 1) {
        p.addrLen = 4;
    } else if (inet_pton(AF_INET6, addrText.c_str(), p.addr.data()) == 1) {
        p.addrLen = 16;
    } else {
        return std::nullopt;
    }
    unsigned bits = p.addrLen * 8u;
    if (slash != std::string::npos) {
        std::string b = s.substr(slash + 1);
        // Three digits suffice for 128 and keep the sum below from overflowing.
        if (b.empty() || b.size() > 3) return std::nullopt;
        bits = 0;
        for (char c : b) {
            if (c < '0' || c > '9') return std::nullopt;
            bits = bits * 10 + static_cast<unsigned>(c - '0');
        }
        if (bits > p.addrLen * 8u) return std::nullopt;
    }
    p.bits = static_cast<uint8_t>(bits);
    return p;
}

AllowedIPs::~AllowedIPs() {
    std::unique_lock lk(mutex_);
    freeAll(IPv4_);
    freeAll(IPv6_);
}

void AllowedIPs::Insert(const Prefix& prefix, const std::shared_ptr<PeerCore>& peer) {
    std::unique_lock lk(mutex_);
    if (prefix.addrLen == 4) {
        insert(&IPv4_, prefix.addr.data(), 4, prefix.bits, peer);
    } else if (prefix.addrLen == 16) {
        insert(&IPv6_, prefix.addr.data(), 16, prefix.bits, peer);
    } else {
        fatal("inserting unknown address type");
    }
}

void AllowedIPs::Remove(const Prefix& prefix, const std::shared_ptr<PeerCore>& peer) {
    std::unique_lock lk(mutex_);
    TrieEntry* root;
    if (prefix.addrLen == 4) {
        root = IPv4_;
    } else if (prefix.addrLen == 16) {
        root = IPv6_;
    } else {
        fatal("removing unknown address type");
    }
    // The prefix is compared after masking, so 10.9.9.9/8 names 10.0.0.0/8.
    TrieEntry probe;
    probe.len = prefix.addrLen;
    probe.cidr = prefix.bits;
    std::memcpy(probe.bits.data(), prefix.addr.data(), prefix.addrLen);
    maskSelf(&probe);
    auto [node, exact] = nodePlacement(root, probe.bits.data(), prefix.addrLen, prefix.bits);
    // A shorter prefix that merely contains this one is left alone, as is one held by another
    // peer.
    if (!exact || !node || node->peer != peer) return;
    remove(node);
}

void AllowedIPs::RemoveByPeer(const std::shared_ptr<PeerCore>& peer) {
    std::unique_lock lk(mutex_);
    auto& list = peer->trieEntries;
    for (auto it = list.begin(); it != list.end();) {
        TrieEntry* node = *it;
        // Step on first, because remove erases this list entry. It may also free the parent, but
        // only one without a peer, which is in no list.
        ++it;
        remove(node);
    }
}

std::shared_ptr<PeerCore> AllowedIPs::Lookup(std::span<const uint8_t> address) const {
    std::shared_lock lk(mutex_);
    TrieEntry* node;
    uint8_t len;
    if (address.size() == 4) {
        node = IPv4_;
        len = 4;
    } else if (address.size() == 16) {
        node = IPv6_;
        len = 16;
    } else {
        fatal("looking up unknown address type");
    }
    std::shared_ptr<PeerCore> found;
    while (node && commonBits(node->bits.data(), address.data(), len) >= node->cidr) {
        if (node->peer) found = node->peer;
        // A full-length node has no next bit, and choose would read past the address.
        if (node->bitAtByte == len) break;
        node = node->child[choose(node, address.data())];
    }
    return found;
}

// Gives masked prefixes in list order; inserting a prefix again moves it to the end.
std::vector<Prefix> AllowedIPs::EntriesForPeer(const std::shared_ptr<PeerCore>& peer) const {
    std::shared_lock lk(mutex_);
    std::vector<Prefix> out;
    for (TrieEntry* n : peer->trieEntries) {
        Prefix p;
        p.addrLen = n->len;
        p.bits = n->cidr;
        std::memcpy(p.addr.data(), n->bits.data(), n->len);
        out.push_back(p);
    }
    return out;
}

}  // namespace kovex::device
