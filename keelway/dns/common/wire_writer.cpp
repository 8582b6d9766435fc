#include "keelway/dns/common/wire_writer.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace hc::dns {

namespace {

// Writes a packet as ldns's compressing encoder does, byte for byte, without its
// allocations: that one keeps every name suffix it writes in a tree of fresh copies
// and cuts each name into newly allocated labels, which cost more than the rest of
// an answer's way through the proxy. Names written before offset 16384 are kept for
// later pointers; a name is replaced by the pointer to the first earlier suffix equal
// to it regardless of case. The kept names are searched one by one, so a packet with
// more of them than an answer usually has is left to ldns (`full`).
class WireWriter {
public:
    static constexpr size_t kMaxKnown = 128;

    explicit WireWriter(Uint8Vector& out) : out_(out) {}

    bool full() const { return full_; }

    void u8(uint8_t value) { out_.push_back(value); }
    void u16(uint16_t value) {
        out_.push_back(uint8_t(value >> 8));
        out_.push_back(uint8_t(value));
    }
    void u32(uint32_t value) {
        u16(uint16_t(value >> 16));
        u16(uint16_t(value));
    }
    void bytes(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }

    void name(const ldns_rdf* rdf) {
        const uint8_t* data = ldns_rdf_data(rdf);
        size_t size = ldns_rdf_size(rdf);
        size_t pos = 0;
        while (pos < size && data[pos] != 0) {
            std::basic_string_view<uint8_t> suffix{data + pos, size - pos};
            if (const Known* known = find(suffix); known != nullptr) {
                u16(uint16_t(known->offset | 0xC000));
                return;
            }
            if (out_.size() < 16384) {
                if (known_count_ == kMaxKnown) {
                    full_ = true;
                    return;
                }
                known_[known_count_++] = Known{suffix.data(), suffix.size(), uint16_t(out_.size())};
            }
            size_t label = size_t(data[pos]) + 1;
            bytes(data + pos, std::min(label, size - pos));
            pos += label;
        }
        u8(0);
    }

    void rr(const ldns_rr* record, bool question) {
        if (const ldns_rdf* owner = ldns_rr_owner(record); owner != nullptr) {
            name(owner);
        }
        u16(uint16_t(ldns_rr_get_type(record)));
        u16(uint16_t(ldns_rr_get_class(record)));
        if (question) {
            return;
        }
        u32(ldns_rr_ttl(record));
        size_t length_at = out_.size();
        u16(0);
        bool compress = ldns_rr_descript(ldns_rr_get_type(record))->_compress == LDNS_RR_COMPRESS;
        for (size_t i = 0; i < ldns_rr_rd_count(record); ++i) {
            const ldns_rdf* rdf = ldns_rr_rdf(record, i);
            if (compress && ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_DNAME) {
                name(rdf);
            } else {
                bytes(ldns_rdf_data(rdf), ldns_rdf_size(rdf));
            }
        }
        size_t length = out_.size() - length_at - 2;
        out_[length_at] = uint8_t(length >> 8);
        out_[length_at + 1] = uint8_t(length);
    }

private:
    // Trivial, so the table below is not cleared per packet (zeroing it cost a third of
    // the writer's time).
    struct Known {
        const uint8_t* name;  // uncompressed, up to its final zero
        size_t size;
        uint16_t offset;
        std::basic_string_view<uint8_t> view() const { return {name, size}; }
    };

    // Names compare in ASCII case only (what ldns's own compression does in the C locale
    // the program runs in), without a library call per byte.
    static uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c - 'A' + 'a') : c; }
    static bool same_name(std::basic_string_view<uint8_t> a, std::basic_string_view<uint8_t> b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](uint8_t x, uint8_t y) { return fold(x) == fold(y); });
    }
    const Known* find(std::basic_string_view<uint8_t> suffix) const {
        const Known* end = known_.data() + known_count_;
        const Known* found =
            std::find_if(known_.data(), end, [&](const Known& known) { return same_name(known.view(), suffix); });
        return found != end ? found : nullptr;
    }

    Uint8Vector& out_;
    // On the stack: a packet is written per query, and its kept names are few. Only the
    // first `known_count_` entries are ever read.
    std::array<Known, kMaxKnown> known_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    size_t known_count_ = 0;
    bool full_ = false;
};

