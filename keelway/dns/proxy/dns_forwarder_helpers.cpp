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
#include "keelway/dns/common/wire_writer.h"
#include "keelway/dns/dnsfilter/engine.h"
#include "keelway/dns/proxy/dns_forwarder.h"
#include "keelway/dns/proxy/dns_proxy_listener.h"
#include "keelway/dns/proxy/truncate.h"

namespace hc::dns {

namespace {

// Initial capacity of the buffer that log_packet prints into.
constexpr size_t kWireBufferSize = 65535;
// The DNS limit for UDP messages when the client sends no EDNS size.
constexpr uint16_t kUdpDefaultSize = 512;
// The UDP size the proxy announces: what its listener takes in one datagram.
constexpr auto kProxyUdpSize = uint16_t(UdpListener::kBufferSize);

using CharPtr = UniquePtr<char, &free>;  // NOLINT(cppcoreguidelines-no-malloc)

// Codes missing from the ldns table still get a readable text: an unlisted 12 becomes "RCODE12".
std::string rcode_text(ldns_pkt_rcode rcode) {
    const ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, int(rcode));
    if (entry != nullptr && entry->name != nullptr) {
        return entry->name;
    }
    return "RCODE" + std::to_string(int(rcode));
}

// Milliseconds since the epoch. Elapsed time is computed by subtracting event.start_time, so that
// field has to come from the same clock.
int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool is_dnssec_type(ldns_rr_type type) {
    return type == LDNS_RR_TYPE_DS || type == LDNS_RR_TYPE_RRSIG || type == LDNS_RR_TYPE_NSEC ||
           type == LDNS_RR_TYPE_DNSKEY || type == LDNS_RR_TYPE_NSEC3;
}

// A null list counts as empty, because ldns reports zero records for it.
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
    // The setter below does not free the old data, so it is released before the pointer is
    // cleared.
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
    // All originals are freed, the dropped and the kept alike, since the kept ones live on as
    // clones. The count must be reset before the refill, or the new records would be appended
    // after dangling pointers.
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
        // The last line may lack a newline; the rest is then set to empty, which ends the loop.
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
        // The type is the fourth field, so a shorter line, such as an empty one, has nothing to
        // report.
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
        // Checked before the label is read, so the copy loop stays within the data. The partial
        // output is thrown away.
        if (pos + length > size) {
            // A label running past the end: ldns's own printer decides.
            CharPtr text{ldns_rdf2str(name)};
            return text != nullptr ? std::string{text.get()} : std::string{};
        }
        for (size_t i = 0; i < length; ++i, ++pos) {
            auto c = static_cast<unsigned char>(data[pos]);
            // These characters have a meaning in the text form of a name, so inside a label they
            // get a backslash: a dot within a label prints as "\." and cannot be mistaken for a
            // separator.
            if (c == '.' || c == ';' || c == '(' || c == ')' || c == '\\') {
                out.push_back('\\');
                out.push_back(char(c));
            } else if (c < 0x21 || c > 0x7e) {
                out.push_back('\\');
                // Three decimal digits, padded with zeros: a space, byte 32, prints as \032 and
                // byte 200 as \200.
                out.push_back(char('0' + c / 100));
                out.push_back(char('0' + c / 10 % 10));
                out.push_back(char('0' + c % 10));
            } else {
                out.push_back(char(c));
            }
        }
        // The dot is written after every label that has a byte behind it, including the final
        // zero, which explains the closing dot. Data that stops without the zero byte ends the
        // loop with no dot.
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
    // Printing a whole packet is costly, so the level is checked before the buffer is allocated.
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
    // The buffer position is the number of characters written, so the view does not depend on a
    // terminator.
    std::string_view text{reinterpret_cast<const char*>(ldns_buffer_begin(buffer.get())),  // NOLINT
                          ldns_buffer_position(buffer.get())};
    if (info != nullptr) {
        dbglog(log_, "[{}] {} from {} over {}:\n{}", id, description, info->peername.str(),
               transport_protocol_name(info->proto), text);
    } else {
        dbglog(log_, "[{}] {}:\n{}", id, description, text);
    }
}

