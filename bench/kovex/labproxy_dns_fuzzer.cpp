// Fuzz target: the netstack's DNS response parser over arbitrary datagrams (header, first question,
// every answer record), as a lookup reads them.
#include <cstddef>
#include <cstdint>

#include "kovex/tun/netstack/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovex::netstack::dns::Parser p;
    p.msg.assign(data, data + size);
    if (!p.Start() || !p.SkipRemainingQuestions()) return 0;
    for (int i = 0; i < 70000; i++) {
        uint16_t type = 0, len = 0;
        int r = p.NextAnswer(type, len);
        if (r <= 0) break;
        std::vector<uint8_t> body;
        if (!p.ReadBody(len, body)) break;
    }
    return 0;
}
