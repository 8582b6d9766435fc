#include "keelway/vpn/dns/dns_utils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "keelway/dns/proxy/svcb_https_helpers.h"
#include "keelway/dns/proxy/synthesized_responses.h"

namespace hc::dns_utils {

namespace {

std::atomic<uint16_t> g_next_query_id{1};

// Presentation text without the final dot: "a.example." -> "a.example", "." -> "";
// an escaped dot ("a\.") belongs to its label. The escapes are ldns's own ("\." "\;"
// "\(" "\)" "\\", "\DDD" for anything but printable ASCII), written here directly: the
// handler reads a name out of every query and answer it passes, and ldns's text
// conversion costs a 64 KiB buffer and a formatted print per character.
std::string name_text(const uint8_t* wire, size_t size) {
    if (wire == nullptr || size == 0 || size > LDNS_MAX_DOMAINLEN) {
        return {};
    }
    std::string text;
    text.reserve(size);
    for (size_t pos = 0; pos < size && wire[pos] != 0;) {
        size_t label = wire[pos++];
        if (!text.empty()) {
            text.push_back('.');
        }
        for (size_t end = std::min(pos + label, size); pos < end; ++pos) {
            auto c = static_cast<unsigned char>(wire[pos]);
            if (c == '.' || c == ';' || c == '(' || c == ')' || c == '\\') {
                text.push_back('\\');
                text.push_back(static_cast<char>(c));
            } else if (c < 0x21 || c > 0x7e) {
                text.push_back('\\');
                text.push_back(static_cast<char>('0' + c / 100));
                text.push_back(static_cast<char>('0' + c / 10 % 10));
                text.push_back(static_cast<char>('0' + c % 10));
            } else {
                text.push_back(static_cast<char>(c));
            }
        }
    }
    return text;
}

std::string name_text(const ldns_rdf* name) {
    return name_text(ldns_rdf_data(name), ldns_rdf_size(name));
}

uint16_t read16(const uint8_t* data) {
    return static_cast<uint16_t>((data[0] << 8) | data[1]);
}

// The size of the uncompressed name at `pos` with its final zero, when its labels and
// its whole stay within ldns's limits (63 and 255 bytes); 0 for anything else.
size_t plain_name_size(const uint8_t* data, size_t length, size_t pos) {
    const size_t start = pos;
    while (pos < length) {
        size_t label = data[pos];
        if (label == 0) {
            size_t size = pos + 1 - start;
            return size <= LDNS_MAX_DOMAINLEN ? size : 0;
        }
        if (label > LDNS_MAX_LABELLEN) {
            return 0;
        }
        pos += label + 1;
    }
    return 0;
}

// The usual query read in place: one question with an uncompressed name, no answer or
// authority records, at most an OPT record of the root, and nothing after it. Every such
// message is one that ldns reads, to the same fields; anything else is left to ldns.
std::optional<DecodedRequest> decode_simple_query(const uint8_t* data, size_t length) {
    constexpr size_t kHeader = 12;
    constexpr size_t kOptFixed = 11;  // root name, type, class, TTL, RDLENGTH
    if (length < kHeader || (data[2] & 0x80) != 0 || read16(data + 4) != 1 || read16(data + 6) != 0 ||
        read16(data + 8) != 0 || read16(data + 10) > 1) {
        return std::nullopt;
    }
    size_t name_size = plain_name_size(data, length, kHeader);
    size_t pos = kHeader + name_size;
    if (name_size == 0 || pos + 4 > length) {
        return std::nullopt;
    }
    uint16_t type = read16(data + pos);
    pos += 4;
    if (read16(data + 10) == 1) {
        if (pos + kOptFixed > length || data[pos] != 0 || read16(data + pos + 1) != LDNS_RR_TYPE_OPT) {
            return std::nullopt;
        }
        pos += kOptFixed + read16(data + pos + 9);
    }
    if (pos != length) {
        return std::nullopt;
    }
    return DecodedRequest{read16(data), type == LDNS_RR_TYPE_AAAA ? RT_AAAA : RT_A,
                          type == LDNS_RR_TYPE_A || type == LDNS_RR_TYPE_AAAA, name_text(data + kHeader, name_size)};
}

// The name at `pos` in wire form, compression pointers followed, into `out` (with its
// final zero); `used` is what it takes in place. Each pointer must lead before the one
// read last (and past the header), so that no loop can form, and the name stays well
// inside ldns's limits; anything else is left to ldns (nullopt).
struct WireName {
    std::array<uint8_t, LDNS_MAX_DOMAINLEN> bytes{};
    size_t size = 0;
    size_t used = 0;
};
std::optional<WireName> read_name(const uint8_t* data, size_t length, size_t pos) {
    constexpr size_t kHeader = 12;
    constexpr size_t kMaxSize = LDNS_MAX_DOMAINLEN - 8;
    constexpr int kMaxPointers = 16;
    WireName name;
    const size_t start = pos;
    size_t below = pos;
    int pointers = 0;
    while (pos < length) {
        const size_t label = data[pos];
        if ((label & 0xc0) == 0xc0) {
            if (pos + 1 >= length || ++pointers > kMaxPointers) {
                return std::nullopt;
            }
            const size_t target = ((label & 0x3f) << 8) | data[pos + 1];
            if (pointers == 1) {
                name.used = pos + 2 - start;
            }
            if (target < kHeader || target >= below) {
                return std::nullopt;
            }
            below = pos = target;
            continue;
        }
        if (label > LDNS_MAX_LABELLEN || pos + 1 + label > length || name.size + label + 2 > kMaxSize) {
            return std::nullopt;
        }
        std::copy(data + pos, data + pos + 1 + label, name.bytes.begin() + name.size);
        name.size += label + 1;
        pos += label + 1;
        if (label == 0) {
            if (pointers == 0) {
                name.used = pos - start;
            }
            return name;
        }
    }
    return std::nullopt;
}

std::string name_text(const WireName& name) {
    return name_text(name.bytes.data(), name.size);
}

void add_name(std::vector<std::string>& names, std::string name);

// The usual answer read in place: NOERROR, one question, answer records of the types
// A (4 bytes), AAAA (16 bytes) and CNAME (a name filling its data) only, no authority
// record, at most an OPT record of the root, names compressed only backwards, and nothing
// after it. Every such message is one that ldns reads, to the same fields, and it holds
// no SVCB or HTTPS record whose ECH parameter could need removing: the reply carries no
// packet. Anything else is left to ldns.
std::optional<DecodedReply> decode_simple_answer(const uint8_t* data, size_t length) {
    constexpr size_t kHeader = 12;
    constexpr size_t kFixed = 10;  // type, class, TTL, RDLENGTH
    if (length < kHeader || (data[2] & 0x80) == 0 || (data[3] & 0x0f) != LDNS_RCODE_NOERROR || read16(data + 4) != 1 ||
        read16(data + 8) != 0 || read16(data + 10) > 1) {
        return std::nullopt;
    }
    std::optional<WireName> question = read_name(data, length, kHeader);
    size_t pos = question.has_value() ? kHeader + question->used : length;
    if (pos + 4 > length) {
        return std::nullopt;
    }
    const uint16_t qtype = read16(data + pos);
    pos += 4;
    DecodedReply reply{.id = read16(data),
                       .type = qtype == LDNS_RR_TYPE_AAAA ? RT_AAAA : RT_A,
                       .a_or_aaaa = qtype == LDNS_RR_TYPE_A || qtype == LDNS_RR_TYPE_AAAA};
    const size_t records = size_t(read16(data + 6)) + read16(data + 10);
    for (size_t i = 0; i < records; ++i) {
        const bool additional = i >= read16(data + 6);
        std::optional<WireName> owner = read_name(data, length, pos);
        if (!owner.has_value() || pos + owner->used + kFixed > length) {
            return std::nullopt;
        }
        pos += owner->used;
        const uint16_t type = read16(data + pos);
        const uint32_t ttl = (uint32_t(read16(data + pos + 4)) << 16) | read16(data + pos + 6);
        const size_t rdlength = read16(data + pos + 8);
        pos += kFixed;
        if (pos + rdlength > length) {
            return std::nullopt;
        }
        if (additional) {
            if (type != LDNS_RR_TYPE_OPT || owner->size != 1) {
                return std::nullopt;
            }
        } else if ((type == LDNS_RR_TYPE_A && rdlength == 4) || (type == LDNS_RR_TYPE_AAAA && rdlength == 16)) {
            add_name(reply.names, name_text(*owner));
            reply.answers.push_back({Uint8Vector(data + pos, data + pos + rdlength), static_cast<int64_t>(ttl)});
        } else if (type == LDNS_RR_TYPE_CNAME) {
            std::optional<WireName> target = read_name(data, length, pos);
            if (!target.has_value() || target->used != rdlength) {
                return std::nullopt;
            }
            add_name(reply.names, name_text(*owner));
            add_name(reply.names, name_text(*target));
        } else {
            return std::nullopt;
        }
        pos += rdlength;
    }
    if (pos != length) {
        return std::nullopt;
    }
    return reply;
}

bool is_absolute(std::string_view name) {
    if (name.empty() || name.back() != '.') {
        return false;
    }
    size_t backslashes = 0;
    for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) {
        ++backslashes;
    }
    return backslashes % 2 == 0;
}

void add_name(std::vector<std::string>& names, std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
    }
}

