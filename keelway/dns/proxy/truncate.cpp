#include "keelway/dns/proxy/truncate.h"

#include <array>
#include <cstddef>
#include <set>

namespace hc::dns {

namespace {

constexpr size_t kMinLimit = 512;
constexpr size_t kHeaderSize = 12;
constexpr size_t kEdnsSize = 11;  // the OPT record of an empty name
constexpr size_t kMaxPointerOffset = 0x3FFF;

struct DnameLess {
    bool operator()(const ldns_rdf* a, const ldns_rdf* b) const { return ldns_dname_compare(a, b) < 0; }
};

// Names already written, compared label by label without regard to letter case.
class CompressionSet {
public:
    CompressionSet() = default;
    CompressionSet(const CompressionSet&) = delete;
    CompressionSet& operator=(const CompressionSet&) = delete;
    ~CompressionSet() {
        for (ldns_rdf* name : names_) {
            ldns_rdf_deep_free(name);
        }
    }
    bool contains(const ldns_rdf* name) const { return names_.find(const_cast<ldns_rdf*>(name)) != names_.end(); }
    void add(const ldns_rdf* name) {
        ldns_rdf* copy = ldns_rdf_clone(name);
        if (!names_.insert(copy).second) {
            ldns_rdf_deep_free(copy);
        }
    }

private:
    std::set<ldns_rdf*, DnameLess> names_;
};

size_t dname_wire_size(const ldns_rdf* name, CompressionSet* set, size_t offset) {
    if (set == nullptr) {
        return ldns_rdf_size(name);
    }
    if (ldns_rdf_size(name) <= 1) {
        return 1;  // the root
    }
    if (set->contains(name)) {
        return 2;  // a pointer to the earlier copy
    }
    if (offset <= kMaxPointerOffset) {
        set->add(name);
    }
    size_t label = size_t(ldns_rdf_data(name)[0]) + 1;
    ldns_rdf* rest = ldns_dname_left_chop(name);
    size_t size = label + (rest != nullptr ? dname_wire_size(rest, set, offset + label) : 1);
    ldns_rdf_deep_free(rest);
    return size;
}

size_t rr_wire_size(const ldns_rr* rr, ldns_pkt_section section, CompressionSet* set, size_t offset) {
    if (rr == nullptr) {
        return 0;
    }
    size_t size = ldns_rr_owner(rr) != nullptr ? dname_wire_size(ldns_rr_owner(rr), set, offset) : 1;
    if (section == LDNS_SECTION_QUESTION) {
        return size + 4;
    }
    size += 10;
    const ldns_rr_descriptor* descriptor = ldns_rr_descript(ldns_rr_get_type(rr));
    bool compressible = descriptor != nullptr && descriptor->_compress == LDNS_RR_COMPRESS;
    for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
        const ldns_rdf* field = ldns_rr_rdf(rr, i);
        if (field == nullptr) {
            continue;
        }
        if (compressible && set != nullptr && ldns_rdf_get_type(field) == LDNS_RDF_TYPE_DNAME) {
            size += dname_wire_size(field, set, offset + size);
        } else {
            size += ldns_rdf_size(field);
        }
    }
    return size;
}

// Whether every record fits even without compression (a compressed name is never longer)
// and the header counts are those of the sections: then nothing is cut. This costs no
// copy of any name, unlike the compressed walk.
template <typename Sections, typename Counts>
bool fits_uncompressed(const Sections& sections, const Counts& header_counts, size_t total, size_t limit) {
    for (size_t s = 0; s < sections.size(); ++s) {
        const ldns_rr_list* list = sections[s].second;
        size_t count = list != nullptr ? ldns_rr_list_rr_count(list) : 0;
        if (count != header_counts[s]) {
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            total += rr_wire_size(ldns_rr_list_rr(list, i), sections[s].first, nullptr, 0);
            if (total > limit) {
                return false;
            }
        }
    }
    return true;
}

// The option bytes of the OPT record as the encoder writes them: from the option list
// when the packet has one, else from its raw option data.
size_t edns_option_size(const ldns_pkt* reply) {
    if (reply->_edns_list != nullptr) {
        return ldns_edns_option_list_get_options_size(reply->_edns_list);
    }
    const ldns_rdf* data = ldns_pkt_edns_data(reply);
    return data != nullptr ? ldns_rdf_size(data) : 0;
}

}  // namespace

bool truncate_response(ldns_pkt* reply, uint16_t max_size) {
    const size_t limit = max_size > kMinLimit ? max_size : kMinLimit;
    size_t total = kHeaderSize;
    if (ldns_pkt_edns(reply)) {
        total += kEdnsSize + 4 + edns_option_size(reply);  // 27 in all without options
    }
    if (const ldns_rr* tsig = ldns_pkt_tsig(reply); tsig != nullptr) {
        total += rr_wire_size(tsig, LDNS_SECTION_ADDITIONAL, nullptr, 0);
    }
    const std::array<std::pair<ldns_pkt_section, ldns_rr_list*>, 4> sections = {{
        {LDNS_SECTION_QUESTION, ldns_pkt_question(reply)},
        {LDNS_SECTION_ANSWER, ldns_pkt_answer(reply)},
        {LDNS_SECTION_AUTHORITY, ldns_pkt_authority(reply)},
        {LDNS_SECTION_ADDITIONAL, ldns_pkt_additional(reply)},
    }};
    const std::array<size_t, 4> header_counts = {ldns_pkt_qdcount(reply), ldns_pkt_ancount(reply),
                                                 ldns_pkt_nscount(reply), ldns_pkt_arcount(reply)};
    // Left open otherwise: a fixed part above the limit leaves no record and counts as cut.
    const bool fixed_too_large = total > limit;
    if (!fixed_too_large && fits_uncompressed(sections, header_counts, total, limit)) {
        return false;  // the walk below would keep every record and change nothing
    }
    std::array<size_t, 4> kept{};
    {
        CompressionSet set;
        for (size_t s = 0; s < sections.size(); ++s) {
            ldns_rr_list* list = sections[s].second;
            size_t count = list != nullptr ? ldns_rr_list_rr_count(list) : 0;
            size_t keep = 0;
            while (keep < count && total < limit) {
                size_t next = total + rr_wire_size(ldns_rr_list_rr(list, keep), sections[s].first, &set, total);
                if (next > limit) {
                    total = limit;
                    break;
                }
                total = next;
                ++keep;
            }
            while (list != nullptr && ldns_rr_list_rr_count(list) > keep) {
                ldns_rr_free(ldns_rr_list_pop_rr(list));
            }
            kept[s] = keep;
        }
    }
    bool truncated = fixed_too_large || kept != header_counts;
    ldns_pkt_set_tc(reply, ldns_pkt_tc(reply) || truncated);
    ldns_pkt_set_qdcount(reply, uint16_t(kept[0]));
    ldns_pkt_set_ancount(reply, uint16_t(kept[1]));
    ldns_pkt_set_nscount(reply, uint16_t(kept[2]));
    ldns_pkt_set_arcount(reply, uint16_t(kept[3]));
    return truncated;
}

}  // namespace hc::dns
