#include "keelway/dns/tests/support/upstream_doubles.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "keelway/dns/net/resolver.h"

namespace hc::dns::test {

void shut_for_sending(int fd, const SocketAddress& peer) {
    // An IPv4 datagram socket that names its outgoing interface connects without a route:
    // the kernel takes the peer to be on that link. The loopback interface exists in
    // every namespace, so the connect succeeds whatever the routing tables hold.
    if (peer.is_ipv4()) {
        const uint32_t index = htonl(if_nametoindex("lo"));
        (void)::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &index, sizeof index);
    }
    // Not connected yet: the call reports ENOTCONN but the shutdown holds.
    (void)::shutdown(fd, SHUT_WR);
}

std::function<Error<SocketError>(int fd, const SocketAddress& peer)> broken_pipe_towards_local_networks() {
    return [](int fd, const SocketAddress& peer) -> Error<SocketError> {
        if (is_local_network_address(peer)) {
            shut_for_sending(fd, peer);
        }
        return {};
    };
}

}  // namespace hc::dns::test
