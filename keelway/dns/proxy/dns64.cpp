/*
 * Places IPv4 addresses inside NAT64 prefixes and learns the network's prefixes by undoing that
 * embedding. The discovery task walks the upstreams and sends each a query through
 * `discover_prefixes`; `find_prefixes` then looks in the returned addresses for a well-known IPv4
 * address and takes the bytes in front of it as the prefix. A non-empty result goes into the
 * shared `State` and to the event callback. Other work may run on the loop while the task is
 * suspended, so it tests `alive` after each of its own waits, before it touches the state or
 * `events`.
 */
#include "keelway/dns/proxy/dns64.h"

#include <algorithm>
#include <coroutine>
#include <cstring>
#include <random>

#include "keelway/common/logger.h"
#include "keelway/dns/upstream/upstream_factory.h"

namespace hc::dns::dns64 {

namespace {

constexpr size_t kIpv6Size = 16;
constexpr size_t kIpv4Size = 4;
constexpr size_t kUOctet = 8;  // always zero in an embedded address
constexpr size_t kPrefix96 = 12;

// `co_await Pause{loop, d}`: resumes from a task scheduled on the loop.
class Pause {
public:
    Pause(EventLoop& loop, Millis delay) : loop_(loop), delay_(delay) {}
    // The coroutine suspends even for a zero delay, so it continues from a loop task and not
    // inside the caller.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        loop_.schedule(std::chrono::duration_cast<Micros>(delay_), [h] { h.resume(); });
    }
    void await_resume() const noexcept {}

private:
    EventLoop& loop_;
    Millis delay_;
};

uint16_t random_id() {
    // Each thread seeds its own engine once, so no lock is needed; the cast keeps the low 16 bits.
    thread_local std::minstd_rand engine{std::random_device{}()};
    return static_cast<uint16_t>(engine());
}

// Offset of the first occurrence of `needle` in `hay` starting at or after `from`, or npos.
size_t find_in(std::span<const uint8_t> hay, std::span<const uint8_t> needle, size_t from = 0) {
    // Clamping `from` keeps the start iterator inside the range; a start past the end searches
    // nothing and gives npos.
    auto it = std::search(hay.begin() + static_cast<ptrdiff_t>(std::min(from, hay.size())), hay.end(), needle.begin(),
                          needle.end());
    return it == hay.end() ? std::string_view::npos : static_cast<size_t>(it - hay.begin());
}

std::optional<Uint8Vector> prefix_of(std::span<const uint8_t, kIpv6Size> address, std::span<const uint8_t> wka) {
    size_t first = find_in(address, wka);
    // A /96 prefix with a non-zero u octet could never be used for synthesis.
    if (first == kPrefix96 && address[kUOctet] == 0) {
        return Uint8Vector(address.begin(), address.begin() + kPrefix96);
    }
    // Without the u octet the embedded address is contiguous.
    std::array<uint8_t, kIpv6Size - 1> view{};
    std::copy_n(address.begin(), kUOctet, view.begin());
    std::copy(address.begin() + kUOctet + 1, address.end(), view.begin() + kUOctet);
    // A 5-byte prefix puts the IPv4 bytes at 5, 6, 7 and 9 of the address. With byte 8 dropped
    // they stand at 5 to 8, so `lo` is 5.
    size_t lo = find_in(view, wka);
    if (lo == std::string_view::npos) {
        return std::nullopt;
    }
    size_t hi = lo;
    for (size_t next = find_in(view, wka, lo + 1); next != std::string_view::npos;
         next = find_in(view, wka, next + 1)) {
        hi = next;
    }
    // Two different matches leave the prefix length ambiguous, so the address is refused. The
    // range 4 to 8 is what synthesis accepts; it also turns away a /96 match with a non-zero byte
    // 8, which shows up here at 11.
    if (lo != hi || lo < 4 || lo > 8) {
        return std::nullopt;
    }
    return Uint8Vector(view.begin(), view.begin() + static_cast<ptrdiff_t>(lo));
}

}  // namespace

std::string_view code_text(Ipv6SynthError code) {
    switch (code) {
        case IPV6_SYNTH_INVALID_PREFIX:
            return "Invalid Pref64::/n";
        case IPV6_SYNTH_INVALID_IPV4:
            return "Invalid IPv4 addr";
    }
    // Reached only for a value outside the enum.
    return {};
}

Ipv6SynthResult synthesize_ipv4_embedded_ipv6_address(Uint8View prefix, Uint8View ipv4) {
    size_t length = prefix.size();
    // The length is tested first, so `prefix[kUOctet]` is read only when there are 12 bytes.
    bool valid = (length >= 4 && length <= 8) || (length == kPrefix96 && prefix[kUOctet] == 0);
    if (!valid) {
        return make_error(IPV6_SYNTH_INVALID_PREFIX);
    }
    if (ipv4.size() != kIpv4Size) {
        return make_error(IPV6_SYNTH_INVALID_IPV4);
    }
    // Zero-filled from the start: the skipped byte 8 and the bytes after the IPv4 address are not
    // written later.
    Ipv6Address out{};
    std::copy(prefix.begin(), prefix.end(), out.begin());
    size_t pos = length;
    for (uint8_t byte : ipv4) {
        if (pos == kUOctet) {
            ++pos;
        }
        out[pos++] = byte;
    }
    return out;
}