struct FirstQuestion {
    RecordType type;
    bool a_or_aaaa;
};

FirstQuestion classify(const ldns_rr* question) {
    ldns_rr_type t = ldns_rr_get_type(question);
    return {t == LDNS_RR_TYPE_AAAA ? RT_AAAA : RT_A, t == LDNS_RR_TYPE_A || t == LDNS_RR_TYPE_AAAA};
}

// Removes the first ECH parameter of a record; the walk itself (and where it stops on
// malformed parameters) is the proxy's.
class RemoveFirstEchAction final : public dns::SvcbHttpsHelpers::SvcbHttpsAction {
public:
    void on_record_begin(dns::SvcParamCursor& /*cursor*/) override { removed_here_ = false; }
    void on_param(dns::SvcParamCursor& cursor) override {
        if (removed_here_ || cursor.key != dns::SvcbHttpsHelpers::kKeyEch) {
            return;
        }
        dns::SvcbHttpsHelpers::remove_current(cursor);
        removed_here_ = true;
        changed = true;
    }

    bool changed = false;

private:
    bool removed_here_ = false;
};

}  // namespace

DecodeResult decode_packet(const uint8_t* data, size_t length) {
    // Every query the handler catches is decoded: ldns's reading costs a dozen allocations.
    if (std::optional<DecodedRequest> simple = decode_simple_query(data, length)) {
        return std::move(*simple);
    }
    // And every answer that passes back through it.
    if (std::optional<DecodedReply> simple = decode_simple_answer(data, length)) {
        return std::move(*simple);
    }
    return decode_packet_with_ldns(data, length);
}

