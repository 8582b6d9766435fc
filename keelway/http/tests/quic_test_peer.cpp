/*
 * Gives the HTTP/3 tests their loopback sockets, an example server process and a driver that turns
 * one client session by hand. Nothing runs in the background on the client side: a test calls
 * run_until(), which polls the socket and calls process(), and process() feeds datagrams in, runs
 * a due timer and flushes. The session answers through callbacks set up in the ClientDriver
 * constructor, which fill the event records, send datagrams and move the deadline that run_until()
 * waits for. Failures of setup are recorded as test failures, while errors of the running session
 * go to last_error through note().
 */
#include "quic_test_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "keelway/common/tls_session_cache.h"

namespace hc::test {

// A failed bind is recorded as a test failure but does not stop the constructor, so the object
// exists either way.
UdpSocket::UdpSocket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {  // NOLINT
        ADD_FAILURE() << "bind: " << std::strerror(errno);
    }
    // 4 << 20 asks for 4 MiB each way, so that bursts between two turns of a test are less likely
    // to be dropped. The kernel may grant less, and the result is not checked.
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    // Runs of datagrams a sender handed over in one call stay together up to here, as a
    // busy server would take them.
    int one = 1;
    setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof(one));
    // The length goes in as the room available and comes back as the size of the address. The call
    // has to follow bind, because with port 0 the kernel picks the port there and port() reads it
    // from local_.
    local_len_ = sizeof(local_);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_);  // NOLINT
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

uint16_t UdpSocket::port() const {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&local_)->sin_port);  // NOLINT
}

void UdpSocket::send_to(const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t length) const {
    // A full socket buffer drops the datagram, as the network would.
    (void)::sendto(fd_, data, length, 0, to, to_len);
}

void UdpSocket::send_run_to(const sockaddr* to, socklen_t to_len, const DatagramRun& run) const {
    (void)send_datagram_run(fd_, to, to_len, run.data(), run.size(), run.segment_size());
}

// Hands out one datagram per call from a buffered run and reads the socket only once that run is
// used up. A read of 3,000 bytes with a segment size of 1,200 comes out as 1,200, 1,200 and 600
// bytes over three calls, all with the same sender address.
bool UdpSocket::receive(std::vector<uint8_t>& data, sockaddr_storage& from, socklen_t& from_len) const {
    if (run_offset_ >= run_size_) {
        iovec iov{run_.data(), run_.size()};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_name = &run_from_;
        msg.msg_namelen = sizeof(run_from_);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = ::recvmsg(fd_, &msg, 0);
        // Every receive error, an empty queue included, ends the reading here. The run is reset so
        // that the next call goes to the socket again.
        if (n < 0) {
            run_size_ = 0;
            run_offset_ = 0;
            data.clear();
            return false;
        }
        run_size_ = static_cast<size_t>(n);
        run_offset_ = 0;
        run_from_len_ = msg.msg_namelen;
        // Without a UDP_GRO control message the whole read is a single datagram, so the segment
        // size starts as the full length.
        run_segment_ = static_cast<size_t>(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int segment = 0;
                std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
                if (segment > 0) {
                    run_segment_ = static_cast<size_t>(segment);
                }
            }
        }
    }
    // Only the last datagram of a run may be shorter than the segment size.
    size_t length = std::min(run_segment_, run_size_ - run_offset_);
    data.assign(run_.begin() + static_cast<std::ptrdiff_t>(run_offset_),
                run_.begin() + static_cast<std::ptrdiff_t>(run_offset_ + length));
    // An empty datagram is delivered too, as empty data with a true result. The offset then stands
    // at 1, past the run size of 0, and the next call reads the socket.
    run_offset_ += std::max<size_t>(length, 1);
    from = run_from_;
    from_len = run_from_len_;
    return true;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Probes by trying to bind the port itself, every 20 ms: UDP has no handshake that would show a
// listener. The probe socket is closed on each round, so that it does not hold the port against
// the server being waited for.
bool wait_for_udp_port(uint16_t port, std::chrono::milliseconds timeout) {
    return testsupport::wait_until(
        [port] {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = loopback(port);
            bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0;  // NOLINT
            ::close(fd);
            return taken;
        },
        timeout, std::chrono::milliseconds(20));
}

