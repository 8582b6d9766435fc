// Small operations the request path shares: packet dumps and encoding, the per-request
// report, DNSSEC scrubbing, UDP truncation, the Local Network permission event, the
// fallback-domain match and the RTT picture of a group of upstreams.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "keelway/dns/common/utils.h"
#include "keelway/dns/dnsfilter/engine.h"
#include "keelway/dns/proxy/dns_forwarder.h"
#include "keelway/dns/proxy/dns_proxy_listener.h"
#include "keelway/dns/proxy/truncate.h"

namespace hc::dns {

namespace {

constexpr size_t kWireBufferSize = 65535;
constexpr uint16_t kUdpDefaultSize = 512;
// The UDP size the proxy announces: what its listener takes in one datagram.
constexpr auto kProxyUdpSize = uint16_t(UdpListener::kBufferSize);

using CharPtr = UniquePtr<char, &free>;  // NOLINT(cppcoreguidelines-no-malloc)

std::string rcode_text(ldns_pkt_rcode rcode) {
    const ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, int(rcode));
    if (entry != nullptr && entry->name != nullptr) {
        return entry->name;
    }
    return "RCODE" + std::to_string(int(rcode));
}

int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool is_dnssec_type(ldns_rr_type type) {
    return type == LDNS_RR_TYPE_DS || type == LDNS_RR_TYPE_RRSIG || type == LDNS_RR_TYPE_NSEC ||
           type == LDNS_RR_TYPE_DNSKEY || type == LDNS_RR_TYPE_NSEC3;
}

bool has_rrsig(const ldns_rr_list* list) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
        if (ldns_rr_get_type(ldns_rr_list_rr(list, i)) == LDNS_RR_TYPE_RRSIG) {
            return true;
        }
    }
    return false;
}

// Takes the OPT record out of a packet: ldns writes one as long as any EDNS field is set.
void remove_edns(ldns_pkt* packet) {
    ldns_pkt_set_edns_udp_size(packet, 0);
    ldns_pkt_set_edns_extended_rcode(packet, 0);
    ldns_pkt_set_edns_version(packet, 0);
    ldns_pkt_set_edns_z(packet, 0);
    ldns_rdf_deep_free(ldns_pkt_edns_data(packet));
    ldns_pkt_set_edns_data(packet, nullptr);
    ldns_pkt_set_edns_option_list(packet, nullptr);
    packet->_edns_present = 0;  // no setter: the parser sets it for an OPT without other fields
}

// Keeps copies of the records to keep; true when the section became shorter.
bool scrub_section(ldns_rr_list* section, std::optional<ldns_rr_type> keep_type) {
    if (section == nullptr) {
        return false;
    }
    size_t before = ldns_rr_list_rr_count(section);
    ldns_rr_list* kept = ldns_rr_list_new();
    for (size_t i = 0; i < before; ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(section, i);
        ldns_rr_type type = ldns_rr_get_type(rr);
        if (is_dnssec_type(type) && !(keep_type.has_value() && *keep_type == type)) {
            continue;
        }
        ldns_rr_list_push_rr(kept, ldns_rr_clone(rr));
    }
    size_t after = ldns_rr_list_rr_count(kept);
    for (size_t i = 0; i < before; ++i) {
        ldns_rr_free(ldns_rr_list_rr(section, i));
    }
    ldns_rr_list_set_rr_count(section, 0);
    for (size_t i = 0; i < after; ++i) {
        ldns_rr_list_push_rr(section, ldns_rr_list_rr(kept, i));
    }
    ldns_rr_list_free(kept);  // the records moved into the section
    return after < before;
}

}  // namespace

std::string format_answer_section(const ldns_rr_list* records) {
    if (records == nullptr || ldns_rr_list_rr_count(records) == 0) {
        return {};
    }
    CharPtr text{ldns_rr_list2str(records)};
    if (text == nullptr) {
        return {};
    }
    std::string out;
    std::string_view all{text.get()};
    while (!all.empty()) {
        size_t eol = all.find('\n');
        std::string_view line = all.substr(0, eol);
        all = eol == std::string_view::npos ? std::string_view{} : all.substr(eol + 1);
        std::vector<std::string_view> fields;
        while (true) {
            size_t tab = line.find('\t');
            fields.push_back(line.substr(0, tab));
            if (tab == std::string_view::npos) {
                break;
            }
            line = line.substr(tab + 1);
        }
        if (fields.size() < 4) {
            continue;
        }
        out.append(fields[3]);
        out.push_back(',');
        for (size_t i = 4; i < fields.size(); ++i) {
            out.push_back(' ');
            out.append(fields[i]);
        }
        out.push_back('\n');
    }
    return out;
}

