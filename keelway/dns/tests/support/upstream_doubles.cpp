#include "keelway/dns/tests/support/upstream_doubles.h"

#include <sys/socket.h>

#include "keelway/dns/net/resolver.h"

namespace hc::dns::test {

std::function<Error<SocketError>(int fd, const SocketAddress& peer)> broken_pipe_towards_local_networks() {
    return [](int fd, const SocketAddress& peer) -> Error<SocketError> {
        if (is_local_network_address(peer)) {
            // Not connected yet: the call reports ENOTCONN but the shutdown holds.
            (void)::shutdown(fd, SHUT_WR);
        }
        return {};
    };
}

}  // namespace hc::dns::test
