/*
 * Walks the service parameters of SVCB and HTTPS answer records and lets an action read or edit
 * them on the way. Both sides share one cursor: the walk fills in where the current parameter
 * starts and ends, and an action that changes the field's size moves `read_pos`, from which the
 * walk goes on. Bounds are checked before an action sees a parameter, so actions index its value
 * without checking them again. Edits are made either straight in the field or, for replaced
 * address hints, by building a new list that takes the field's place after the walk.
 */
#include "keelway/dns/proxy/svcb_https_helpers.h"

#include <cstring>

#include "keelway/common/net_utils.h"
#include "keelway/common/socket_address.h"

namespace hc::dns {

namespace {

constexpr size_t kParamHeader = 4;  // key and length
constexpr size_t kIpv4Size = 4;
constexpr size_t kIpv6Size = 16;

uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void write16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xff);
}

void append16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xff));
}

// Replaces the current parameter's value by `value` (not longer than the old one).
void shorten_current(SvcParamCursor& cursor, const std::vector<uint8_t>& value) {
    uint8_t* data = ldns_rdf_data(cursor.params);
    size_t size = ldns_rdf_size(cursor.params);
    size_t value_start = cursor.param_start + kParamHeader;
    // For a parameter at offset 10 whose 6-byte value is cut to 3 bytes, the length at offset 12
    // becomes 3, the bytes from 20 on move to 17, the field shrinks by 3 and the walk resumes at
    // 17.
    write16(data + cursor.param_start + 2, static_cast<uint16_t>(value.size()));
    if (!value.empty()) {
        std::memmove(data + value_start, value.data(), value.size());
    }
    size_t new_end = value_start + value.size();
    std::memmove(data + new_end, data + cursor.read_pos, size - cursor.read_pos);
    ldns_rdf_set_size(cursor.params, size - (cursor.read_pos - new_end));
    cursor.read_pos = new_end;
    cursor.length = static_cast<uint16_t>(value.size());
}

}  // namespace

void SvcbHttpsHelpers::remove_current(SvcParamCursor& cursor) {
    uint8_t* data = ldns_rdf_data(cursor.params);
    size_t size = ldns_rdf_size(cursor.params);
    std::memmove(data + cursor.param_start, data + cursor.read_pos, size - cursor.read_pos);
    ldns_rdf_set_size(cursor.params, size - (cursor.read_pos - cursor.param_start));
    // The next parameter now lies where the removed one began, so the walk must resume there or it
    // would skip data.
    cursor.read_pos = cursor.param_start;
}

void SvcbHttpsHelpers::apply(ldns_pkt* response, SvcbHttpsAction& action) {
    const ldns_rr_list* answer = ldns_pkt_answer(response);
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        ldns_rr* rr = ldns_rr_list_rr(answer, i);
        ldns_rr_type type = ldns_rr_get_type(rr);
        // The parameters are the third field, after the priority and the target name; a record
        // with another field count is passed over.
        if ((type != LDNS_RR_TYPE_SVCB && type != LDNS_RR_TYPE_HTTPS) || ldns_rr_rd_count(rr) != 3) {
            continue;
        }
        ldns_rdf* params = ldns_rr_rdf(rr, 2);
        if (params == nullptr || ldns_rdf_get_type(params) != LDNS_RDF_TYPE_SVCPARAMS) {
            continue;
        }
        SvcParamCursor cursor{.record = rr, .params = params, .remaining = ldns_rdf_size(params)};
        action.on_record_begin(cursor);
        size_t pos = 0;
        while (true) {
            // Read again on each turn, because an action may have shrunk the field.
            size_t size = ldns_rdf_size(params);
            const uint8_t* data = ldns_rdf_data(params);
            size_t left = size - pos;
            if (left < 2) {
                cursor.malformed = left != 0;
                break;
            }
            uint16_t key = read16(data + pos);
            if (left - 2 < 2) {
                cursor.malformed = true;
                break;
            }
            uint16_t length = read16(data + pos + 2);
            // The subtraction cannot wrap, as the checks above leave at least four bytes. With 10
            // bytes left, a claimed length of 6 fits and 7 is malformed.
            if (left - kParamHeader < length) {
                cursor.malformed = true;
                break;
            }
            cursor.param_start = pos;
            cursor.read_pos = pos + kParamHeader + length;
            cursor.remaining = size - cursor.read_pos;
            cursor.key = key;
            cursor.length = length;
            action.on_param(cursor);
            pos = cursor.read_pos;
        }
        action.on_record_end(cursor);
    }
}

std::vector<std::string> SvcbHttpsHelpers::get_ip_hints(ldns_pkt* response) {
    GetIpHintsAction action;
    apply(response, action);
    return std::move(action.addresses);
}