std::string dname_text(const ldns_rdf* name) {
    if (name == nullptr || ldns_rdf_get_type(name) != LDNS_RDF_TYPE_DNAME || ldns_rdf_size(name) == 0) {
        CharPtr text{ldns_rdf2str(name)};
        return text != nullptr ? std::string{text.get()} : std::string{};
    }
    const uint8_t* data = ldns_rdf_data(name);
    size_t size = ldns_rdf_size(name);
    if (size > LDNS_MAX_DOMAINLEN) {
        return {};
    }
    if (size == 1) {
        return ".";
    }
    std::string out;
    out.reserve(size + 1);
    size_t pos = 0;
    size_t length = data[0];
    while (length > 0 && pos < size) {
        ++pos;
        if (pos + length > size) {
            // A label running past the end: ldns's own printer decides.
            CharPtr text{ldns_rdf2str(name)};
            return text != nullptr ? std::string{text.get()} : std::string{};
        }
        for (size_t i = 0; i < length; ++i, ++pos) {
            auto c = static_cast<unsigned char>(data[pos]);
            if (c == '.' || c == ';' || c == '(' || c == ')' || c == '\\') {
                out.push_back('\\');
                out.push_back(char(c));
            } else if (c < 0x21 || c > 0x7e) {
                out.push_back('\\');
                out.push_back(char('0' + c / 100));
                out.push_back(char('0' + c / 10 % 10));
                out.push_back(char('0' + c % 10));
            } else {
                out.push_back(char(c));
            }
        }
        if (pos < size) {
            out.push_back('.');
            length = data[pos];
        } else {
            length = 0;
        }
    }
    return out;
}

void DnsForwarder::log_packet(const ldns_pkt* packet, std::string_view description, const DnsMessageInfo* info) const {
    if (!log_.is_enabled(LOG_LEVEL_DEBUG) || packet == nullptr) {
        return;
    }
    UniquePtr<ldns_buffer, &ldns_buffer_free> buffer{ldns_buffer_new(kWireBufferSize)};
    uint16_t id = ldns_pkt_id(packet);
    if (buffer == nullptr) {
        dbglog(log_, "[{}] Failed to allocate buffer to print {}", id, description);
        return;
    }
    ldns_status status = ldns_pkt2buffer_str(buffer.get(), packet);
    if (status != LDNS_STATUS_OK) {
        dbglog(log_, "[{}] Failed to print {}: {} ({})", id, description, ldns_get_errorstr_by_id(status),
               ldns_status_name(status));
        return;
    }
    std::string_view text{reinterpret_cast<const char*>(ldns_buffer_begin(buffer.get())),  // NOLINT
                          ldns_buffer_position(buffer.get())};
    if (info != nullptr) {
        dbglog(log_, "[{}] {} from {} over {}:\n{}", id, description, info->peername.str(),
               transport_protocol_name(info->proto), text);
    } else {
        dbglog(log_, "[{}] {}:\n{}", id, description, text);
    }
}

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

    explicit WireWriter(Uint8Vector& out) : out_(out) { known_.reserve(32); }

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
                if (known_.size() == kMaxKnown) {
                    full_ = true;
                    return;
                }
                known_.push_back(Known{suffix, uint16_t(out_.size())});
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
    struct Known {
        std::basic_string_view<uint8_t> name;  // uncompressed, up to its final zero
        uint16_t offset;
    };

    static bool same_name(std::basic_string_view<uint8_t> a, std::basic_string_view<uint8_t> b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](uint8_t x, uint8_t y) {
                   return LDNS_DNAME_NORMALIZE(int(x)) == LDNS_DNAME_NORMALIZE(int(y));
               });
    }
    const Known* find(std::basic_string_view<uint8_t> suffix) const {
        auto found = std::find_if(known_.begin(), known_.end(),
                                  [&](const Known& known) { return same_name(known.name, suffix); });
        return found != known_.end() ? &*found : nullptr;
    }

    Uint8Vector& out_;
    std::vector<Known> known_;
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

// Empty when the packet is left to ldns.
std::optional<Uint8Vector> write_packet(const ldns_pkt* packet) {
    if (!writable(packet)) {
        return std::nullopt;
    }
    Uint8Vector out;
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
                return std::nullopt;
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
    return out;
}

}  // namespace

