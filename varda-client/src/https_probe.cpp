/*
 * Sends one HTTPS request over a connection the caller supplies and returns the status code of the
 * final response, or -1 on failure. parseHttpsUrl splits and checks the URL; httpsStatus then
 * takes the shared client context, makes the handshake, sends the request and reads until a head
 * is complete. OpenSSL works on memory buffers only, and TlsPump carries the encrypted bytes
 * between them and the connection. No step sets a deadline, so the caller has to limit the time.
 */
#include "https_probe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <common/ip.h>

#include "target.h"

namespace vc {

namespace {

// Tested before a read, not after it: a head of exactly 65536 bytes still gets one more read of up
// to 4096, so the text can reach 69632.
constexpr std::size_t kMaxHead = 64 * 1024;

struct CtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
};

// One client context per trust store. The store is the system's default
// (which honours SSL_CERT_FILE and SSL_CERT_DIR), read once per setting.
std::shared_ptr<SSL_CTX> clientContext() {
    static std::mutex mu;
    static std::string key;
    static std::shared_ptr<SSL_CTX> ctx;
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    // The line feed keeps the two settings apart, so that "ab" with "c" is not taken for "a" with
    // "bc".
    std::string k = std::string(file ? file : "") + '\n' + (dir ? dir : "");
    std::lock_guard lock(mu);
    if (ctx && key == k) return ctx;
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return nullptr;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(c) != 1) {
        SSL_CTX_free(c);
        return nullptr;
    }
    // Replaces the context of an earlier setting. A probe still running on the old one keeps it
    // alive through its own shared_ptr.
    ctx.reset(c, CtxDeleter{});
    key = k;
    return ctx;
}

// Parses the status line of a response head; -1 when it is not one.
int statusOf(std::string_view head) {
    std::size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "HTTP/1.1 204" is the shortest form, 12 characters: the minor version at index 7 is not
    // looked at, the blank is at 8 and the code at 9 to 11. "HTTP/1.1 2040" fails the last test
    // below.
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return -1;
    int v = 0;
    for (int i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        v = v * 10 + (line[i] - '0');
    }
    if (line.size() > 12 && line[12] != ' ') return -1;
    return v;
}

// TLS over memory buffers, moved to and from the connection by the caller's
// coroutine, so bytes an engine read ahead are taken like any others.
class TlsPump {
public:
    TlsPump(bufferedConn& conn, SSL* ssl) : conn_(conn), ssl_(ssl) {
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        // Hands both buffers over to the SSL object, which frees them, so the pump has no
        // destructor of its own and must not be used after the SSL object is gone.
        SSL_set_bio(ssl_, rbio_, wbio_);
    }

    // Sends what TLS has queued.
    asio::awaitable<bool> flush() {
        char buf[16384];
        while (BIO_ctrl_pending(wbio_) > 0) {
            int n = BIO_read(wbio_, buf, sizeof buf);
            if (n <= 0) co_return false;
            std::error_code ec;
            co_await asio::async_write(conn_.socket(), asio::buffer(buf, static_cast<std::size_t>(n)),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
        }
        co_return true;
    }

    // Feeds TLS with the next bytes from the connection.
    asio::awaitable<bool> fill() {
        char buf[16384];
        std::error_code ec;
        std::size_t n =
            co_await conn_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) co_return false;
        co_return BIO_write(rbio_, buf, static_cast<int>(n)) == static_cast<int>(n);
    }

    // Drives one TLS call to completion: >0 is its result, <=0 a failure
    // (0 also for the peer's orderly close).
    // The error queue is per thread and the coroutine may resume on another
    // one, so it is emptied before each call and read before any await;
    // an entry left behind would make a later probe on that thread fail.
    template <typename Op>
    asio::awaitable<int> drive(Op op) {
        for (;;) {
            ERR_clear_error();
            int r = op();
            int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
            ERR_clear_error();
            if (r > 0) {
                // Success only means that the output is in the memory buffer; without this flush
                // the request or the last handshake message would stay there.
                if (!co_await flush()) co_return -1;
                co_return r;
            }
            // Queued bytes go out before the wait for input, since the peer answers the first
            // handshake message only once it has received it.
            if (!co_await flush()) co_return -1;
            if (err == SSL_ERROR_WANT_READ) {
                if (!co_await fill()) co_return -1;
                continue;
            }
            if (err == SSL_ERROR_WANT_WRITE) continue;
            co_return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
    }

private:
    bufferedConn& conn_;
    SSL* ssl_;
    BIO* rbio_ = nullptr;
    BIO* wbio_ = nullptr;
};

}  // namespace