// False for what the writer leaves to ldns: a TSIG record, EDNS options kept as a list,
// and names that are not well formed.
bool writable(const ldns_pkt* packet) {
    if (ldns_pkt_tsig(packet) != nullptr || (ldns_pkt_edns(packet) && packet->_edns_list != nullptr)) {
        return false;
    }
    auto well_formed = [](const ldns_rdf* rdf) {
        if (rdf == nullptr) {
            return true;
        }
        const uint8_t* data = ldns_rdf_data(rdf);
        size_t size = ldns_rdf_size(rdf);
        size_t pos = 0;
        while (pos < size && data[pos] != 0) {
            if (data[pos] > 63) {
                return false;
            }
            pos += size_t(data[pos]) + 1;
        }
        return pos + 1 == size;
    };
    for (const ldns_rr_list* list : {ldns_pkt_question(packet), ldns_pkt_answer(packet), ldns_pkt_authority(packet),
                                     ldns_pkt_additional(packet)}) {
        for (size_t i = 0; list != nullptr && i < ldns_rr_list_rr_count(list); ++i) {
            const ldns_rr* record = ldns_rr_list_rr(list, i);
            if (!well_formed(ldns_rr_owner(record))) {
                return false;
            }
            for (size_t j = 0; j < ldns_rr_rd_count(record); ++j) {
                const ldns_rdf* rdf = ldns_rr_rdf(record, j);
                if (ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_DNAME && !well_formed(rdf)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// False when the packet is left to ldns.
bool write_packet(const ldns_pkt* packet, Uint8Vector& out) {
    if (!writable(packet)) {
        return false;
    }
    out.clear();
    out.reserve(512);
    WireWriter w{out};
    w.u16(ldns_pkt_id(packet));
    w.u8(uint8_t(ldns_pkt_qr(packet) << 7 | ldns_pkt_get_opcode(packet) << 3 | ldns_pkt_aa(packet) << 2 |
                 ldns_pkt_tc(packet) << 1 | uint8_t(ldns_pkt_rd(packet))));
    w.u8(uint8_t(ldns_pkt_ra(packet) << 7 | ldns_pkt_ad(packet) << 5 | ldns_pkt_cd(packet) << 4 |
                 ldns_pkt_get_rcode(packet)));
    w.u16(ldns_pkt_qdcount(packet));
    w.u16(ldns_pkt_ancount(packet));
    w.u16(ldns_pkt_nscount(packet));
    w.u16(uint16_t(ldns_pkt_arcount(packet) + (ldns_pkt_edns(packet) ? 1 : 0)));
    const ldns_rr_list* sections[] = {ldns_pkt_question(packet), ldns_pkt_answer(packet), ldns_pkt_authority(packet),
                                      ldns_pkt_additional(packet)};
    for (size_t s = 0; s < std::size(sections); ++s) {
        // ldns counts a section's records in 16 bits.
        for (uint16_t i = 0; sections[s] != nullptr && i < ldns_rr_list_rr_count(sections[s]); ++i) {
            w.rr(ldns_rr_list_rr(sections[s], i), s == 0);
            if (w.full()) {
                return false;
            }
        }
    }
    if (ldns_pkt_edns(packet)) {
        w.u8(0);
        w.u16(uint16_t(LDNS_RR_TYPE_OPT));
        w.u16(ldns_pkt_edns_udp_size(packet));
        w.u8(ldns_pkt_edns_extended_rcode(packet));
        w.u8(ldns_pkt_edns_version(packet));
        w.u16(ldns_pkt_edns_z(packet));
        const ldns_rdf* data = ldns_pkt_edns_data(packet);
        w.u16(data != nullptr ? uint16_t(ldns_rdf_size(data)) : 0);
        if (data != nullptr) {
            w.bytes(ldns_rdf_data(data), ldns_rdf_size(data));
        }
    }
    return true;
}

constexpr size_t kWireBufferSize = 65535;

}  // namespace

ldns_status packet_to_wire(const ldns_pkt& packet, Uint8Vector& out) {
    if (write_packet(&packet, out)) {
        return LDNS_STATUS_OK;
    }
    out.clear();
    // One buffer per thread, reused: a fresh 64 KiB buffer per packet cost more than the
    // encoding itself.
    thread_local UniquePtr<ldns_buffer, &ldns_buffer_free> buffer{ldns_buffer_new(kWireBufferSize)};
    if (buffer == nullptr) {
        return LDNS_STATUS_MEM_ERR;
    }
    ldns_buffer_clear(buffer.get());
    if (ldns_status status = ldns_pkt2buffer_wire(buffer.get(), &packet); status != LDNS_STATUS_OK) {
        return status;
    }
    const uint8_t* begin = ldns_buffer_begin(buffer.get());
    out.assign(begin, begin + ldns_buffer_position(buffer.get()));
    return LDNS_STATUS_OK;
}

Result<Uint8Vector, DnsError> encode_wire(const ldns_pkt& packet) {
    Uint8Vector wire;
    if (ldns_status status = packet_to_wire(packet, wire); status != LDNS_STATUS_OK) {
        return make_error(DE_ENCODE_ERROR, ldns_get_errorstr_by_id(status));
    }
    return wire;
}

}  // namespace hc::dns
