/*
 * Ties a socket to a network interface by index through a Linux socket option, and looks that
 * index up from the interface name.
 */
#include "net_bind.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace vc {

std::string bindToInterface(int fd, unsigned ifindex) {
    int idx = static_cast<int>(ifindex);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0) return std::strerror(errno);
    return "";
}

unsigned interfaceIndex(const std::string& name) {
    // IF_NAMESIZE counts the terminating null, so a name this long can't exist; it gets the same 0
    // as an unknown one.
    if (name.empty() || name.size() >= IF_NAMESIZE) return 0;
    return if_nametoindex(name.c_str());
}

}  // namespace vc