DecodeResult decode_packet_with_ldns(const uint8_t* data, size_t length) {
    dns::ldns_pkt_ptr pkt = nullptr;
    ldns_pkt* raw = nullptr;
    ldns_status status = ldns_wire2pkt(&raw, data, length);
    if (status != LDNS_STATUS_OK) {
        return std::string{ldns_get_errorstr_by_id(status)};
    }
    pkt.reset(raw);
    uint16_t id = ldns_pkt_id(pkt.get());
    const ldns_rr_list* questions = ldns_pkt_question(pkt.get());
    const ldns_rr* question = ldns_rr_list_rr_count(questions) > 0 ? ldns_rr_list_rr(questions, 0) : nullptr;

    if (!ldns_pkt_qr(pkt.get())) {
        if (question == nullptr) {
            return DecodedOther{id};
        }
        FirstQuestion q = classify(question);
        return DecodedRequest{id, q.type, q.a_or_aaaa, name_text(ldns_rr_owner(question))};
    }

    if (ldns_pkt_get_rcode(pkt.get()) != LDNS_RCODE_NOERROR || question == nullptr) {
        return DecodedOther{id};
    }

    FirstQuestion q = classify(question);
    DecodedReply reply{.id = id, .type = q.type, .a_or_aaaa = q.a_or_aaaa};
    const ldns_rr_list* answer = ldns_pkt_answer(pkt.get());
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answer, i);
        const ldns_rdf* first = ldns_rr_rd_count(rr) > 0 ? ldns_rr_rdf(rr, 0) : nullptr;
        switch (ldns_rr_get_type(rr)) {
            case LDNS_RR_TYPE_A:
            case LDNS_RR_TYPE_AAAA:
                // Only the length decides: a 4-byte AAAA rdata is taken as a 4-byte address.
                if (first != nullptr && (ldns_rdf_size(first) == 4 || ldns_rdf_size(first) == 16)) {
                    add_name(reply.names, name_text(ldns_rr_owner(rr)));
                    const uint8_t* bytes = ldns_rdf_data(first);
                    reply.answers.push_back(
                        {Uint8Vector(bytes, bytes + ldns_rdf_size(first)), static_cast<int64_t>(ldns_rr_ttl(rr))});
                }
                break;
            case LDNS_RR_TYPE_CNAME:
                if (first != nullptr) {
                    add_name(reply.names, name_text(ldns_rr_owner(rr)));
                    add_name(reply.names, name_text(first));
                }
                break;
            case LDNS_RR_TYPE_SVCB:
            case LDNS_RR_TYPE_HTTPS:
                add_name(reply.names, name_text(ldns_rr_owner(rr)));
                break;
            default:
                break;
        }
    }
    reply.packet = std::move(pkt);
    return reply;
}

