// The framed connection's reader fed arbitrary stream bytes: the first two bytes place
// the request-id counter, the next byte gives the number of requests in flight (up to
// 16), the rest arrives as the socket's reads in chunks whose sizes the bytes choose.
// Replies with any id must reach only their own request, and nothing may be left behind.
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "keelway/dns/common/coro.h"
#include "keelway/dns/net/dns_framed_connection.h"
#include "keelway/dns/tests/support/recording_socket.h"

namespace {

class FuzzConnection : public hc::dns::DnsFramedConnection {
public:
    using DnsFramedConnection::DnsFramedConnection;
    hc::dns::test::RecordingSocket* socket = nullptr;

    void connect() override {
        state_ = CS_CONNECTING;
        auto s = std::make_unique<hc::dns::test::RecordingSocket>();
        socket = s.get();
        socket_ = std::move(s);
        (void)socket_->connect({&loop_, peer_, socket_callbacks(), std::nullopt});
    }
};

// One loop for the whole run, never destroyed: a running loop must not be destroyed at exit.
hc::dns::EventLoop& fuzz_loop() {
    static hc::dns::EventLoopPtr* loop = [] {
        auto* l = new hc::dns::EventLoopPtr(hc::dns::EventLoop::create());
        (*l)->start();
        return l;
    }();
    return **loop;
}

void run_one(const uint8_t* data, size_t size) {
    hc::dns::DnsFramedConnection::set_next_request_id(static_cast<uint16_t>((data[0] << 8) | data[1]));
    const size_t requests = 1 + data[2] % 16;
    data += 3;
    size -= 3;
    auto connection = std::make_shared<FuzzConnection>(fuzz_loop(), std::weak_ptr<hc::dns::ConnectionPoolBase>{},
                                                       "tcp://127.0.0.1:53");
    std::vector<hc::Uint8Vector> queries;
    for (size_t i = 0; i < requests; ++i) {
        queries.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});
    }
    std::vector<std::optional<hc::dns::Connection::Reply>> replies(requests);
    for (size_t i = 0; i < requests; ++i) {
        hc::coro::detach(connection->perform_request(queries[i], hc::Millis{1}),
                         [&replies, i](hc::dns::Connection::Reply r) { replies[i].emplace(std::move(r)); });
    }
    connection->socket->play_connected();
    size_t offset = 0;
    while (offset < size) {
        const size_t chunk = 1 + data[offset] % 64;
        ++offset;
        const size_t n = chunk < size - offset ? chunk : size - offset;
        connection->socket->play_read(hc::Uint8Vector{data + offset, data + offset + n});
        offset += n;
    }
    for (size_t i = 0; i < requests; ++i) {
        // A reply that reached a request carries that request's own id again.
        if (replies[i].has_value() && replies[i]->has_value() && replies[i]->value().size() >= 2 &&
            (replies[i]->value()[0] != i || replies[i]->value()[1] != i)) {
            __builtin_trap();
        }
    }
    connection.reset();
    for (const auto& reply : replies) {
        if (!reply.has_value()) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    std::promise<void> done;
    fuzz_loop().submit([&] {
        run_one(data, size);
        done.set_value();
    });
    done.get_future().wait();
    return 0;
}
