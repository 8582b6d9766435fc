// Upstream pieces for the tests of the DNS library's connections and bootstrap: the
// plain and DNS-over-TLS upstreams with a bootstrapper the test chooses, a pool whose
// connections the test adds one by one, and a socket hook for broken pipes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "keelway/dns/net/bootstrapper.h"
#include "keelway/dns/upstream/connection_pool.h"
#include "keelway/dns/upstream/dot_upstream.h"
#include "keelway/dns/upstream/plain_upstream.h"

namespace hc::dns::test {

// The plain upstream whose bootstrapper the test sets after init().
class BootstrappedPlainUpstream : public PlainUpstream {
public:
    using PlainUpstream::PlainUpstream;
    void set_bootstrapper(std::unique_ptr<Bootstrapper> bootstrapper) { bootstrapper_ = std::move(bootstrapper); }
};

// The DNS-over-TLS upstream whose bootstrapper the test sets after init().
class BootstrappedDotUpstream : public DotUpstream {
public:
    using DotUpstream::DotUpstream;
    void set_bootstrapper(std::unique_ptr<Bootstrapper> bootstrapper) { bootstrapper_ = std::move(bootstrapper); }
};

// Prepares a datagram socket towards `peer` so that its first send fails with the
// kernel's broken pipe; towards an IPv4 peer its connect succeeds without a route.
void shut_for_sending(int fd, const SocketAddress& peer);

// A socket-preparation hook for a socket factory: every socket towards a local-network
// address (192.168.0.0/16 and the like) is shut for sending, so that its first send fails
// with the kernel's broken pipe, as when the Local Network permission is missing.
std::function<Error<SocketError>(int fd, const SocketAddress& peer)> broken_pipe_towards_local_networks();

// A pool of connections of kind T that the test adds itself.
template <typename T>
class TestPool : public ConnectionPool<T> {
public:
    using ConnectionPool<T>::ConnectionPool;
    std::shared_ptr<T> add_connection() { return std::static_pointer_cast<T>(this->create_connection()); }
};

}  // namespace hc::dns::test
