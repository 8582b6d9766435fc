// The DoQ upstream's reading of a stream's reply: arbitrary bytes cut into pieces at
// arbitrary places (the first byte chooses the cuts) and the end of the stream after the
// last, as the stream callback accumulates them. A complete reply never follows an
// oversize one, the framing of a growing buffer never goes back from complete to more, and
// whatever parses is handed on. Seeds: bench/keelway/corpus/doq_reply.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keelway/dns/upstream/doq_upstream.h"

using hc::dns::DoqUpstream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned piece = 1 + data[0] % 64;
    std::vector<uint8_t> received;
    DoqUpstream::ReplyFraming last = DoqUpstream::RF_MORE;
    for (size_t at = 1; at < size; at += piece) {
        const size_t end = at + piece < size ? at + piece : size;
        received.insert(received.end(), data + at, data + end);
        DoqUpstream::ReplyFraming now = DoqUpstream::reply_framing(hc::Uint8View{received.data(), received.size()});
        if (last == DoqUpstream::RF_OVERSIZE && now != DoqUpstream::RF_OVERSIZE) {
            __builtin_trap();
        }
        if (last == DoqUpstream::RF_COMPLETE && now == DoqUpstream::RF_MORE) {
            __builtin_trap();
        }
        last = now;
        if (now == DoqUpstream::RF_OVERSIZE) {
            return 0;
        }
    }
    ldns_status status = LDNS_STATUS_OK;
    hc::dns::ldns_pkt_ptr reply = DoqUpstream::parse_reply(hc::Uint8View{received.data(), received.size()}, &status);
    if ((reply != nullptr) != (status == LDNS_STATUS_OK)) {
        __builtin_trap();
    }
    return 0;
}
