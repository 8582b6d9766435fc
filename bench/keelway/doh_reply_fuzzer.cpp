// The reply assembly of the DNS-over-HTTPS request side driven by random orders of
// stream events: each input byte pair is one event (response head with a status,
// body bytes, end of stream, stream close, a new waiter) on one of four streams, as an
// HTTP session would report them. A finished waiter never changes again and no body
// grows beyond the cap.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "doh_fuzz_world.h"

namespace {

// A DNS reply for "a.test." (id 0), so that ends of stream can decode.
const uint8_t kReply[] = {0x00, 0x00, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 'a',
                          0x04, 't',  'e',  's',  't',  0x00, 0x00, 0x01, 0x00, 0x01, 0xc0, 0x0c, 0x00, 0x01,
                          0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04, 0xc0, 0x00, 0x02, 0x01};

int one_input(const uint8_t* data, size_t size) {
    auto upstream = keelway_fuzz::doh_upstream();
    {
        hc::dns::Http1Or2Connection connection{upstream.get()};
        auto& waiters = upstream->reply_waiters();
        std::map<uint64_t, int32_t> finished_once;
        static const uint8_t kBig[70000] = {};
        for (size_t i = 0; i + 1 < size; i += 2) {
            const uint64_t stream = data[i] & 3;
            const uint8_t arg = data[i + 1];
            auto before = waiters.find(stream);
            const int32_t state_before = before != waiters.end() ? before->second->state : -1;
            switch ((data[i] >> 2) % 6) {
                case 0:
                    waiters.erase(stream);
                    waiters.emplace(stream, std::make_unique<hc::dns::DohUpstream::ReplyWaiter>(arg));
                    break;
                case 1:
                    hc::dns::HttpConnection::on_response(
                        &connection, stream, hc::http::Response{hc::http::HTTP_2_0, arg < 200 ? 200U : arg});
                    break;
                case 2:
                    hc::dns::HttpConnection::on_body(&connection, stream, hc::Uint8View{kReply, arg % sizeof(kReply)});
                    break;
                case 3:
                    hc::dns::HttpConnection::on_body(&connection, stream, hc::Uint8View{kBig, arg * 300U});
                    break;
                case 4:
                    hc::dns::HttpConnection::on_stream_read_finished(&connection, stream);
                    break;
                case 5:
                    hc::dns::HttpConnection::on_stream_closed(
                        &connection, stream, make_error(hc::dns::DE_UPSTREAM_EXCHANGE_ERROR, "closed"));
                    break;
            }
            auto after = waiters.find(stream);
            if (after != waiters.end() && after == before && state_before == 2 && after->second->state != 2) {
                std::abort();
            }
            if (after != waiters.end() && after->second->body.size() > hc::dns::DohUpstream::kMaxBodySize) {
                std::abort();
            }
        }
        waiters.clear();
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return keelway_fuzz::run_on_doh_loop(&one_input, data, size);
}