Uint8Vector DnsForwarder::encode_packet(const ldns_pkt* packet) {
    if (packet == nullptr) {
        return {};
    }
    if (std::optional<Uint8Vector> written = write_packet(packet)) {
        return std::move(*written);
    }
    // One buffer per thread, reused: a fresh 64 KiB buffer per answer cost more than the
    // encoding itself.
    thread_local UniquePtr<ldns_buffer, &ldns_buffer_free> buffer{ldns_buffer_new(kWireBufferSize)};
    if (buffer == nullptr) {
        return {};
    }
    ldns_buffer_clear(buffer.get());
    if (ldns_pkt2buffer_wire(buffer.get(), packet) != LDNS_STATUS_OK) {
        return {};
    }
    const uint8_t* begin = ldns_buffer_begin(buffer.get());
    return Uint8Vector{begin, begin + ldns_buffer_position(buffer.get())};
}

void DnsForwarder::finalize_processed_event(RequestProcessedEvent& event, const ldns_pkt* request,
                                            const ldns_pkt* response, const ldns_pkt* unfiltered_response,
                                            std::optional<int32_t> upstream_id, const ErrorBase* error) const {
    // The texts are read only by the owner's callback: without one they are not made.
    bool reported = events_ != nullptr && events_->on_request_processed;
    event.type.clear();
    if (request != nullptr && reported) {
        if (const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(request), 0); question != nullptr) {
            CharPtr type{ldns_rr_type2str(ldns_rr_get_type(question))};
            event.type = type != nullptr ? type.get() : "";
            event.domain = dname_text(ldns_rr_owner(question));
        }
    }
    if (response != nullptr && reported) {
        event.status = rcode_text(ldns_pkt_get_rcode(response));
        event.answer = format_answer_section(ldns_pkt_answer(response));
    } else {
        event.status.clear();
        event.answer.clear();
    }
    if (unfiltered_response != nullptr && reported) {
        event.unfiltered_answer = format_answer_section(ldns_pkt_answer(unfiltered_response));
    } else {
        event.unfiltered_answer.clear();
    }
    event.upstream_id = upstream_id;
    if (error != nullptr) {
        dbglog(log_, "{}", error->str());
        event.error = error->short_str();
    } else {
        event.error.clear();
    }
    event.elapsed = int32_t(wall_clock_ms() - event.start_time);
}

void DnsForwarder::add_matched_rules(RequestProcessedEvent& event, const std::vector<const DnsFilter::Rule*>& rules) {
    if (rules.empty()) {
        return;
    }
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        const DnsFilter::Rule* rule = *it;
        if (std::find(event.rules.begin(), event.rules.end(), rule->text) != event.rules.end()) {
            continue;
        }
        event.rules.insert(event.rules.begin(), rule->text);
        event.filter_list_ids.insert(event.filter_list_ids.begin(), rule->filter_id);
    }
    const auto* pattern = std::get_if<dnsfilter::PatternContent>(&rules.front()->content);
    event.whitelist = pattern != nullptr && (pattern->props & dnsfilter::RP_EXCEPTION) != 0;
}

bool DnsForwarder::finalize_dnssec_log_logic(ldns_pkt* response, bool scrub) {
    if (settings_ == nullptr || !settings_->dnssec_ok || response == nullptr) {
        return false;
    }
    bool uses = has_rrsig(ldns_pkt_answer(response)) || has_rrsig(ldns_pkt_authority(response));
    tracelog(log_, "Server uses DNSSEC: {}", uses ? "YES" : "NO");
    if (scrub && scrub_dnssec_records(response)) {
        log_packet(response, "DNSSEC-scrubbed response", nullptr);
    }
    return uses;
}

bool DnsForwarder::scrub_dnssec_records(ldns_pkt* packet) {
    std::optional<ldns_rr_type> question_type;
    if (const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(packet), 0); question != nullptr) {
        question_type = ldns_rr_get_type(question);
    }
    bool answer = scrub_section(ldns_pkt_answer(packet), question_type);
    ldns_pkt_set_ancount(packet, ldns_rr_list_rr_count(ldns_pkt_answer(packet)));
    bool authority = scrub_section(ldns_pkt_authority(packet), std::nullopt);
    ldns_pkt_set_nscount(packet, ldns_rr_list_rr_count(ldns_pkt_authority(packet)));
    return answer || authority;
}

