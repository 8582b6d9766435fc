// Fuzzes receive-side classification and header-protection removal with obfuscation on.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kovex/device/messages.h"
#include "kovex/device/wire.h"

using namespace kovex::device;

// Runs the input through Unprotect as a received datagram, then unmarshals the result as the
// handshake message its type names. Any other type ends the run there. The settings are built on
// the first call and shared by the later ones, while the datagram is copied afresh, since
// libFuzzer's input must stay unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static WireSettings* w = [] {
        auto* s = new WireSettings;
        // The four header ranges do not overlap, so a header value fits one message type at most:
        // 12 lies only in the response range.
        s->headers.init.Store(UintRange::Of(5, 10));
        s->headers.response.Store(UintRange::Of(11, 20));
        s->headers.cookie.Store(UintRange::Single(21));
        s->headers.transport.Store(UintRange::Of(22, 30));
        s->paddings.init = 12;
        s->paddings.response = 13;
        s->paddings.cookie = 14;
        s->paddings.transport = 15;
        s->headerProtection.key.b.fill(3);
        s->randomTrailers = true;
        return s;
    }();
    std::vector<uint8_t> d(data, data + size);
    Classification cls;
    Error err;
    auto msg = w->Unprotect(d, cls, err);
    if (cls.type == MessageInitiationType) {
        MessageInitiation m;
        (void)m.Unmarshal(msg);
    } else if (cls.type == MessageResponseType) {
        MessageResponse m;
        (void)m.Unmarshal(msg);
    } else if (cls.type == MessageCookieReplyType) {
        MessageCookieReply m;
        (void)m.Unmarshal(msg);
    }
    return 0;
}
