// Helpers of the proxy, LAN and UDP tests: a run's event loop, listeners
// served by a coroutine, raw client sockets and a logging HTTP origin.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "harness_basics.h"
#include "router.h"
#include "run_context.h"
#include "test_support.h"

namespace vc::nettest {

using harness::TestListener;

using namespace std::chrono_literals;

// A run's event loop on two threads with its cancellation.
class Loop : public harness::LoopBase {
public:
    Loop() : LoopBase(2) {}
    template <typename T>
    T sync(asio::awaitable<T> a) {
        // Runs the coroutine on a new strand and blocks the calling thread until it ends, and
        // get() rethrows whatever the coroutine threw. Call it from the test thread: from a
        // handler of this loop it would hold one of the two threads that have to finish the work.
        return asio::co_spawn(asio::make_strand(io), std::move(a), asio::use_future).get();
    }
    void sync(asio::awaitable<void> a) { asio::co_spawn(asio::make_strand(io), std::move(a), asio::use_future).get(); }
};

// A blocking client socket to 127.0.0.1:port (or another address).
inline int dialTcp(uint16_t port, const std::string& addr = "127.0.0.1") {
    // Returns a connected descriptor that the caller has to close, or -1 after closing its own
    // socket when the connection fails.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One send may accept only part of the text, so the loop goes on from the bytes already taken.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the test process. An error just stops the sending, so a caller notices it only through the reply
// it then fails to read.
inline void sendAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Reads until the peer closes, `until` appears, or the time is up.
inline std::string readFor(int fd, std::chrono::milliseconds limit, const std::string& until = {},
                           bool* closed = nullptr) {
    std::string out;
    // The deadline is fixed once, so a peer that trickles single bytes cannot stretch the wait
    // beyond the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    // Cleared first, so it stays false when the call ends by a match or by the time limit and
    // turns true only when recv reports an end or an error.
    if (closed) *closed = false;
    for (;;) {
        // Looked for before the clock is checked, so a text completed by the last read still
        // counts. An empty `until` has to be skipped, because find() would match it at once. The
        // result can hold more than `until`, as one recv takes up to 8192 bytes.
        if (!until.empty() && out.find(until) != std::string::npos) return out;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Also keeps a negative timeout away from poll, which would wait without limit.
        if (left.count() <= 0) return out;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
        char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// An HTTP origin (Python) that logs every request's head, body and peer
// address to a file and answers 200 with "origin <path>" (or echoes the
// body on POST); /interim... sends interim answers first, /endless-interim
// nothing but interim answers.
class LoggingOrigin {
public:
    explicit LoggingOrigin(const testsupport::TempDir& dir, const std::string& bindAddr = "127.0.0.1",
                           uint16_t port = 0)
        : log_(dir / "origin.log") {
        // Port 0 asks for a free port. The number has to be settled before the script starts,
        // because it is passed as an argument and not reported back.
        port_ = port ? port : testsupport::free_port();
        auto script = dir / "origin.py";
        testsupport::write_file(script, kScript);
        child_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"python3", script.string(), bindAddr, std::to_string(port_), log_.string()});
        // A server that does not come up within 10 seconds does not throw here; a test has to
        // check ready() itself.
        ready_ = testsupport::wait_for_port(port_, 10s, bindAddr);
    }
    uint16_t port() const { return port_; }
    bool ready() const { return ready_; }
    std::string log() const {
        std::error_code ec;
        // The script creates the file with its first request, so until then the log is empty. It
        // writes and closes the entry before it sends any byte of the answer, so a client that has
        // its answer finds its request here.
        if (!std::filesystem::exists(log_, ec)) return "";
        return testsupport::read_file(log_);
    }

private:
    // The body is read by Content-Length or chunk by chunk, with chunk sizes in hex. /chunked
    // answers "one," and "two" as 4\r\none,\r\n3\r\ntwo\r\n followed by the zero chunk. In the
    // plain answer Connection names X-Origin-Hop, which makes that header hop-by-hop: a proxy in
    // between has to drop it. /endless-interim sends eight 103 answers and returns without a final
    // one.
    static constexpr const char* kScript = R"PY(
import sys, http.server, socketserver
addr, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        with open(log, "a") as f:
            f.write("=== %s %s\n%s--- body %s\n--- peer %s\n" % (self.command, self.path, str(self.headers),
                                                              body.decode("latin-1"), self.client_address[0]))
        out = body if self.command == "POST" else ("origin %s" % self.path).encode()
        if self.path.startswith("/interim"):
            # Interim answers ahead of the response.
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        if self.path.startswith("/endless-interim"):
            for _ in range(8):
                self.wfile.write(b"HTTP/1.1 103 Early Hints\r\n\r\n")
            self.wfile.flush()
            return
        self.send_response(200)
        if self.path.startswith("/chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"one,", b"two"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(out)))
        self.send_header("Connection", "close, X-Origin-Hop")
        self.send_header("X-Origin-Hop", "secret")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(out)
    do_GET = do_POST = do_HEAD = do_PUT = handle_any
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
S((addr, port), H).serve_forever()
)PY";
    std::filesystem::path log_;
    uint16_t port_ = 0;
    bool ready_ = false;
    std::unique_ptr<testsupport::Child> child_;
};

// Open descriptors of this process.
inline std::size_t openDescriptors() {
    // The iterator holds a descriptor of its own on the directory while it counts, so the number
    // includes that one. Compare two results with each other rather than with a fixed count.
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// One SOCKS5 UDP round trip: the payload, wrapped for 127.0.0.1:echoPort, goes to the
// relay on 127.0.0.1:relayPort until an answer comes (20 tries, 250 ms each); the
// answer's bytes after its 10-byte header, or an empty text when none came.
inline std::string socksUdpRoundTrip(uint16_t relayPort, uint16_t echoPort, const std::string& payload) {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(relayPort);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The length is given because the text starts with NUL bytes and would otherwise end up empty.
    // The bytes are two reserved ones, fragment 0, address type 1 (IPv4) and 127.0.0.1.
    std::string dgram("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
    // The port follows high byte first: 8080 is 0x1f90 and becomes 1f 90.
    dgram.push_back(static_cast<char>(echoPort >> 8));
    dgram.push_back(static_cast<char>(echoPort & 0xff));
    dgram += payload;
    std::string got;
    // UDP may lose a datagram, so the same one is sent again after each silent 250 ms, for about 5
    // seconds at most. An answer to an earlier try is as good as one to the latest, since all
    // tries carry the same payload.
    for (int attempt = 0; attempt < 20 && got.empty(); ++attempt) {
        ::sendto(u, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
        pollfd p{u, POLLIN, 0};
        if (::poll(&p, 1, 250) > 0) {
            char buf[2048];
            ssize_t n = ::recv(u, buf, sizeof buf, 0);
            if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(u);
    // The header is 4 + 4 + 2 = 10 bytes. An answer with an empty payload gives the same empty
    // text as no answer, so use a payload that is not empty.
    return got.size() >= 10 ? got.substr(10) : std::string();
}

}  // namespace vc::nettest
