// The local HTTP CONNECT proxy: an HTTP/1.1 server on a loopback socket whose CONNECT requests are dialled
// through the userspace network and then relayed byte for byte.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovex/tun/netstack/netstack.h"

namespace kovex::labproxy {

using DialFunc = std::function<netstack::Status(const netstack::Ctx& ctx, const std::string& network,
                                                const std::string& address, std::unique_ptr<netstack::Conn>& out)>;

struct ProxyOptions {
    std::chrono::milliseconds headTimeout{10000};  // a request head must be complete within this
    size_t maxHeadBytes = 1 << 20;                 // larger heads get 431
};

// A parsed request head.
struct RequestHead {
    std::string method, target, version;
    std::optional<size_t> contentLength;
    bool chunked = false;
    bool close = false;  // the connection ends after this request
};

// Parses the head text (up to and including the blank line); nullopt when it is malformed.
std::optional<RequestHead> ParseRequestHead(std::string_view head);

// Serves one accepted client connection until it ends (takes ownership of fd).
void ServeConn(int fd, const DialFunc& dial, const ProxyOptions& opt = {});

// Accepts on the listening socket forever, one thread per connection. Returns only on an accept failure,
// with its text.
std::string Serve(int listenFd, DialFunc dial, ProxyOptions opt = {});

}  // namespace kovex::labproxy
