// Server bytes of a DNS-over-HTTPS connection after a completed handshake: the first
// input byte picks the session the server's ALPN would give (HTTP/2 or HTTP/1.1), the
// rest is fed to Http1Or2Connection's read callback in chunks whose sizes come from the
// input, with reply waiters on the first streams, so that the session parsers, the
// stream handlers, reply assembly and the body cap all see arbitrary server output.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "doh_fuzz_world.h"

namespace {

int one_input(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    auto upstream = keelway_fuzz::doh_upstream();
    {
        hc::dns::Http1Or2Connection connection{upstream.get()};
        const bool h2 = (data[0] & 1) != 0;
        if (connection.make_session(h2 ? std::optional<std::string>{"h2"} : std::nullopt) != nullptr) {
            return 0;
        }
        for (uint64_t stream : h2 ? std::vector<uint64_t>{1, 3, 5} : std::vector<uint64_t>{1, 2, 3}) {
            upstream->reply_waiters().emplace(stream, std::make_unique<hc::dns::DohUpstream::ReplyWaiter>(stream));
        }
        size_t pos = 1;
        while (pos < size) {
            const size_t chunk = std::min<size_t>(size - pos, 1 + data[pos] % 251);
            if (!hc::dns::Http1Or2Connection::on_socket_read(&connection, hc::Uint8View{data + pos, chunk})) {
                break;
            }
            pos += chunk;
        }
        for (auto& [stream, waiter] : upstream->reply_waiters()) {
            if (waiter->body.size() > hc::dns::DohUpstream::kMaxBodySize) {
                std::abort();
            }
        }
        upstream->reply_waiters().clear();
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return keelway_fuzz::run_on_doh_loop(&one_input, data, size);
}
