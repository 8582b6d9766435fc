/*
 * Turns stamp texts into heap-allocated C records and records back into texts, going through the
 * C++ stamp type in both directions. Reading parses the text first and then copies each field into
 * its own allocation, so the record does not depend on the parsed object. Writing rebuilds a
 * temporary stamp and lets it format itself, leaving the record unchanged. Empty text and byte
 * fields become null pointers on the way out, and null pointers become empty fields on the way in.
 */
#include "keelway/dns/dnsstamp/dns_stamp_c.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "keelway/dns/dnsstamp/dns_stamp.h"

namespace {

// strdup allocates with malloc, which is why the two free functions below can release the result
// with std::free.
char* copy_text(const std::string& text) {
    if (text.empty()) {
        return nullptr;
    }
    return strdup(text.c_str());
}

uint8_t* copy_bytes(const hc::Uint8Vector& bytes) {
    if (bytes.empty()) {
        return nullptr;
    }
    auto* out = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (out != nullptr) {
        std::memcpy(out, bytes.data(), bytes.size());
    }
    return out;
}

// The pointer decides before the length: null data with len 32 gives an empty vector.
hc::Uint8Vector to_vector(const uint8_t* data, uint32_t len) {
    if (data == nullptr) {
        return {};
    }
    return {data, data + len};
}

// The record itself must not be null; only its pointer members may be.
hc::dns::ServerStamp to_stamp(const DnsStampRecord* record) {
    hc::dns::ServerStamp stamp;
    stamp.proto = static_cast<hc::dns::StampProtoType>(record->proto);
    // Assigning a null char pointer to a std::string is undefined, so null is replaced first.
    stamp.server_addr_str = record->server_addr != nullptr ? record->server_addr : "";
    stamp.provider_name = record->provider_name != nullptr ? record->provider_name : "";
    stamp.path = record->path != nullptr ? record->path : "";
    stamp.server_pk = to_vector(record->server_pk, record->server_pk_len);
    if (record->hashes != nullptr) {
        for (uint32_t i = 0; i < record->hashes_count; ++i) {
            stamp.hashes.push_back(to_vector(record->hashes[i].data, record->hashes[i].len));
        }
    }
    if (record->properties != nullptr) {
        stamp.props = *record->properties;
    }
    return stamp;
}

}  // namespace

extern "C" {

DnsStampRecord* dns_stamp_from_text(const char* text, char** error) {
    if (error != nullptr) {
        *error = nullptr;
    }
    auto result = hc::dns::ServerStamp::from_string(text != nullptr ? text : "");
    if (result.has_error()) {
        if (error != nullptr) {
            *error = copy_text(result.error()->str());
        }
        return nullptr;
    }
    const hc::dns::ServerStamp& stamp = result.value();
    // Zeroed memory matters: whatever is not filled in below stays null or 0, and
    // dns_stamp_record_free relies on that.
    auto* record = static_cast<DnsStampRecord*>(std::calloc(1, sizeof(DnsStampRecord)));
    if (record == nullptr) {
        return nullptr;
    }
    record->proto = stamp.proto;
    record->server_addr = copy_text(stamp.server_addr_str);
    record->provider_name = copy_text(stamp.provider_name);
    record->path = copy_text(stamp.path);
    record->server_pk = copy_bytes(stamp.server_pk);
    record->server_pk_len = static_cast<uint32_t>(stamp.server_pk.size());
    if (!stamp.hashes.empty()) {
        record->hashes = static_cast<DnsStampBytes*>(std::calloc(stamp.hashes.size(), sizeof(DnsStampBytes)));
        if (record->hashes != nullptr) {
            // The count is set only once the array exists. An empty hash keeps its slot, with null
            // data and length 0.
            record->hashes_count = static_cast<uint32_t>(stamp.hashes.size());
            for (size_t i = 0; i < stamp.hashes.size(); ++i) {
                record->hashes[i].data = copy_bytes(stamp.hashes[i]);
                record->hashes[i].len = static_cast<uint32_t>(stamp.hashes[i].size());
            }
        }
    }
    // The word gets its own allocation so that a properties value of 0 stays distinct from having
    // no properties.
    if (stamp.props) {
        record->properties = static_cast<uint64_t*>(std::calloc(1, sizeof(uint64_t)));
        if (record->properties != nullptr) {
            *record->properties = *stamp.props;
        }
    }
    return record;
}

void dns_stamp_record_free(DnsStampRecord* record) {
    if (record == nullptr) {
        return;
    }
    std::free(record->server_addr);
    std::free(record->provider_name);
    std::free(record->path);
    std::free(record->server_pk);
    // The inner buffers go first, since their pointers live in the array freed after the loop.
    for (uint32_t i = 0; record->hashes != nullptr && i < record->hashes_count; ++i) {
        std::free(record->hashes[i].data);
    }
    std::free(record->hashes);
    std::free(record->properties);
    std::free(record);
}

char* dns_stamp_to_text(const DnsStampRecord* record) {
    return copy_text(to_stamp(record).str());
}

char* dns_stamp_to_url(const DnsStampRecord* record) {
    return copy_text(to_stamp(record).pretty_url(false));
}

char* dns_stamp_to_pretty_url(const DnsStampRecord* record) {
    return copy_text(to_stamp(record).pretty_url(true));
}

void dns_text_free(char* text) {
    std::free(text);
}

}  // extern "C"