bool parseHttpsUrl(const std::string& url, HttpsRequest& out) {
    constexpr std::string_view scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    std::string_view rest = std::string_view(url).substr(scheme.size());
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.empty()) return false;
    if (authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        out.port = after.empty() ? "443" : std::string(after.substr(1));
    } else {
        std::size_t colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        out.port = colon == std::string_view::npos ? "443" : std::string(authority.substr(colon + 1));
    }
    return !out.host.empty() && parsePort(out.port).has_value() && dialableHost(out.host) && dialableTarget(out.path);
}

asio::awaitable<int> httpsStatus(bufferedConn& conn, const HttpsRequest& req) {
    auto ctx = clientContext();
    if (!ctx) co_return -1;
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
    if (!ssl) co_return -1;
    auto ip = common::IpAddress::parse(req.host);
    if (ip) {
        // An address is matched against the certificate's IP entries, and no server name is sent,
        // as that TLS extension carries host names only.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), req.host.c_str()) != 1) co_return -1;
    } else {
        if (SSL_set_tlsext_host_name(ssl.get(), req.host.c_str()) != 1) co_return -1;
        if (SSL_set1_host(ssl.get(), req.host.c_str()) != 1) co_return -1;
        SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    SSL_set_connect_state(ssl.get());
    TlsPump pump(conn, ssl.get());
    SSL* s = ssl.get();
    if (co_await pump.drive([s] { return SSL_do_handshake(s); }) <= 0) co_return -1;
    // The verify result is also X509_V_OK when the peer sent no certificate, so its presence is
    // tested as well.
    if (SSL_get_verify_result(s) != X509_V_OK || !SSL_get0_peer_certificate(s)) co_return -1;

    // An IPv6 address gets its brackets back, so that its colons are not confused with the port:
    // ::1 and 8443 become [::1]:8443.
    std::string hostField = req.host.find(':') != std::string::npos ? "[" + req.host + "]" : req.host;
    if (req.port != "443") hostField += ":" + req.port;
    std::string request = req.method + " " + req.path + " HTTP/1.1\r\nHost: " + hostField +
                          "\r\nUser-Agent: varda-client\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (co_await pump.drive([s, &request] { return SSL_write(s, request.data(), static_cast<int>(request.size())); }) <=
        0)
        co_return -1;
    std::string head;
    char buf[4096];
    // Searches the gathered text, not just the newest read, so a blank line split between two
    // reads is found. Bytes behind it may already be in head.
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        if (head.size() > kMaxHead) co_return -1;
        int n = co_await pump.drive([s, &buf] { return SSL_read(s, buf, sizeof buf); });
        if (n <= 0) co_return -1;
        head.append(buf, static_cast<std::size_t>(n));
    }
    // Interim 1xx answers are not the response.
    int status = statusOf(head);
    // Cuts off one interim head per turn, 4 or 2 bytes past the start of its blank line. What
    // follows is kept and may already hold the next head, so the inner loop reads only when it is
    // incomplete. A malformed status line gives -1, which ends the loop and is returned.
    while (status >= 100 && status < 200) {
        std::size_t end = head.find("\r\n\r\n");
        std::size_t skip = end == std::string::npos ? head.find("\n\n") + 2 : end + 4;
        head.erase(0, skip);
        while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
            if (head.size() > kMaxHead) co_return -1;
            int n = co_await pump.drive([s, &buf] { return SSL_read(s, buf, sizeof buf); });
            if (n <= 0) co_return -1;
            head.append(buf, static_cast<std::size_t>(n));
        }
        status = statusOf(head);
    }
    co_return status;
}

}  // namespace vc