ClientEdns ClientEdns::of(const ldns_pkt* request) {
    if (request == nullptr || !ldns_pkt_edns(request)) {
        return {};
    }
    return ClientEdns{
        .present = true, .udp_size = ldns_pkt_edns_udp_size(request), .dnssec_ok = ldns_pkt_edns_do(request)};
}

Millis request_time_limit(const DnsProxySettings& settings) {
    return settings.upstream_timeout.count() > 0 ? settings.upstream_timeout : kDefaultRequestTimeout;
}

void DnsForwarder::truncate_response(ldns_pkt* response, const ClientEdns& client, const DnsMessageInfo* info) const {
    if (info == nullptr || info->proto != utils::TP_UDP || info->transparent) {
        return;
    }
    uint16_t max_size = client.present ? client.udp_size : kUdpDefaultSize;
    if (::hc::dns::truncate_response(response, max_size) && log_.is_enabled(LOG_LEVEL_DEBUG)) {
        log_packet(response, fmt::format("Truncated response (edns: {}, max size: {})", client.present, max_size),
                   nullptr);
    }
}

Uint8Vector DnsForwarder::encode_reply(ldns_pkt* answer, const ClientEdns& client, const DnsMessageInfo* info) const {
    if (answer != nullptr && (info == nullptr || !info->transparent)) {
        // An upstream answer or a cached one may carry the OPT record and the DO bit of
        // the query the forwarder sent, or lack the OPT record a client sent: the answer
        // has one exactly when the query had, and the query's DO bit.
        if (!client.present) {
            remove_edns(answer);
        } else {
            if (!ldns_pkt_edns(answer)) {
                ldns_pkt_set_edns_udp_size(answer, kProxyUdpSize);
            }
            ldns_pkt_set_edns_do(answer, client.dnssec_ok);
        }
        truncate_response(answer, client, info);
    }
    return encode_packet(answer);
}

void DnsForwarder::check_local_network_permission(const Upstream& upstream, const Error<DnsError>& error) {
    if (error == nullptr ||
        (error->code() != DE_LOCAL_NETWORK_PERMISSION && error->code() != DE_BOOTSTRAP_LOCAL_NETWORK_PERMISSION)) {
        return;
    }
    if (events_ == nullptr || !events_->on_local_network_problem) {
        return;
    }
    int64_t now = monotonic_now_();
    if (local_network_warned_ && now - last_local_network_warning_ns_ < kLocalNetworkEventIntervalNs) {
        return;
    }
    local_network_warned_ = true;
    last_local_network_warning_ns_ = now;
    infolog(log_, "Upstream [{}] ({}) may be unreachable because of the missing Local Network permission: {}",
            upstream.options().id, mask_url_credentials(upstream.options().address), error->str());
    events_->on_local_network_problem(
        CheckLocalNetworkPermissionEvent{.upstream_id = upstream.options().id,
                                         .bootstrap_failed = error->code() == DE_BOOTSTRAP_LOCAL_NETWORK_PERMISSION});
}

bool DnsForwarder::apply_fallback_filter(std::string_view name, const ldns_pkt* request) const {
    if (filter_manager_ == nullptr || filter_manager_->fallback_filter_handle() == nullptr) {
        return false;
    }
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(request), 0);
    if (question == nullptr) {
        return false;
    }
    std::vector<DnsFilter::Rule> rules = dnsfilter::Engine::match(
        filter_manager_->fallback_filter_handle(),
        dnsfilter::MatchQuery{.domain = name, .rr_type = uint32_t(ldns_rr_get_type(question))});
    if (rules.empty()) {
        return false;
    }
    dbglog(log_, "[{}] {} matches fallback filter rule: {}", ldns_pkt_id(request), name, rules.front().text);
    return true;
}

UpstreamStats DnsForwarder::collect_upstream_stats(const std::vector<UpstreamPtr>& upstreams) {
    UpstreamStats stats;
    stats.upstreams.reserve(upstreams.size());
    for (const UpstreamPtr& upstream : upstreams) {
        stats.upstreams.push_back(upstream.get());
        const std::optional<RttSamples>& rtt = upstream->rtt();
        if (rtt.has_value() && rtt->writes >= RttSamples::kCount) {
            int64_t sum = 0;
            for (int64_t sample : rtt->samples) {
                sum += sample;
            }
            stats.max_mean_ms = std::max<uint64_t>(stats.max_mean_ms, uint64_t(std::max<int64_t>(0, sum / 10)));
        } else {
            stats.has_unmeasured = true;
        }
    }
    return stats;
}

}  // namespace hc::dns