std::vector<Uint8Vector> find_prefixes(const ldns_pkt* response) {
    std::vector<Uint8Vector> prefixes;
    const ldns_rr_list* answer = ldns_pkt_answer(response);
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answer, i);
        // CNAME and other records in the answer are passed over, and the count is checked before
        // field 0 is read.
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_AAAA || ldns_rr_rd_count(rr) < 1) {
            continue;
        }
        const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
        // The fixed-size span below needs exactly 16 bytes behind it.
        if (ldns_rdf_size(rdf) != kIpv6Size) {
            continue;
        }
        std::span<const uint8_t, kIpv6Size> address{ldns_rdf_data(rdf), kIpv6Size};
        for (const auto& wka : kWellKnownAddresses) {
            if (std::optional<Uint8Vector> prefix = prefix_of(address, wka)) {
                if (std::find(prefixes.begin(), prefixes.end(), *prefix) == prefixes.end()) {
                    prefixes.push_back(std::move(*prefix));
                }
                // One record gives at most one prefix: the second well-known address is tried only
                // if the first revealed none.
                break;
            }
        }
    }
    return prefixes;
}

coro::Task<DiscoveryResult> discover_prefixes(UpstreamPtr upstream) {
    ldns_pkt* query = nullptr;
    std::string name{kIpv4OnlyName};
    if (ldns_pkt_query_new_frm_str(&query, name.c_str(), LDNS_RR_TYPE_AAAA, LDNS_RR_CLASS_IN, LDNS_RD) !=
        LDNS_STATUS_OK) {
        co_return make_error(DE_ENCODE_ERROR, "Failed to build the discovery query");
    }
    // Owns the packet from here on, in the coroutine frame, so `query` stays valid while the
    // exchange is awaited.
    ldns_pkt_ptr request{query};
    // With the CD bit set, a DNS64 resolver may leave out the synthesis that discovery depends on.
    ldns_pkt_set_cd(query, false);
    ldns_pkt_set_id(query, random_id());
    Upstream::ExchangeResult reply = co_await upstream->exchange(query, nullptr);
    if (reply.has_error()) {
        co_return reply.error();
    }
    // A reply without embedded addresses gives an empty list, not an error; the caller has to tell
    // the two apart.
    co_return find_prefixes(reply->get());
}

coro::Task<void> discover_dns64_prefixes(EventLoop& loop, std::vector<UpstreamOptions> upstreams,
                                         std::shared_ptr<SocketFactory> socket_factory, uint32_t max_tries,
                                         Millis wait_time, Millis upstream_timeout, std::shared_ptr<State> state,
                                         const DnsProxyEvents* events, std::weak_ptr<bool> alive) {
    Logger log{"DNS64"};
    co_await coro::resume_on(loop);
    if (alive.expired()) {
        co_return;
    }
    // The factory gets a raw pointer; the `socket_factory` copy in this coroutine's frame keeps
    // the object alive.
    UpstreamFactory factory{UpstreamFactoryConfig{.loop = loop,
                                                  .socket_factory = socket_factory.get(),
                                                  .ipv6_available = true,
                                                  .http3_allowed = false,
                                                  .timeout = upstream_timeout}};
    for (uint32_t pass = 0; pass < max_tries; ++pass) {
        // The pause comes before the first pass too, and once per pass, not per upstream: 3 tries
        // over 2 upstreams make at most 3 pauses and 6 queries.
        co_await Pause{loop, wait_time};
        if (alive.expired()) {
            co_return;
        }
        for (const UpstreamOptions& options : upstreams) {
            UpstreamFactory::CreateResult created = factory.create_upstream(options);
            if (created.has_error()) {
                dbglog(log, "Failed to create DNS64 upstream: {}", created.error()->str());
                // Only this pass gives up on the upstream; the next one tries to create it again.
                continue;
            }
            state->upstream = created.value();
            DiscoveryResult result = co_await discover_prefixes(created.value());
            // The owner may have gone during the exchange, and `events` may be read only while
            // `alive` holds.
            if (alive.expired()) {
                co_return;
            }
            state->upstream.reset();
            if (result.has_error()) {
                dbglog(log, "Error discovering prefixes:\n{}", result.error()->str());
                continue;
            }
            if (result->empty()) {
                dbglog(log, "No prefixes discovered, retrying");
                continue;
            }
            // Only a non-empty result gets here, so a failed attempt does not wipe prefixes
            // already known.
            state->prefixes = std::move(result.value());
            infolog(log, "Prefixes discovered: {}", state->prefixes.size());
            if (events != nullptr && events->on_dns64_prefixes) {
                events->on_dns64_prefixes(state->prefixes);
            }
            co_return;
        }
    }
    // Reached when each pass failed, or at once when `max_tries` is 0.
    dbglog(log, "Failed to discover any prefixes");
    if (events != nullptr && events->on_dns64_prefixes) {
        events->on_dns64_prefixes(state->prefixes);
    }
}

}  // namespace hc::dns::dns64