// The files and the PEM pair are written before the child starts, since its command line points at
// them. The initializers depend on member order as well: htdocs_ is built from dir_.
ExampleServer::ExampleServer(const std::map<std::string, size_t>& files, std::vector<std::string> extra)
    : htdocs_(dir_.path() / "htdocs"),
      cert_(make_cert("localhost", nullptr, "DNS:localhost")),
      port_(testsupport::free_port(true)) {
    std::filesystem::create_directories(htdocs_);
    write_pem(cert_, dir_.path());
    for (const auto& [name, size] : files) {
        std::ofstream out(htdocs_ / name, std::ios::binary);
        // The letters restart with each block of 65,536 bytes, which is not a multiple of 26: byte
        // 65,535 is 'p' and byte 65,536 is 'a' again. Expected contents past the first block must
        // follow that. A size of 100,000 is written as 65,536 and then 34,464 bytes, and a size of
        // 0 leaves an empty file.
        std::string block(65536, 0);
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>('a' + i % 26);
        }
        for (size_t left = size; left > 0;) {
            size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    std::vector<std::string> argv{"gtlsserver", "-q", "-d", htdocs_.string()};
    // Extra options go in before the positional arguments: address, port, key, certificate.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port_), (dir_.path() / "key.pem").string(),
                             (dir_.path() / "cert.pem").string()});
    child_ = std::make_unique<testsupport::Child>(argv);
    EXPECT_TRUE(wait_for_udp_port(port_)) << child_->err();
}

int accept_any_certificate(X509_STORE_CTX* /*ctx*/, void* /*arg*/) {
    return 1;
}

// Sets an error besides returning 0, so that the failed verification carries a definite reason.
int refuse_any_certificate(X509_STORE_CTX* ctx, void* /*arg*/) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
}

// The protocol list is in ALPN wire form, a length byte of 2 followed by "h3". When the builder
// fails, the test failure is recorded and the result is a null handle.
http::SslHandle client_ssl(tls::TlsClientProfile profile, tls::VerifyCallback verify, const char* server_name) {
    static constexpr uint8_t ALPN[] = {2, 'h', '3'};
    tls::CreateSslResult r = make_ssl(verify, nullptr, ALPN, sizeof(ALPN), server_name, 1, {}, {}, {}, profile);
    if (auto* error = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << "make_ssl: " << *error;
        return nullptr;
    }
    return http::SslHandle{std::get<tls::SslPtr>(r).release()};
}

// Both output switches are set before the session exists, because the flush at the end of this
// constructor already produces datagrams. The callbacks hold a plain pointer to this object, so it
// must stay at one address while the session lives.
ClientDriver::ClientDriver(uint16_t server_port, http::SslHandle ssl, const http::Http3Settings& settings, bool offline)
    : keep_output(offline), send_output(!offline), server_(loopback(server_port)) {
    http::Http3ClientCallbacks cbs;
    cbs.arg = this;
    cbs.on_handshake_completed = [](void* arg) { static_cast<ClientDriver*>(arg)->events.handshake = true; };
    cbs.on_response = [](void* arg, uint64_t id, const http::Response& r) {
        static_cast<ClientDriver*>(arg)->events.responses.emplace(id, r);
    };
    cbs.on_trailers = [](void* arg, uint64_t id, http::Headers h) {
        static_cast<ClientDriver*>(arg)->events.trailers[id] = std::move(h);
    };
    cbs.on_body = [](void* arg, uint64_t id, const uint8_t* data, size_t length) {
        auto* self = static_cast<ClientDriver*>(arg);
        // The size counts all bytes, while the stored text stops at 65,536: with 60,000 held and
        // 10,000 arriving, 5,536 are appended and the size becomes 70,000.
        self->events.body_sizes[id] += length;
        auto& body = self->events.bodies[id];
        if (body.size() < 65536) {
            body.append(reinterpret_cast<const char*>(data), std::min(length, 65536 - body.size()));  // NOLINT
        }
        if (self->consume) {
            self->note(self->client_->consume_stream(id, length));
        }
    };
    cbs.on_data_acked = [](void* arg, uint64_t id, size_t length) {
        static_cast<ClientDriver*>(arg)->events.acked[id] += length;
    };
    cbs.on_stream_finished = [](void* arg, uint64_t id) {
        static_cast<ClientDriver*>(arg)->events.finished.push_back(id);
    };
    cbs.on_stream_closed = [](void* arg, uint32_t id, uint32_t code) {
        auto* self = static_cast<ClientDriver*>(arg);
        self->events.closed.emplace_back(id, code);
        // A snapshot, so that a test can tell bytes acknowledged before the closure from later
        // ones. A stream with nothing acknowledged gets an entry of 0 in both maps.
        self->events.acked_at_close[id] = self->events.acked[id];
        self->order.push_back(fmt::format("closed:{}:{}", id, code));
    };
    cbs.on_close = [](void* arg, int code) { static_cast<ClientDriver*>(arg)->events.close_codes.push_back(code); };
    cbs.on_output = [](void* arg, const http::QuicNetworkPath& path, const uint8_t* data, size_t length) {
        auto* self = static_cast<ClientDriver*>(arg);
        ++self->events.datagrams_out;
        self->order.emplace_back("output");
        if (self->keep_output) {
            self->events.output.emplace_back(data, data + length);
        }
        if (self->send_output) {
            self->socket.send_to(path.remote, path.remote_len, data, length);
        }
    };
    // The session reports a time from now, and the driver keeps an absolute one to compare with
    // quic_timestamp().
    cbs.on_expiry_update = [](void* arg, uint64_t ns) {
        auto* self = static_cast<ClientDriver*>(arg);
        ++self->events.expiry_reports;
        self->deadline_ns = http::quic_timestamp() + ns;
    };
    cbs.on_streams_available = [](void* arg, uint64_t n) {
        static_cast<ClientDriver*>(arg)->events.streams_available.push_back(n);
    };
    http::QuicNetworkPath path{socket.local(), socket.local_len(),
                               reinterpret_cast<const sockaddr*>(&server_),  // NOLINT
                               sizeof(server_)};
    // On failure client_ stays null and process() returns without doing anything.
    auto r = http::Http3Client::connect(settings, cbs, path, std::move(ssl));
    if (r.has_error()) {
        ADD_FAILURE() << r.error()->str();
        return;
    }
    client_ = std::move(r.value());
    note(client_->flush());
}

