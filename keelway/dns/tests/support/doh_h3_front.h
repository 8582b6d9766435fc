// A DNS-over-HTTPS front over HTTP/3 for the DoH tests and benchmarks (never
// installed); the sources of the HTTP/3 tests' datagram dispatcher must be linked in.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/socket_address.h"
#include "keelway/common/text_utils.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "keelway/http/tests/quic_dispatcher.h"

namespace hc::dns::test {

// Our DoH front over HTTP/3 (tests only): the HTTP/3 tests' datagram dispatcher on a
// thread of its own, serving the test certificate, forwarding each "dns" parameter to a
// DNS server over UDP; "/status404..." paths get a 404. Queries are forwarded
// concurrently: each goes out at once on one non-blocking socket under an id of the
// front's own, and its stream is answered when the reply with that id comes back, so
// the front never waits on the DNS server while other streams are pending (a benchmark
// through it measures the client, not a one-at-a-time relay). A query the DNS server
// leaves unanswered for 2 s gets a 502.
class H3Front {
public:
    H3Front(const TestPki& pki, uint16_t dns_port) {
        dns_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        SocketAddress to{"127.0.0.1", dns_port};
        EXPECT_EQ(connect(dns_fd_, to.c_sockaddr(), to.c_socklen()), 0);
        int buffer = 4 << 20;
        setsockopt(dns_fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        hc::test::QuicDispatcher::Options options;
        options.cert = pki.leaf.cert.get();
        options.key = pki.leaf.key.get();
        options.chain = pki.inter.cert.get();
        options.handler.on_request = [this](hc::test::ServerConnection& conn, uint64_t stream,
                                            const http::Request& request) { forward(conn, stream, request); };
        dispatcher_ = std::make_unique<hc::test::QuicDispatcher>(std::move(options));
        thread_ = std::thread([this] {
            const hc::test::Pumped replies{dns_fd_, [this] { return next_expiry_ns(); }, [this] { take_replies(); }};
            while (!stop_) {
                hc::test::pump(
                    {hc::test::pumped(*dispatcher_), replies}, [this] { return stop_.load(); },
                    std::chrono::milliseconds(100));
            }
        });
    }
    ~H3Front() {
        stop_ = true;
        thread_.join();
        dispatcher_.reset();
        close(dns_fd_);
    }
    H3Front(const H3Front&) = delete;
    H3Front& operator=(const H3Front&) = delete;
    uint16_t port() const { return dispatcher_->port(); }

private:
    static constexpr uint64_t kDnsWaitNs = 2'000'000'000;

    struct Pending {
        hc::test::ServerConnection* conn;
        uint64_t stream;
        uint8_t id[2];  // the client's, put back into the reply
        uint64_t deadline_ns;
    };

    static void respond(hc::test::ServerConnection& conn, uint64_t stream, uint32_t status, std::string_view body) {
        http::Response response(http::HTTP_3_0, status);
        response.headers().put("content-type", "application/dns-message");
        response.headers().put("content-length", std::to_string(body.size()));
        // A stream the client has reset meanwhile refuses the answer, which is fine.
        if (conn.session->submit_response(stream, response, body.empty()) == nullptr && !body.empty()) {
            (void)conn.session->submit_body(
                stream, Uint8View{reinterpret_cast<const uint8_t*>(body.data()), body.size()}, true);
        }
    }

    void forward(hc::test::ServerConnection& conn, uint64_t stream, const http::Request& request) {
        const std::string_view path = request.path();
        const size_t at = path.find("?dns=");
        std::optional<std::vector<uint8_t>> query;
        if (!path.starts_with("/status404") && at != std::string_view::npos) {
            query = utils::decode_base64(path.substr(at + 5), true);
        }
        if (!query.has_value()) {
            respond(conn, stream, 404, {});
            return;
        }
        if (query->size() < 2 || pending_.size() > 0xffff) {
            respond(conn, stream, 502, {});
            return;
        }
        do {
            ++next_id_;
        } while (pending_.contains(next_id_));
        Pending waiting{&conn, stream, {(*query)[0], (*query)[1]}, http::quic_timestamp() + kDnsWaitNs};
        (*query)[0] = static_cast<uint8_t>(next_id_ >> 8);
        (*query)[1] = static_cast<uint8_t>(next_id_);
        if (send(dns_fd_, query->data(), query->size(), 0) != static_cast<ssize_t>(query->size())) {
            respond(conn, stream, 502, {});
            return;
        }
        pending_.emplace(next_id_, waiting);
    }

    // The connection may have gone between the query and its reply.
    bool alive(const hc::test::ServerConnection* conn) {
        for (const auto& c : dispatcher_->connections()) {
            if (c.get() == conn) {
                return c->session != nullptr && !c->closed;
            }
        }
        return false;
    }

    void take_replies() {
        std::vector<hc::test::ServerConnection*> touched;
        std::string reply(65535, '\0');
        for (;;) {
            ssize_t n = recv(dns_fd_, reply.data(), reply.size(), MSG_DONTWAIT);
            if (n < 0) {
                break;
            }
            if (n < 2) {
                continue;
            }
            auto it = pending_.find(
                static_cast<uint16_t>((static_cast<uint8_t>(reply[0]) << 8) | static_cast<uint8_t>(reply[1])));
            if (it == pending_.end()) {
                continue;
            }
            const Pending waiting = it->second;
            pending_.erase(it);
            if (!alive(waiting.conn)) {
                continue;
            }
            std::string body = reply.substr(0, static_cast<size_t>(n));
            body[0] = static_cast<char>(waiting.id[0]);
            body[1] = static_cast<char>(waiting.id[1]);
            respond(*waiting.conn, waiting.stream, 200, body);
            touched.push_back(waiting.conn);
        }
        const uint64_t now = http::quic_timestamp();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.deadline_ns > now) {
                ++it;
                continue;
            }
            if (alive(it->second.conn)) {
                respond(*it->second.conn, it->second.stream, 502, {});
                touched.push_back(it->second.conn);
            }
            it = pending_.erase(it);
        }
        for (hc::test::ServerConnection* conn : touched) {
            if (alive(conn)) {
                dispatcher_->flush(*conn);
            }
        }
    }

    uint64_t next_expiry_ns() const {
        uint64_t first = 0;
        for (const auto& [id, waiting] : pending_) {
            first = first == 0 ? waiting.deadline_ns : std::min(first, waiting.deadline_ns);
        }
        return first;
    }

    int dns_fd_ = -1;
    uint16_t next_id_ = 0;
    std::unordered_map<uint16_t, Pending> pending_;  // by the front's id
    std::unique_ptr<hc::test::QuicDispatcher> dispatcher_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace hc::dns::test