EncodeResult encode_request(RecordType type, std::string_view name) {
    std::string absolute{name};
    if (!is_absolute(absolute)) {
        absolute.push_back('.');
    }
    ldns_rdf* owner = nullptr;
    ldns_status status = ldns_str2rdf_dname(&owner, absolute.c_str());
    if (status != LDNS_STATUS_OK) {
        return std::string{ldns_get_errorstr_by_id(status)};
    }
    // The packet takes the owner name.
    dns::ldns_pkt_ptr pkt{
        ldns_pkt_query_new(owner, type == RT_AAAA ? LDNS_RR_TYPE_AAAA : LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD)};
    if (pkt == nullptr) {
        return std::string{ldns_get_errorstr_by_id(LDNS_STATUS_MEM_ERR)};
    }
    ldns_pkt_set_id(pkt.get(), g_next_query_id.fetch_add(1, std::memory_order_relaxed));

    uint8_t* wire = nullptr;
    size_t size = 0;
    status = ldns_pkt2wire(&wire, pkt.get(), &size);
    UniquePtr<uint8_t, &std::free> wire_owner{wire};
    if (status != LDNS_STATUS_OK) {
        return std::string{ldns_get_errorstr_by_id(status)};
    }
    return EncodedRequest{ldns_pkt_id(pkt.get()), Uint8Vector(wire, wire + size)};
}

ldns_buffer_ptr encode_packet(const ldns_pkt& packet) {
    // The recorded wire size is 0 for a packet that was never parsed; the buffer grows.
    ldns_buffer_ptr buffer{ldns_buffer_new(std::max<size_t>(ldns_pkt_size(&packet), LDNS_HEADER_SIZE))};
    if (buffer == nullptr) {
        return nullptr;
    }
    if (ldns_pkt2buffer_wire(buffer.get(), &packet) != LDNS_STATUS_OK) {
        return nullptr;
    }
    return buffer;
}

bool remove_svcb_ech(ldns_pkt& packet) {
    RemoveFirstEchAction action;
    dns::SvcbHttpsHelpers::apply(&packet, action);
    return action.changed;
}

dns::ldns_pkt_ptr wire_to_packet(const uint8_t* data, size_t length) {
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, data, length) != LDNS_STATUS_OK) {
        return nullptr;
    }
    return dns::ldns_pkt_ptr{raw};
}

Uint8Vector servfail_answer(const uint8_t* query, size_t length) {
    dns::ldns_pkt_ptr request = wire_to_packet(query, length);
    if (request == nullptr) {
        return {};
    }
    // The proxy's own answer skeleton: the same shape as the SERVFAIL it gives itself.
    dns::ldns_pkt_ptr answer = dns::create_response_by_request(request.get());
    ldns_pkt_set_rcode(answer.get(), LDNS_RCODE_SERVFAIL);
    ldns_buffer_ptr wire = encode_packet(*answer);
    if (wire == nullptr) {
        return {};
    }
    return {ldns_buffer_begin(wire.get()), ldns_buffer_begin(wire.get()) + ldns_buffer_position(wire.get())};
}

}  // namespace hc::dns_utils