// The session goes while the socket and the records are still there for its callbacks to use.
ClientDriver::~ClientDriver() {
    client_.reset();
}

void ClientDriver::note(Error<http::Http3Error> error) {
    if (error != nullptr && last_error == nullptr) {
        last_error = std::move(error);
    }
}

// Flushes only if a datagram came in or the timer ran, so an idle turn sends nothing.
void ClientDriver::process() {
    bool any = false;
    std::vector<uint8_t> data;
    sockaddr_storage from{};
    socklen_t from_len = 0;
    // The pointer is tested on each round because session() lets a test take the client away.
    while (client_ != nullptr && socket.receive(data, from, from_len)) {
        http::QuicNetworkPath path{socket.local(), socket.local_len(),
                                   reinterpret_cast<const sockaddr*>(&from),  // NOLINT
                                   from_len};
        note(client_->input(path, data));
        any = true;
    }
    if (client_ == nullptr) {
        return;
    }
    uint64_t now = http::quic_timestamp();
    if (deadline_ns != 0 && now >= deadline_ns) {
        // Cleared before the expiry is handled: a new deadline reported from there or from the
        // flush must not be overwritten.
        deadline_ns = 0;
        note(client_->handle_expiry());
        any = true;
    }
    if (any) {
        note(client_->flush());
        // A deadline that had already passed at the end of the flush is not
        // reported: look again after one probe timeout.
        if (deadline_ns == 0) {
            // The floor of 1,000,000 ns keeps a very small probe timeout from turning run_until()
            // into a busy loop.
            deadline_ns = http::quic_timestamp() + std::max<uint64_t>(client_->probe_timeout(), 1'000'000);
        }
    }
}

// The condition is tested before any waiting, and once more when the time is up, so work done by
// the last turn still counts.
bool ClientDriver::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return done();
        }
        int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
        if (deadline_ns != 0) {
            uint64_t t = http::quic_timestamp();
            // Rounded up, since poll takes whole milliseconds: a deadline 2.5 ms away gives 2 + 1
            // = 3. Rounded down, the poll would end early and spin until the timer is due. A
            // deadline already passed gives 0.
            int until = deadline_ns > t ? static_cast<int>((deadline_ns - t) / 1'000'000) + 1 : 0;
            wait_ms = std::min(wait_ms, until);
        }
        pollfd p{socket.fd(), POLLIN, 0};
        ::poll(&p, 1, wait_ms);
        // Runs after a poll that timed out as well, since the session's timer may be what ended
        // the wait.
        process();
    }
    return true;
}

// Submits and flushes but does not wait: the response shows up in events during later turns.
// UINT64_MAX means the request was not accepted. A flush error goes to last_error and the stream
// id is returned all the same.
uint64_t ClientDriver::get(const std::string& path, const std::string& method) {
    http::Request request(http::HTTP_3_0, method, path);
    request.set_scheme("https");
    request.set_authority("localhost");
    auto id = client_->submit_request(request, true);
    if (id.has_error()) {
        ADD_FAILURE() << id.error()->str();
        return UINT64_MAX;
    }
    note(client_->flush());
    return id.value();
}

}  // namespace hc::test
