// Small helpers of the tunnel library: endpoint name resolution with one batch
// deadline, the core default settings, process-wide switches, text and system helpers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keelway/common/socket_address.h"

namespace hc {

struct VpnCoreSettings {
    bool post_quantum_group_enabled;
    bool reserved_flag;  // no part of the client reads it
    bool exclusions_tcp_early_ack_enabled;
    bool exclusions_preresolve_enabled;
    uint32_t exclusions_preresolve_max_queries;
    const char* exclusions_scannable_ports;  // not owned

    // malloc'ed record with the defaults, or NULL when allocation fails
    static VpnCoreSettings* create_default();
    static void destroy(VpnCoreSettings* settings);
};

// One address list per name, in input order. Literals with a port take no thread; other
// "host:port" names are resolved in parallel, and names not resolved by the deadline get
// an empty list.
std::vector<std::vector<SocketAddress>> resolve_endpoint_addresses(const std::vector<std::string>& names,
                                                                   uint64_t deadline_s);
std::vector<SocketAddress> resolve_endpoint_address(const char* name, uint64_t deadline_s);

void set_profiling_enabled(bool enabled);
bool is_profiling_enabled();
uint32_t get_profiling_threshold_ns();
void set_post_quantum_group_enabled(bool enabled);
bool is_post_quantum_group_enabled();

std::string str_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string encode_to_hex(std::span<const uint8_t> data);
std::string printable_text(std::span<const uint8_t> data);
char* safe_strdup(const char* text);
std::pair<int, std::string> last_error();
std::pair<int, std::string> sys_error(int error);
int64_t monotonic_time_ns();
bool case_equals(std::string_view a, std::string_view b);
// Inline: the filter tables hash every run of a requested name with it.
inline uint32_t djb2_hash(std::span<const uint8_t> data) {
    uint32_t h = 5381;
    for (uint8_t b : data) {
        h = (h * 33) ^ uint32_t(int32_t(int8_t(b)));
    }
    return h;
}
inline uint32_t djb2_hash(std::string_view text) {
    return djb2_hash(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}
uint32_t ntoh24(uint32_t value);
SocketAddress local_sockaddr(int fd);
SocketAddress remote_sockaddr(int fd);

}  // namespace hc
