// A DNS-over-HTTPS front over HTTP/3 for the DoH tests and benchmarks (never
// installed); the sources of the HTTP/3 tests' datagram dispatcher must be linked in.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/socket_address.h"
#include "keelway/common/text_utils.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "keelway/http/tests/quic_dispatcher.h"

namespace hc::dns::test {

// Our DoH front over HTTP/3 (tests only): the HTTP/3 tests' datagram dispatcher on a
// thread of its own, serving the test certificate, forwarding each "dns" parameter to a
// DNS server over UDP; "/status404..." paths get a 404.
class H3Front {
public:
    H3Front(const TestPki& pki, uint16_t dns_port) {
        hc::test::QuicDispatcher::Options options;
        options.cert = pki.leaf.cert.get();
        options.key = pki.leaf.key.get();
        options.chain = pki.inter.cert.get();
        options.handler.on_request = [dns_port](hc::test::ServerConnection& conn, uint64_t stream,
                                                const http::Request& request) {
            answer(conn, stream, request, dns_port);
        };
        dispatcher_ = std::make_unique<hc::test::QuicDispatcher>(std::move(options));
        thread_ = std::thread([this] {
            while (!stop_) {
                hc::test::pump(
                    {hc::test::pumped(*dispatcher_)}, [this] { return stop_.load(); }, std::chrono::milliseconds(100));
            }
        });
    }
    ~H3Front() {
        stop_ = true;
        thread_.join();
    }
    H3Front(const H3Front&) = delete;
    H3Front& operator=(const H3Front&) = delete;
    uint16_t port() const { return dispatcher_->port(); }

private:
    static std::string ask_dns(const std::vector<uint8_t>& query, uint16_t port) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        SocketAddress to{"127.0.0.1", port};
        sendto(fd, query.data(), query.size(), 0, to.c_sockaddr(), to.c_socklen());
        std::string reply(65535, '\0');
        ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        close(fd);
        reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return reply;
    }
    static void answer(hc::test::ServerConnection& conn, uint64_t stream, const http::Request& request, uint16_t port) {
        const std::string_view path = request.path();
        const size_t at = path.find("?dns=");
        std::string body;
        uint32_t status = 404;
        if (!path.starts_with("/status404") && at != std::string_view::npos) {
            if (auto query = utils::decode_base64(path.substr(at + 5), true)) {
                body = ask_dns(*query, port);
                status = body.empty() ? 502 : 200;
            }
        }
        http::Response response(http::HTTP_3_0, status);
        response.headers().put("content-type", "application/dns-message");
        response.headers().put("content-length", std::to_string(body.size()));
        ASSERT_EQ(conn.session->submit_response(stream, response, body.empty()), nullptr);
        if (!body.empty()) {
            ASSERT_EQ(conn.session->submit_body(
                          stream, Uint8View{reinterpret_cast<const uint8_t*>(body.data()), body.size()}, true),
                      nullptr);
        }
    }

    std::unique_ptr<hc::test::QuicDispatcher> dispatcher_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace hc::dns::test
