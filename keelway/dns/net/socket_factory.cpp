#include "keelway/dns/net/socket_factory.h"

#include "keelway/dns/net/tcp_stream.h"
#include "keelway/dns/net/udp_socket.h"

namespace hc::dns {

SocketPtr SocketFactory::make_socket(SocketParameters parameters) const {
    switch (parameters.proto) {
        case utils::TP_TCP:
            return std::make_unique<TcpStream>(std::move(parameters), Socket::PrepareFdCallback{});
        case utils::TP_UDP:
            return std::make_unique<UdpSocket>(std::move(parameters), Socket::PrepareFdCallback{});
    }
    return nullptr;
}

}  // namespace hc::dns
