#include "keelway/dns/tests/support/upstream_doubles.h"

#include <sys/socket.h>

#include <map>
#include <mutex>

#include "keelway/dns/net/resolver.h"
#include "keelway/dns/net/tls_session_cache.h"

namespace hc::dns::test {

SocketPtr TestDotConnection::create_socket(const std::shared_ptr<Upstream>& upstream) {
    auto* plain = dynamic_cast<BootstrappedPlainUpstream*>(upstream.get());
    std::string name = plain != nullptr ? plain->server_name : std::string{};
    // Sockets of a race may outlive the connection: the caches live as long as the process.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<TlsSessionCache>> caches;
    TlsSessionCache* cache = nullptr;
    {
        std::scoped_lock lock(mutex);
        std::unique_ptr<TlsSessionCache>& slot = caches[name];
        if (slot == nullptr) {
            slot = std::make_unique<TlsSessionCache>(name);
        }
        cache = slot.get();
    }
    return upstream->config().socket_factory->make_secured_socket(
        {utils::TP_TCP, upstream->options().outbound_interface, upstream->options().bypass_proxy},
        {.session_cache = cache, .server_name = name, .alpn = {"dot"}, .fingerprints = {}});
}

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
