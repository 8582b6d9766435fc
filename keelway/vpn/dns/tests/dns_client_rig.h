// A VPN DNS client on a loop thread of its own with a journal of its answers, the
// dnspython peer of these tests, and blocking raw UDP and TCP peers on loopback.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/net/socket_manager.h"
#include "keelway/vpn/dns/dns_client.h"
#include "net_test_support.h"
#include "tests/support/test_support.h"

namespace hc::vpn_dns_test {

struct Answer {
    uint16_t id = 0;
    Uint8Vector data;  // empty: the request failed

    bool operator==(const Answer& other) const = default;
};

// Owns the client on the loop thread; every call goes through the loop.
class ClientRig {
public:
    ClientRig(test::LoopThread& loop, SocketAddress tcp_server, SocketAddress udp_server, uint32_t timeout_ms)
        : loop_(loop), manager_(socket_manager_create()) {
        loop_.run([&] {
            DnsClient::Parameters p;
            p.ev_loop = loop_.get();
            p.socket_manager = manager_;
            p.handler = {&ClientRig::on_event, this};
            p.tcp_server = tcp_server;
            p.udp_server = udp_server;
            p.timeout_ms = timeout_ms;
            p.name = "test-dns-proxy";
            client_ = std::make_unique<DnsClient>(std::move(p));
            initialised_ = client_->init();
        });
    }
    ~ClientRig() {
        destroy_client();
        // Sockets closed by the client are freed by the manager on the loop.
        loop_.run([] {});
        socket_manager_destroy(manager_);
    }
    ClientRig(const ClientRig&) = delete;
    ClientRig& operator=(const ClientRig&) = delete;

    bool initialised() const { return initialised_; }
    // Destroys the client now (the rig stays to be looked at).
    void destroy_client() {
        loop_.run([&] { client_.reset(); });
    }

    DnsClient::SendResult send(const Uint8Vector& query, bool tcp) {
        DnsClient::SendResult r;
        loop_.run([&] { r = client_->send(query.data(), query.size(), tcp); });
        return r;
    }
    // Runs fn on the loop thread with the client.
    void with_client(const std::function<void(DnsClient&)>& fn) {
        loop_.run([&] { fn(*client_); });
    }

    test::Journal<Answer> answers;
    size_t protects = 0;  // loop thread only

    bool wait_answers(size_t n) {
        return answers.wait([n](const std::vector<Answer>& v) { return v.size() >= n; });
    }

private:
    static void on_event(void* arg, DnsClientEvent what, void* data) {
        auto* self = static_cast<ClientRig*>(arg);
        if (what == DNS_CLIENT_EVENT_RESPONSE) {
            const auto* r = static_cast<const DnsClientResponse*>(data);
            Answer a{r->id, {}};
            if (r->length != 0) {
                a.data.assign(r->data, r->data + r->length);
            }
            self->answers.add(std::move(a));
        } else {
            ++self->protects;
        }
    }

    test::LoopThread& loop_;
    SocketManager* manager_;
    std::unique_ptr<DnsClient> client_;
    bool initialised_ = false;
};

// The dnspython server of the DNS test support in its "labels" mode: it logs the wire id of
// every query and answers by the query's first label.
class PythonPeer {
public:
    PythonPeer() : port_(dns::test::free_dns_port()) {
        const auto script = testsupport::source_dir() / "keelway/dns/tests/support/dnspython_server.py";
        child_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"/usr/bin/python3", script.string(), std::to_string(port_), "labels"});
        ready_ = testsupport::wait_until([&] { return child_->out().find("ready") != std::string::npos; });
    }
    bool ready() const { return ready_; }
    SocketAddress address() const { return SocketAddress{"127.0.0.1", port_}; }
    uint16_t port() const { return port_; }
    // The wire ids of the logged queries of one kind ('U' or 'T'), in arrival order.
    std::vector<uint16_t> ids(char kind) const {
        std::vector<uint16_t> out;
        std::istringstream lines{child_->out()};
        for (std::string line; std::getline(lines, line);) {
            if (line.size() > 2 && line[0] == kind && line[1] == ' ') {
                out.push_back(static_cast<uint16_t>(std::stoul(line.substr(2))));
            }
        }
        return out;
    }
    bool wait_ids(char kind, size_t n) const {
        return testsupport::wait_until([&] { return ids(kind).size() >= n; });
    }

private:
    uint16_t port_;
    bool ready_ = false;
    std::unique_ptr<testsupport::Child> child_;
};

inline bool wait_readable(int fd, int timeout_ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// Reads exactly n bytes; nothing on end of stream or after the timeout.
inline std::optional<Uint8Vector> read_exact(int fd, size_t n, int timeout_ms = 10000) {
    Uint8Vector out;
    while (out.size() < n) {
        if (!wait_readable(fd, timeout_ms)) {
            return std::nullopt;
        }
        uint8_t buf[65536];
        ssize_t got = ::read(fd, buf, std::min(sizeof(buf), n - out.size()));
        if (got <= 0) {
            return std::nullopt;
        }
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// One 2-byte-length framed message.
inline std::optional<Uint8Vector> read_frame(int fd) {
    auto head = read_exact(fd, 2);
    if (!head.has_value()) {
        return std::nullopt;
    }
    return read_exact(fd, (size_t((*head)[0]) << 8) | (*head)[1]);
}

inline void write_all(int fd, const Uint8Vector& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) {
            return;
        }
        off += size_t(n);
    }
}

inline Uint8Vector framed(const Uint8Vector& message) {
    Uint8Vector out(message.size() + 2);
    out[0] = uint8_t(message.size() >> 8);
    out[1] = uint8_t(message.size() & 0xff);
    std::copy(message.begin(), message.end(), out.begin() + 2);
    return out;
}

inline uint16_t id_of(const Uint8Vector& message) {
    return message.size() < 2 ? 0 : uint16_t((message[0] << 8) | message[1]);
}

// A reply to a query: the same bytes with QR set (enough for the client, which reads ids only).
inline Uint8Vector reply_to(Uint8Vector query) {
    if (query.size() > 2) {
        query[2] |= 0x80;
    }
    return query;
}

// A UDP socket on 127.0.0.1 that the test drives by hand.
class RawUdpPeer {
public:
    RawUdpPeer() : fd_(testsupport::bind_udp_loopback(port_)) {
        // Room for a whole window of the client's queries before the test reads them.
        int size = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    ~RawUdpPeer() { ::close(fd_); }
    RawUdpPeer(const RawUdpPeer&) = delete;
    RawUdpPeer& operator=(const RawUdpPeer&) = delete;
    SocketAddress address() const { return SocketAddress{"127.0.0.1", port_}; }
    // The next datagram and where it came from.
    std::optional<Uint8Vector> receive(sockaddr_storage* from = nullptr, int timeout_ms = 10000) {
        if (!wait_readable(fd_, timeout_ms)) {
            return std::nullopt;
        }
        std::vector<uint8_t> buf(70000);
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 0) {
            return std::nullopt;
        }
        last_peer_ = peer;
        last_len_ = len;
        if (from != nullptr) {
            *from = peer;
        }
        buf.resize(size_t(n));
        return buf;
    }
    // To the sender of the last datagram.
    void reply(const Uint8Vector& bytes) {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&last_peer_), last_len_);
    }

private:
    uint16_t port_ = 0;
    int fd_;
    sockaddr_storage last_peer_{};
    socklen_t last_len_ = 0;
};

}  // namespace hc::vpn_dns_test
