// Pinning sockets to one network interface. Every socket of this program
// that must leave through a given interface is pinned here, before connect.
#pragma once

#include <string>

namespace vc {

// Binds the socket to the interface with this index (SO_BINDTOIFINDEX).
// Returns "" or the system's error text.
std::string bindToInterface(int fd, unsigned ifindex);

// The index of the named interface, or 0 when there is none.
unsigned interfaceIndex(const std::string& name);

}  // namespace vc