void SvcbHttpsHelpers::GetIpHintsAction::on_param(SvcParamCursor& cursor) {
    size_t unit = cursor.key == kKeyIpv4Hint ? kIpv4Size : cursor.key == kKeyIpv6Hint ? kIpv6Size : 0;
    if (unit == 0) {
        return;
    }
    const uint8_t* value = ldns_rdf_data(cursor.params) + cursor.param_start + kParamHeader;
    // Takes whole addresses only: an ipv4hint of 10 bytes gives two, and its last 2 bytes are
    // ignored.
    for (size_t off = 0; off + unit <= cursor.length; off += unit) {
        addresses.push_back(utils::addr_to_str({value + off, unit}));
    }
}

void SvcbHttpsHelpers::RemoveEchAction::on_param(SvcParamCursor& cursor) {
    if (cursor.key != kKeyEch) {
        return;
    }
    remove_current(cursor);
    changed = true;
}

// The value is a row of ids, each behind a length byte. From the ids "h2" and "h3", 6 bytes in
// all, the loop keeps the first 3 bytes. Only the exact id "h3" is dropped, so "h3-29" stays.
void SvcbHttpsHelpers::RemoveH3AlpnAction::on_param(SvcParamCursor& cursor) {
    if (cursor.key != kKeyAlpn) {
        return;
    }
    const uint8_t* value = ldns_rdf_data(cursor.params) + cursor.param_start + kParamHeader;
    std::vector<uint8_t> kept;
    bool dropped = false;
    size_t off = 0;
    while (off < cursor.length) {
        size_t id_length = value[off];
        if (off + 1 + id_length > cursor.length) {
            break;  // an id running past the value: the rest stays as it is
        }
        if (id_length == 2 && value[off + 1] == 'h' && value[off + 2] == '3') {
            dropped = true;
        } else {
            kept.insert(kept.end(), value + off, value + off + 1 + id_length);
        }
        off += 1 + id_length;
    }
    if (!dropped) {
        return;
    }
    changed = true;
    // Adds what the loop did not reach, which is nothing unless it stopped at an id that does not
    // fit.
    kept.insert(kept.end(), value + off, value + cursor.length);
    // An ALPN list must hold at least one id, so the whole parameter goes when none is left.
    if (kept.empty()) {
        remove_current(cursor);
    } else {
        shorten_current(cursor, kept);
    }
}

void SvcbHttpsHelpers::GetCustomResponseAction::on_record_begin(SvcParamCursor& /*cursor*/) {
    buffer_.clear();
}

// Copies other parameters unchanged and rebuilds a hint behind a header whose length is filled in
// once the matching addresses are known: two IPv4 texts give a length of 8.
void SvcbHttpsHelpers::GetCustomResponseAction::on_param(SvcParamCursor& cursor) {
    const uint8_t* param = ldns_rdf_data(cursor.params) + cursor.param_start;
    if (cursor.key != kKeyIpv4Hint && cursor.key != kKeyIpv6Hint) {
        buffer_.insert(buffer_.end(), param, param + kParamHeader + cursor.length);
        return;
    }
    bool v4 = cursor.key == kKeyIpv4Hint;
    size_t start = buffer_.size();
    append16(buffer_, cursor.key);
    append16(buffer_, 0);
    for (const std::string& text : addresses_) {
        SocketAddress address = utils::str_to_socket_address(text);
        if ((v4 && address.family() == AF_INET) || (!v4 && address.family() == AF_INET6)) {
            std::span<const uint8_t> bytes = address.addr();
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        }
    }
    size_t length = buffer_.size() - start - kParamHeader;
    if (length == 0) {
        buffer_.resize(start);  // no address of this family: the hint goes
        return;
    }
    write16(buffer_.data() + start + 2, static_cast<uint16_t>(length));
}

void SvcbHttpsHelpers::GetCustomResponseAction::on_record_end(SvcParamCursor& cursor) {
    // A list the walk could not finish is left as it is rather than cut short.
    if (cursor.malformed) {
        return;
    }
    ldns_rdf* replacement = nullptr;
    if (buffer_.empty()) {
        replacement = ldns_rdf_new(LDNS_RDF_TYPE_SVCPARAMS, 0, nullptr);
    } else {
        replacement = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_SVCPARAMS, buffer_.size(), buffer_.data());
    }
    // When the new field cannot be allocated, the record keeps its old list.
    if (replacement == nullptr) {
        return;
    }
    // Setting a field hands back the old one, which must be freed here. The cursor is then pointed
    // at the new field so that it does not refer to freed memory.
    ldns_rdf_deep_free(ldns_rr_set_rdf(cursor.record, replacement, 2));
    cursor.params = replacement;
}

}  // namespace hc::dns
