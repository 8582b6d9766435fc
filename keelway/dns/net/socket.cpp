/*
 * Supplies what the socket classes share: readable error and address texts, the base constructor
 * and the peer lookup. The text functions turn values they do not know into a generic message. The
 * peer lookup goes through the virtual get_fd, so it also works for a socket that wraps another
 * one.
 */
#include "keelway/dns/net/socket.h"

#include <array>
#include <atomic>

#include "keelway/common/net_utils.h"

// The name is looked up first because uv_strerror allocates memory that is never freed for a code
// it does not know. A code of 12345 has no name and gives "Unknown error: 12345".
std::string code_text(uv_errno_t code) {
    std::array<char, 64> name{};
    uv_err_name_r(code, name.data(), name.size());
    if (std::string_view{name.data()}.starts_with("Unknown system error")) {
        return fmt::format("Unknown error: {}", static_cast<int>(code));
    }
    return uv_strerror(code);
}

namespace hc::dns {

namespace {
// Process-wide: several loops make sockets at the same time.
std::atomic<uint64_t> g_next_socket_id{0};
}  // namespace

// There is no default label, so a compiler can warn about an enumerator left out; values outside
// the enum reach the final return.
std::string_view code_text(SocketError code) {
    switch (code) {
        case SE_SOCKET_ERROR:
            return "Sockets error";
        case SE_ALREADY_CONNECTED:
            return "Socket slready connected";
        case SE_PREPARE_FAILED:
            return "Error preparing socket";
        case SE_SET_TIMEOUT_FAILED:
            return "Failed to set timeout";
        case SE_TIMED_OUT:
            return "Timed out";
        case SE_CONNECTION_REFUSED:
            return "Connection refused";
        case SE_NON_EXISTENT_CONNECTION_ID:
            return "Non-existent connection ID";
        case SE_DUPLICATE_CONNECTION_ID:
            return "Duplicate connection ID";
        case SE_INVALID_CONNECTION_STATE:
            return "Invalid connection state";
        case SE_UNEXPECTED_DATA:
            return "Unexpected data";
        case SE_UDP_ASSOCIATION_TERMINATED:
            return "UDP association terminated";
        case SE_UDP_ASSOCIATION_NOT_FOUND:
            return "UDP association not found";
        case SE_BAD_PROXY_REPLY:
            return "Bad proxy reply";
        case SE_TLS_ERROR:
            return "TLS error";
        case SE_PROXY_ERROR:
            return "Proxy error";
        case SE_ASYNC_IN_PROGRESS:
            return "Async operation in progress";
        case SE_BIND_TO_INTERFACE_FAILED:
            return "Failed to bind socket to interface";
        case SE_INVALID_SOCKET_PARAMETERS:
            return "Invalid socket parameters";
        case SE_BROKEN_PIPE:
            return "Broken pipe";
    }
    return "Unknown error";
}

// The variant has two alternatives, so whatever is not a SocketAddress is a NamePort. The name
// "dns.example" with port 853 gives "dns.example:853".
std::string address_str(const AddressVariant& peer) {
    if (const auto* addr = std::get_if<SocketAddress>(&peer)) {
        return addr->str();
    }
    const auto& np = std::get<NamePort>(peer);
    return utils::join_host_port(np.name, std::to_string(np.port));
}

// Each constructed object takes its own id, so a TLS socket and the socket it wraps appear in logs
// under different ids.
Socket::Socket(std::string_view logger_name, SocketFactory::SocketParameters parameters, PrepareFdCallback prepare_fd)
    : log_(logger_name),
      id_(g_next_socket_id.fetch_add(1)),
      parameters_(std::move(parameters)),
      prepare_fd_(prepare_fd) {}

// The caller cannot tell a missing descriptor from a failed query: both give the empty address.
SocketAddress get_peer(const Socket& socket) {
    std::optional<int> fd = socket.get_fd();
    if (!fd.has_value()) {
        return {};
    }
    return utils::get_peer_address(*fd).value_or(SocketAddress{});
}

}  // namespace hc::dns
