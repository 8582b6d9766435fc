/*
 * Sets up a client's shared state with an id from a process-wide counter, and buffers connection
 * data in memory unless a buffer directory is set, in which case it uses one file per connection.
 */
#include "keelway/net/vpn_client.h"

#include <atomic>

#include "keelway/net/client_listener.h"

namespace hc {

namespace {

// Atomic, so clients built on different threads still get distinct ids.
std::atomic_int g_next_client_id{0};

}  // namespace

VpnClient::VpnClient(VpnClientHandler handler) : handler(handler), id(g_next_client_id++) {}

VpnClient::VpnClient(const Parameters& parameters)
    : ev_loop(parameters.ev_loop),
      network_manager(parameters.network_manager),
      handler(parameters.handler),
      cert_verify_handler(parameters.cert_verify_handler),
      id(g_next_client_id++) {}

VpnClient::~VpnClient() = default;

std::unique_ptr<DataBuffer> VpnClient::make_buffer(uint64_t conn_id) const {
    if (!buffer_directory.has_value()) {
        return std::make_unique<MemoryBuffer>();
    }
    return std::make_unique<MemfileBuffer>(make_buffer_file_path(buffer_directory->c_str(), conn_id),
                                           buffer_memory_limit, buffer_file_capacity);
}

}  // namespace hc
