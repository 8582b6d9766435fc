// The system resolver as a record-query service: a query runs on its own worker thread
// against the nameservers of the resolver file, and the loop that started it polls a
// descriptor and then collects the answers through a reply callback, record by record.
// Linux has no such service, so this layer is ours; its calls, flags and error values
// have the shape that the system upstream expects of a platform resolver service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/types.h"

namespace hc::dns::sysres {

// Query flags. The layer returns every record (intermediate ones included) and ends a
// query on its own after the resolver file's tries; it accepts these bits and keeps
// no cache, so answers never carry SR_FLAG_ANSWERED_FROM_CACHE.
constexpr uint32_t SR_FLAG_MORE_COMING = 0x1;
constexpr uint32_t SR_FLAG_RETURN_INTERMEDIATES = 0x1000;
constexpr uint32_t SR_FLAG_TIMEOUT = 0x10000;
constexpr uint32_t SR_FLAG_SUPPRESS_UNUSABLE = 0x400000;
constexpr uint32_t SR_FLAG_ANSWERED_FROM_CACHE = 0x40000000;
constexpr uint32_t SR_FLAG_VALIDATE_OPTIONAL = 0x40000000;

// Error values of the reply callback and of sr_query_record.
constexpr int32_t SR_NO_ERROR = 0;
constexpr int32_t SR_ERR_UNKNOWN = -65537;
constexpr int32_t SR_ERR_NO_SUCH_NAME = -65538;
constexpr int32_t SR_ERR_BAD_PARAM = -65540;
constexpr int32_t SR_ERR_NO_SUCH_RECORD = -65554;
constexpr int32_t SR_ERR_TIMEOUT = -65568;

struct SrQuery;
using SrRef = SrQuery*;

// Runs inside sr_process_result on the caller's thread. With an error, the name and
// data are null and nothing follows; else one record: owner name in presentation form
// with the final dot, type, class, record data in wire form without compression, TTL.
using SrReplyFn = void (*)(SrRef ref, uint32_t flags, uint32_t interface_index, int32_t error, const char* full_name,
                           uint16_t type, uint16_t rrclass, uint16_t data_length, const uint8_t* data, uint32_t ttl,
                           void* context);

struct SrSettings;

// The four calls as one table, so that a caller can run on another layer (tests script
// one); system_layer() is this file's.
struct SrLayer {
    int32_t (*query_record)(SrRef* ref, uint32_t flags, uint32_t interface_index, const char* name, uint16_t type,
                            uint16_t rrclass, SrReplyFn callback, void* context, const SrSettings& settings);
    int (*sock_fd)(SrRef ref);
    int32_t (*process_result)(SrRef ref);
    void (*deallocate)(SrRef ref);
};
const SrLayer& system_layer();

struct SrSettings {
    std::string resolver_file = "/etc/resolv.conf";
    // The nameservers' port; tests serve on their own.
    uint16_t port = 53;
    // Null: system_layer().
    const SrLayer* layer = nullptr;
};

// Starts one record query; on success *ref owns it until sr_ref_deallocate.
int32_t sr_query_record(SrRef* ref, uint32_t flags, uint32_t interface_index, const char* name, uint16_t type,
                        uint16_t rrclass, SrReplyFn callback, void* context, const SrSettings& settings);
// Readable once the query has its result.
int sr_ref_sock_fd(SrRef ref);
// Delivers the result through the callback once it is there; a no-op before and after.
int32_t sr_process_result(SrRef ref);
// Ends the query: a worker still asking is woken and joined, its sockets closed.
void sr_ref_deallocate(SrRef ref);

// One record of an answer section.
struct SrRecord {
    std::string owner;
    uint16_t type = 0;
    uint16_t rrclass = 0;
    uint32_t ttl = 0;
    Uint8Vector data;
};

// What one reply datagram says about a query: nothing when it is not the reply to
// (id, name, type, class); else the error value and the answer records in order, and
// whether it came truncated. A server failure (SERVFAIL, REFUSED, NOTIMP) is marked so
// that the next server is asked.
struct SrAnswer {
    int32_t error = SR_NO_ERROR;
    bool truncated = false;
    bool server_failure = false;
    std::vector<SrRecord> records;
};
std::optional<SrAnswer> sr_read_answer(Uint8View reply, uint16_t id, std::string_view name, uint16_t type,
                                       uint16_t rrclass);

}  // namespace hc::dns::sysres
