/*
 * Answers HTTP/2 requests from files or by sending their body back, on a loop thread of its own.
 * An accepted socket becomes a Connection, held in Impl's map by its address. Its session calls
 * back with request heads and body data, answer() submits the response, and the resulting frames
 * gather in one string until send() writes them. Connections are created, used and destroyed on
 * the loop thread, and stop() clears the map there before the socket manager goes. The request
 * counter is atomic because the test's thread may read it while the loop thread counts.
 */
#include "test_h2_server.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <openssl/ssl.h>

#include "keelway/common/text_utils.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/http/http2_session.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/tcp_socket.h"
#include "h2_test_connection.h"
#include "net_test_support.h"
#include "test_support.h"
#include "test_loop_listener.h"
#include "tls_test_peers.h"

namespace hc::http::test {
namespace {

// The path's file among the in-memory files, then under the directory.
std::optional<std::string> find_file(const TestH2ServerOptions& options, std::string_view path) {
    // Cuts off the query: "/docs/?x=1" becomes "/docs/" and, below, "/docs/index.html". Without a
    // "?", find gives npos and the whole path stays.
    path = path.substr(0, path.find('?'));
    if (!path.starts_with('/')) {
        return std::nullopt;
    }
    std::string name(path);
    if (name.ends_with('/')) {
        name += "index.html";
    }
    // In-memory files win over the directory and are looked up with the leading slash, so their
    // keys must have it.
    if (auto it = options.files.find(name); it != options.files.end()) {
        return it->second;
    }
    if (options.root.empty()) {
        return std::nullopt;
    }
    // Nothing outside the directory is served.
    std::string_view rest = std::string_view(name).substr(1);
    for (size_t at = 0; at <= rest.size();) {
        size_t end = std::min(rest.find('/', at), rest.size());
        if (rest.substr(at, end - at) == "..") {
            return std::nullopt;
        }
        at = end + 1;
    }
    std::filesystem::path file = options.root / rest;
    std::error_code ec;
    // The error_code form returns false for a path that cannot be examined instead of throwing on
    // the loop thread.
    if (!std::filesystem::is_regular_file(file, ec)) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // An empty file yields an empty string, not nullopt, so the caller answers it with 200 rather
    // than 404.
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

int select_h2(SSL* /*ssl*/, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len, void* /*arg*/) {
    // One length byte, then the name, as ALPN lists are encoded. The array is static because the
    // chosen name may point into it after this function has returned.
    static const uint8_t H2[] = {2, 'h', '2'};
    uint8_t* selected = nullptr;
    if (SSL_select_next_proto(&selected, out_len, H2, sizeof(H2), in, in_len) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;  // a client that offers protocols but not h2
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Impl's map needs only the name here; accept(), which creates connections, is defined below
// Connection, where the type is complete.
struct Connection;

struct TestH2Server::Impl : hc::test::LoopListener {
    // Refers to options_ of the TestH2Server, which is declared before impl_ and so outlives this
    // object.
    const TestH2ServerOptions& options;
    std::atomic<size_t> requests{0};
    testsupport::TempDir dir{"h2-test-server"};
    hc::test::TestCert ca;
    hc::test::TestCert leaf;
    bssl::UniquePtr<SSL_CTX> ctx;
    std::filesystem::path ca_file;
    // Lives on the loop thread.
    std::unordered_map<Connection*, std::unique_ptr<Connection>> connections;

    // Keys and certificates are made once per server object, so after stop() and a new start()
    // clients can go on using the same ca_file. Without TLS, ctx stays null, which is what
    // accept() tests, and ca_file stays empty.
    explicit Impl(const TestH2ServerOptions& o) : options(o) {
        if (!options.tls) {
            return;
        }
        ca = hc::test::make_cert("Keelway Test CA");
        leaf = hc::test::make_cert("127.0.0.1", &ca, "IP:127.0.0.1");
        std::filesystem::create_directory(dir / "ca");
        hc::test::write_pem(ca, dir / "ca");
        ca_file = dir / "ca" / "cert.pem";
        ctx = hc::test::make_server_ctx(leaf, &select_h2, nullptr);
    }

    void accept(int fd);
    // Destroys the connection from the loop, never inside one of its own callbacks.
    void close_later(Connection* c) {
        event_loop::submit(loop->get(), [this, c] { connections.erase(c); }).release();
    }
};

// One client connection: the socket, the session, and the requests in progress.
struct Connection : H2TestConnection<Connection, TestH2Server::Impl> {
    std::string out;  // frames of one round, written at once
    std::unordered_map<uint32_t, Request> requests;
    std::unordered_map<uint32_t, std::string> bodies;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        session.reset();  // its GOAWAY goes out before the socket closes
        send();
        tcp_socket_destroy(socket);
    }

    void send() {
        // The destructor also comes here for a connection whose socket could not be taken, with
        // nothing to write.
        if (out.empty() || socket == nullptr) {
            return;
        }
        const auto* data = reinterpret_cast<const uint8_t*>(out.data());
        size_t length = out.size();
        // Cleartext with nothing queued: straight to the socket, saving the
        // bufferevent's round through the loop, which would otherwise cost the
        // benchmark more than the engine does. TLS output goes through the filter.
        if (!owner->options.tls && tcp_socket_available_to_write(socket) == TCP_SOCKET_MAX_PENDING_OUTPUT) {
            // Direct writes need an empty queue, or these bytes would overtake queued ones. If the
            // kernel takes 60 of 100 bytes, the other 40 go through tcp_socket_write(); an error
            // counts as 0 sent, so all 100 do. MSG_NOSIGNAL keeps a closed peer from raising
            // SIGPIPE.
            ssize_t n = ::send(tcp_socket_get_fd(socket), data, length, MSG_NOSIGNAL);
            size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
            data += sent;
            length -= sent;
        }
        if (length > 0) {
            (void)tcp_socket_write(socket, data, length);
        }
        out.clear();
    }

    // Once the stream is ready (after the TLS handshake).
    void begin() {
        Http2Settings settings;
        settings.data_by_reference = owner->options.data_by_reference;
        start_session(settings);
    }

    void flush() {
        // A non-null result closes the connection; send() runs either way, so frames already in
        // out are still written.
        if (session != nullptr && session->flush() != nullptr) {
            close();
        }
        send();
    }

    void on_request(uint32_t id, Request request) {
        // Read before the move below takes the request away. A request without a body is answered
        // here, one with a body in on_stream_finished().
        bool has_body = request.headers().has_body();
        requests.insert_or_assign(id, std::move(request));
        if (!has_body) {
            answer(id);
        }
    }
    void on_body(uint32_t id, const uint8_t* data, size_t length) {
        // The bytes are copied, so they can be reported as consumed at once rather than after the
        // answer.
        bodies[id].append(reinterpret_cast<const char*>(data), length);
        (void)session->consume_stream(id, length);
    }
    void on_stream_finished(uint32_t id) {
        auto it = requests.find(id);
        // The has_body() check leaves out requests that on_request() has already answered.
        if (it != requests.end() && it->second.headers().has_body()) {
            answer(id);
        }
    }
    void on_stream_closed(uint32_t id, uint32_t /*code*/) {
        requests.erase(id);
        bodies.erase(id);
    }
    void output(const uint8_t* data, size_t length) { out.append(reinterpret_cast<const char*>(data), length); }

    void answer(uint32_t id) {
        // at() throws for an unknown id; both callers have made sure of the entry.
        const Request& request = requests.at(id);
        bool head = request.method() == "HEAD";
        int status = 200;
        std::string body;
        if (head || request.method() == "GET") {
            std::optional<std::string> file = find_file(owner->options, request.path());
            status = file.has_value() ? 200 : 404;
            body = file.has_value() ? std::move(*file) : std::string("not found\n");
        } else {
            // If no body data came, operator[] adds an empty entry and the answer is a 200 without
            // content. on_stream_closed() removes the entry.
            body = std::move(bodies[id]);
        }
        Response response(HTTP_2_0, status);
        response.headers().put("content-type", "application/octet-stream");
        // Taken from the body even for HEAD: a 27-byte file gives content-length 27 with no data
        // after the headers. With no_body set the headers end the stream; otherwise the body does.
        response.headers().put("content-length", std::to_string(body.size()));
        bool no_body = head || body.empty();
        (void)session->submit_response(id, response, no_body);
        if (!no_body) {
            (void)session->submit_body(id, utils::as_bytes(body), true);
        }
        // Counts 404 answers too, and counts at submission, which can be before the bytes leave.
        ++owner->requests;
    }
};

void TestH2Server::Impl::accept(int fd) {
    Connection* c = adopt_connection<Connection>(fd, this, connections, "h2-test-server");
    if (c == nullptr) {
        return;
    }
    if (ctx != nullptr) {
        // The session starts on CONNECTED, once the handshake is done.
        accept_tls_or_close(c, ctx.get());
        return;
    }
    c->begin();
}

TestH2Server::TestH2Server(TestH2ServerOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

TestH2Server::~TestH2Server() {
    stop();
}

bool TestH2Server::start(uint16_t port) {
    Impl* impl = impl_.get();
    // 0 also comes back when the server already runs; port_ then keeps its value, so url() stays
    // right. The lambda can hold the bare pointer because stop() joins the loop thread before Impl
    // goes.
    uint16_t chosen = impl->start_listening(port, [impl](int fd) { impl->accept(fd); });
    if (chosen == 0) {
        return false;
    }
    port_ = chosen;
    return true;
}

void TestH2Server::stop() {
    // Does nothing to a server that is not running, so the destructor can follow an explicit
    // stop().
    impl_->stop_listening([this] { impl_->connections.clear(); });
    port_ = 0;
}

std::string TestH2Server::url(std::string_view path) const {
    // The path is appended unchanged, so it must start with a slash. The host is the address the
    // certificate was made for.
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

const std::filesystem::path& TestH2Server::ca_file() const {
    return impl_->ca_file;
}

size_t TestH2Server::requests() const {
    return impl_->requests.load();
}

}  // namespace hc::http::test