// An empty result stands for a null packet as well as for a failed encoding; callers cannot tell
// them apart.
Uint8Vector DnsForwarder::encode_packet(const ldns_pkt* packet) {
    Uint8Vector wire;
    if (packet == nullptr || packet_to_wire(*packet, wire) != LDNS_STATUS_OK) {
        return {};
    }
    return wire;
}

// Fills in the event but does not send it. Fields without a source are cleared, so values from an
// earlier stage of the request do not remain. The domain is the exception: it is overwritten only
// when a question is present and a callback is set. Upstream id, error and elapsed time are set
// even if nobody listens.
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

// Puts the rules in front of those already in the event, keeping texts and filter ids at matching
// positions. Going backwards while inserting at the front preserves the order: with X in the
// event, rules A and B give B, X and then A, B, X. A text already present is skipped along with
// its id.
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
    // The first rule of the latest non-empty batch sets the flag, so a later call can reverse an
    // earlier one. A hosts rule yields false.
    const auto* pattern = std::get_if<dnsfilter::PatternContent>(&rules.front()->content);
    event.whitelist = pattern != nullptr && (pattern->props & dnsfilter::RP_EXCEPTION) != 0;
}

// Tells whether the server's answer or authority section held signatures. This has to be read
// before scrubbing, which removes those very records. With dnssec_ok off it returns false and
// scrubs nothing.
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

// A client that asks for a DNSSEC type must still receive it: for a DNSKEY question the DNSKEY
// records stay in the answer while their RRSIGs go. The authority section gets no such exemption,
// and the additional section is not touched.
bool DnsForwarder::scrub_dnssec_records(ldns_pkt* packet) {
    std::optional<ldns_rr_type> question_type;
    if (const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(packet), 0); question != nullptr) {
        question_type = ldns_rr_get_type(question);
    }
    bool answer = scrub_section(ldns_pkt_answer(packet), question_type);
    // The header count is stored apart from the list, so it has to follow the new length.
    ldns_pkt_set_ancount(packet, ldns_rr_list_rr_count(ldns_pkt_answer(packet)));
    bool authority = scrub_section(ldns_pkt_authority(packet), std::nullopt);
    ldns_pkt_set_nscount(packet, ldns_rr_list_rr_count(ldns_pkt_authority(packet)));
    return answer || authority;
}

// Records the EDNS facts of the client's query, which encode_reply later uses to shape the answer.
// A missing request or one without EDNS gives the default value.
ClientEdns ClientEdns::of(const ldns_pkt* request) {
    if (request == nullptr || !ldns_pkt_edns(request)) {
        return {};
    }
    return ClientEdns{
        .present = true, .udp_size = ldns_pkt_edns_udp_size(request), .dnssec_ok = ldns_pkt_edns_do(request)};
}

// Zero and negative timeouts both select the default.
Millis request_time_limit(const DnsProxySettings& settings) {
    return settings.upstream_timeout.count() > 0 ? settings.upstream_timeout : kDefaultRequestTimeout;
}

// Applies to UDP replies alone. Without message info the transport is unknown, and the packet is
// left whole.
void DnsForwarder::truncate_response(ldns_pkt* response, const ClientEdns& client, const DnsMessageInfo* info) const {
    if (info == nullptr || info->proto != utils::TP_UDP || info->transparent) {
        return;
    }
    uint16_t max_size = client.present ? client.udp_size : kUdpDefaultSize;
    // The qualified name is needed because the member function of the same name hides the free
    // one. The level is tested here too, so the description is not formatted for nothing.
    if (::hc::dns::truncate_response(response, max_size) && log_.is_enabled(LOG_LEVEL_DEBUG)) {
        log_packet(response, fmt::format("Truncated response (edns: {}, max size: {})", client.present, max_size),
                   nullptr);
    }
}

