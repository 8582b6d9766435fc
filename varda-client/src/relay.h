// The two-direction copy of SOCKS5 sessions and HTTP CONNECT tunnels.
#pragma once

#include <asio/awaitable.hpp>

#include "handshake.h"

namespace vc {

// Copies client -> upstream and upstream -> client until both directions
// have ended. The client's end of stream only half-closes the upstream (when
// `halfCloseUpstream`; never for a Kovex engine's connection), so whatever
// the upstream still sends keeps reaching the client; the upstream's end of
// stream, or an error in that direction, ends both. Must be awaited on the
// strand that owns both connections. Neither connection is closed here.
asio::awaitable<void> relay(bufferedConn& client, bufferedConn& upstream, bool halfCloseUpstream);

// Copy buffers held across all relays right now (for the benchmarks: an
// idle session holds none), and the bytes of those kept for the next ones.
std::size_t relayBuffersInUse();
std::size_t relayBufferBytesPooled();

// Kernel pipes of the socket-to-socket copy: held by relays right now, and
// kept open in the pool for the next burst (two descriptors each, at most
// relayPipePoolCap() of them). Descriptor counts of tests and benchmarks
// leave the pooled ones out.
std::size_t relayPipesInUse();
std::size_t relayPipesPooled();
std::size_t relayPipePoolCap();

// Whether relays may move bytes through kernel pipes (on by default); tests
// and benchmarks turn it off to exercise and measure the buffer copy.
void relayUseSplice(bool on);

}  // namespace vc