// Adjusts the answer in place and then encodes it. A transparent answer is encoded as it is, and a
// null one gives an empty vector.
Uint8Vector DnsForwarder::encode_reply(ldns_pkt* answer, const ClientEdns& client, const DnsMessageInfo* info) const {
    if (answer != nullptr && (info == nullptr || !info->transparent)) {
        // An upstream answer or a cached one may carry the OPT record and the DO bit of
        // the query the forwarder sent, or lack the OPT record a client sent: the answer
        // has one exactly when the query had, and the query's DO bit.
        if (!client.present) {
            remove_edns(answer);
        } else {
            if (!ldns_pkt_edns(answer)) {
                // A non-zero size is what makes ldns write an OPT record. An answer that already
                // has one keeps its size.
                ldns_pkt_set_edns_udp_size(answer, kProxyUdpSize);
            }
            ldns_pkt_set_edns_do(answer, client.dnssec_ok);
        }
        // Comes after the EDNS changes because the OPT record takes up space in the datagram and
        // counts towards the limit.
        truncate_response(answer, client, info);
    }
    return encode_packet(answer);
}

// Reports an upstream failure caused by the missing permission, at most once per interval. The
// limit is shared by all upstreams of the forwarder, so one failing upstream also silences the
// others for that time.
void DnsForwarder::check_local_network_permission(const Upstream& upstream, const Error<DnsError>& error) {
    if (error == nullptr ||
        (error->code() != DE_LOCAL_NETWORK_PERMISSION && error->code() != DE_BOOTSTRAP_LOCAL_NETWORK_PERMISSION)) {
        return;
    }
    // Returns before the time is recorded, so a problem seen without a listener does not use up
    // the interval.
    if (events_ == nullptr || !events_->on_local_network_problem) {
        return;
    }
    int64_t now = monotonic_now_();
    // The flag lets the first warning through whatever the clock reads; the stored time has no
    // meaning until it is set.
    if (local_network_warned_ && now - last_local_network_warning_ns_ < kLocalNetworkEventIntervalNs) {
        return;
    }
    // The state is updated before the callback, so a further failure reported from inside it is
    // already held back.
    local_network_warned_ = true;
    last_local_network_warning_ns_ = now;
    infolog(log_, "Upstream [{}] ({}) may be unreachable because of the missing Local Network permission: {}",
            upstream.options().id, mask_url_credentials(upstream.options().address), error->str());
    events_->on_local_network_problem(
        CheckLocalNetworkPermissionEvent{.upstream_id = upstream.options().id,
                                         .bootstrap_failed = error->code() == DE_BOOTSTRAP_LOCAL_NETWORK_PERMISSION});
}

// True when the fallback filter has any rule for the name and the question's type. The rule's kind
// is not examined. Without a filter or a question the answer is false.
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
        // The stats hold plain pointers, so they must not outlive the owners in the given vector.
        stats.upstreams.push_back(upstream.get());
        const std::optional<RttSamples>& rtt = upstream->rtt();
        // Until kCount samples have been written, the array still has slots without a measurement.
        // Such an upstream is left out of the maximum and marked as unmeasured instead.
        if (rtt.has_value() && rtt->writes >= RttSamples::kCount) {
            int64_t sum = 0;
            for (int64_t sample : rtt->samples) {
                sum += sample;
            }
            // The slowest upstream sets the value. Clamping to zero comes before the unsigned
            // cast, because a negative sum would otherwise turn into a huge number and win the
            // maximum.
            stats.max_mean_ms = std::max<uint64_t>(stats.max_mean_ms, uint64_t(std::max<int64_t>(0, sum / 10)));
        } else {
            stats.has_unmeasured = true;
        }
    }
    return stats;
}

}  // namespace hc::dns
