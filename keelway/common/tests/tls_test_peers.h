// Certificates, loopback TCP helpers and openssl peers shared by the TLS tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "test_support.h"

namespace hc::test {

using Bytes = std::vector<uint8_t>;

// X509V3_EXT_i2d encodes value into a new extension and X509_add_ext stores a copy of it, so the
// extension is freed here while value stays the caller's to free. Position -1 appends.
inline void add_extension(X509* x, int nid, int critical, void* value) {
    X509_EXTENSION* ext = X509V3_EXT_i2d(nid, critical, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

// Move-only, since both members are unique owners. The private key is kept beside the certificate
// so that the pair can later act as issuer for another make_cert call.
struct TestCert {
    bssl::UniquePtr<EVP_PKEY> key;
    bssl::UniquePtr<X509> cert;
};

// What make_cert builds: subject CN (none when empty), issuer (self-signed when null),
// subject alternative names ("DNS:name", "IP:address" or a bare DNS name), whether it
// is a CA, and an existing key to certify again (a fresh P-256 key when null).
struct CertSpec {
    std::string cn;
    // Borrowed: make_cert reads the subject name and key from it during the call and keeps no
    // pointer to it.
    const TestCert* issuer = nullptr;
    std::vector<std::string> names;
    bool ca = false;
    // Also borrowed. make_cert takes its own reference, so the caller's ownership does not change.
    EVP_PKEY* key = nullptr;
};

// A certificate valid from an hour ago for a day.
inline TestCert make_cert(const CertSpec& spec) {
    TestCert out;
    if (spec.key != nullptr) {
        // The extra reference belongs to out.key. Without it, the result and the caller would both
        // release the same single reference.
        EVP_PKEY_up_ref(spec.key);
        out.key.reset(spec.key);
    } else {
        bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
        EC_KEY_generate_key(ec.get());
        out.key.reset(EVP_PKEY_new());
        // The assignment hands the EC_KEY over to the EVP_PKEY, which is why ec gives it up with
        // release().
        EVP_PKEY_assign_EC_KEY(out.key.get(), ec.release());
    }
    out.cert.reset(X509_new());
    X509* x = out.cert.get();
    X509_set_version(x, X509_VERSION_3);
    // One counter for the whole process, so that certificates sharing an issuer name still differ
    // in serial number. It is a plain long, so calls must not overlap on several threads.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Offsets are in seconds from now: 3600 back leaves room for a peer whose clock is slightly
    // behind, and 86400 ahead is one day.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    // Points into x, so the entries added below edit the certificate's own subject in place.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const uint8_t*>("Keelway Tests"), -1, -1, 0);
    if (!spec.cn.empty()) {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const uint8_t*>(spec.cn.c_str()), -1, -1,
                                   0);
    }
    const TestCert* issuer = spec.issuer;
    // This copies the name as it stands. For a self-signed certificate the subject entries must
    // therefore be complete before this call, or issuer and subject would differ.
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_set_pubkey(x, out.key.get());
    if (!spec.names.empty()) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        for (const std::string& dns : spec.names) {
            GENERAL_NAME* gn = GENERAL_NAME_new();
            if (dns.rfind("IP:", 0) == 0) {
                gn->type = GEN_IPADD;
                gn->d.iPAddress = a2i_IPADDRESS(dns.c_str() + 3);
            } else {
                // "DNS:a.example" loses its four-character prefix and becomes "a.example"; a name
                // without the prefix is used whole.
                std::string host = dns.rfind("DNS:", 0) == 0 ? dns.substr(4) : dns;
                gn->type = GEN_DNS;
                gn->d.dNSName = ASN1_IA5STRING_new();
                ASN1_STRING_set(gn->d.dNSName, host.data(), int(host.size()));
            }
            // The stack now owns gn, and GENERAL_NAMES_free below releases it together with the
            // other entries.
            sk_GENERAL_NAME_push(names, gn);
        }
        add_extension(x, NID_subject_alt_name, 0, names);
        GENERAL_NAMES_free(names);
    }
    // A non-CA certificate gets no basic constraints extension at all, rather than one that says
    // false.
    if (spec.ca) {
        BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
        bc->ca = 1;
        add_extension(x, NID_basic_constraints, 1, bc);
        BASIC_CONSTRAINTS_free(bc);
    }
    // Signing has to come last, because the signature covers every field and extension set above.
    // Without an issuer, the certificate's own key signs it.
    X509_sign(x, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256());
    return out;
}

// A P-256 certificate with the given subject CN (none when empty), signed by the
// issuer (self-signed CA when null), with one subject alternative name when given.
inline TestCert make_cert(const std::string& cn, const TestCert* issuer = nullptr, const std::string& dns = {}) {
    // The fields follow the order cn, issuer, names, ca, key. The certificate is a CA exactly when
    // no issuer is given, and the null key asks for a fresh one.
    CertSpec spec{cn, issuer, {}, issuer == nullptr, nullptr};
    if (!dns.empty()) {
        spec.names.push_back(dns);
    }
    return make_cert(spec);
}

inline Bytes cert_der(X509* cert) {
    uint8_t* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, hence OPENSSL_free below. A
    // failed encoding returns a negative length, which gives an empty result.
    int n = i2d_X509(cert, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// Writes key.pem and cert.pem into dir; cert.pem carries the extra chain certificates after c.
inline void write_pem(const TestCert& c, const std::filesystem::path& dir, const std::vector<X509*>& chain = {}) {
    // The directory must already exist and be writable, since the stream is used directly. The
    // null cipher and callbacks write the key unencrypted, so a peer can load it without a
    // passphrase.
    FILE* f = std::fopen((dir / "key.pem").c_str(), "w");
    PEM_write_PrivateKey(f, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen((dir / "cert.pem").c_str(), "w");
    // The leaf goes first because TLS chain files are read with the end-entity certificate leading
    // and the others after it.
    PEM_write_X509(f, c.cert.get());
    for (X509* extra : chain) {
        PEM_write_X509(f, extra);
    }
    std::fclose(f);
}

// Accepts plain TCP on a loopback port and never answers, which lets a test look at the raw bytes
// a client sends first.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd_, 4);
        // The address was bound with port 0, so the kernel chose a free port; getsockname reads
        // the choice back for port().
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    uint16_t port() const { return port_; }
    // The first bytes of one connection, up to the end of the first TLS record.
    Bytes first_record(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd p{fd_, POLLIN, 0};
        // When no client connects in time, the result is empty.
        if (::poll(&p, 1, int(timeout.count())) != 1) {
            return {};
        }
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        Bytes out;
        uint8_t buf[4096];
        // Counted afresh after the accept, so waiting for the connection and reading from it may
        // each use the full timeout.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // A TLS record starts with five header bytes, the last two being the big-endian body
            // length. With out[3] = 2 and out[4] = 0 the body is 512 bytes, so reading stops once
            // 517 are held. Bytes read beyond the record are kept, and a peer that closes early
            // leaves a partial record.
            if (out.size() >= 5 && out.size() >= 5 + ((size_t(out[3]) << 8) | out[4])) {
                break;
            }
            // Polling in 200 ms slices brings control back to the deadline check even when the
            // client stays silent.
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 200) != 1) {
                continue;
            }
            ssize_t n = ::read(c, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        ::close(c);
        return out;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The caller owns the returned descriptor and closes it. On failure the socket is already closed
// and -1 is returned.
inline int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Drives a client handshake of ssl over a connected socket through memory BIOs.
// Returns true when the handshake completed; records every byte the server sent.
inline bool handshake_over_socket(SSL* ssl, int fd, Bytes* server_bytes = nullptr,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // ssl takes ownership of both BIOs. The raw pointers stay usable while ssl keeps them, and
    // exchange later fetches the same pair from it.
    SSL_set_bio(ssl, rbio, wbio);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[16384];
    while (std::chrono::steady_clock::now() < deadline) {
        int r = SSL_do_handshake(ssl);
        const uint8_t* out = nullptr;
        size_t out_len = 0;
        while (BIO_mem_contents(wbio, &out, &out_len) && out_len > 0) {
            ssize_t n = ::write(fd, out, out_len);
            if (n <= 0) {
                return false;
            }
            BIO_reset(wbio);
        }
        // Tested only after the output was written: the call that completes the handshake may also
        // have produced the client's last flight, which the server still needs.
        if (r == 1) {
            return true;
        }
        // An empty memory BIO reports a retry, so WANT_READ means more server bytes are needed.
        // Any other error ends the attempt.
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
            return false;
        }
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 200) != 1) {
            continue;
        }
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        // Recorded as it came off the wire, still encrypted where TLS encrypts it, and possibly
        // with bytes that follow the handshake in the same read.
        if (server_bytes != nullptr) {
            server_bytes->insert(server_bytes->end(), buf, buf + n);
        }
        BIO_write(rbio, buf, int(n));
    }
    return false;
}

// After handshake_over_socket: sends request and reads until the server closes, so
// that tickets sent after the handshake reach the client.
inline std::string exchange(SSL* ssl, int fd, const std::string& request,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    BIO* rbio = SSL_get_rbio(ssl);
    BIO* wbio = SSL_get_wbio(ssl);
    SSL_write(ssl, request.data(), int(request.size()));
    const uint8_t* out = nullptr;
    size_t out_len = 0;
    if (BIO_mem_contents(wbio, &out, &out_len) && out_len > 0) {
        // A short write counts as failure and gives the same empty string as a server that sent no
        // data.
        if (::write(fd, out, out_len) != ssize_t(out_len)) {
            return {};
        }
        BIO_reset(wbio);
    }
    std::string answer;
    uint8_t buf[16384];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads from ssl before polling the socket, because the handshake may have left unread
        // records in rbio; waiting on the socket first could stall on data already here.
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n > 0) {
            answer.append(reinterpret_cast<char*>(buf), size_t(n));
            continue;
        }
        // A close_notify or a TLS error ends the loop, as does the end of the TCP stream below.
        // Whatever was collected up to then is returned.
        if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
            break;
        }
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 200) != 1) {
            continue;
        }
        ssize_t r = ::read(fd, buf, sizeof(buf));
        if (r <= 0) {
            break;
        }
        BIO_write(rbio, buf, int(r));
    }
    return answer;
}

// An in-process TLS server: completes handshakes with client objects over a BIO pair.
class LocalTlsServer {
public:
    LocalTlsServer() : cert_(make_cert("local.example")), ctx_(SSL_CTX_new(TLS_method())) {
        SSL_CTX_use_certificate(ctx_.get(), cert_.cert.get());
        SSL_CTX_use_PrivateKey(ctx_.get(), cert_.key.get());
        // ALPN names carry a length byte in front, so the callback returns alpn + 1 with length 2.
        // The array is static because the returned pointer must outlive the callback. The client's
        // offer is not consulted: h2 is always chosen.
        static const uint8_t alpn[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_select_cb(
            ctx_.get(),
            [](SSL*, const uint8_t** out, uint8_t* out_len, const uint8_t*, unsigned, void*) {
                *out = alpn + 1;
                *out_len = 2;
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
    }
    SSL_CTX* ctx() { return ctx_.get(); }
    // Runs the handshake and lets the client read the server's tickets.
    bool handshake(SSL* client) {
        // The server side lives only for this call, whereas client keeps its half of the BIO pair
        // afterwards.
        bssl::UniquePtr<SSL> server(SSL_new(ctx_.get()));
        SSL_set_accept_state(server.get());
        BIO* c = nullptr;
        BIO* s = nullptr;
        BIO_new_bio_pair(&c, 0, &s, 0);
        SSL_set_bio(client, c, c);
        SSL_set_bio(server.get(), s, s);
        bool client_done = false;
        bool server_done = false;
        // Both ends run on one thread, so they take turns, each going as far as the peer's bytes
        // allow. The cap of 32 turns stops a handshake that can no longer progress, and a finished
        // side is not called again.
        for (int i = 0; i < 32 && !(client_done && server_done); ++i) {
            client_done = client_done || SSL_do_handshake(client) == 1;
            server_done = server_done || SSL_do_handshake(server.get()) == 1;
        }
        if (!client_done || !server_done) {
            return false;
        }
        // The client processes TLS 1.3 tickets only while reading, so one byte of application data
        // gives SSL_read something to return once it has passed them.
        SSL_write(server.get(), "x", 1);
        uint8_t byte;
        SSL_read(client, &byte, 1);
        return true;
    }

private:
    TestCert cert_;
    bssl::UniquePtr<SSL_CTX> ctx_;
};

// The ClientHello that ssl writes first (the whole first flight).
inline Bytes client_hello_of(SSL* ssl) {
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    // No server bytes are available, so the handshake stops after writing its first flight to
    // wbio. The result is ignored because it cannot be completion.
    SSL_do_handshake(ssl);
    const uint8_t* out = nullptr;
    size_t out_len = 0;
    BIO_mem_contents(wbio, &out, &out_len);
    // Copied because out points into wbio, which belongs to ssl.
    return Bytes(out, out + out_len);
}

// `openssl s_server` on loopback with the certificate in dir; stopped with the object.
class OpensslServer {
public:
    OpensslServer(const std::filesystem::path& dir, const std::vector<std::string>& extra)
        : port_(testsupport::free_port()) {
        std::vector<std::string> argv = {"openssl", "s_server",
                                         "-accept", "127.0.0.1:" + std::to_string(port_),
                                         "-cert",   (dir / "cert.pem").string(),
                                         "-key",    (dir / "key.pem").string(),
                                         "-quiet",  "-www"};
        // Extra arguments go last, after the fixed options.
        argv.insert(argv.end(), extra.begin(), extra.end());
        testsupport::RunOptions opt;
        opt.input = "";
        child_ = std::make_unique<testsupport::Child>(argv, opt);
        // Blocks for up to ten seconds. A server that did not come up is reported through ready(),
        // not by the constructor, and err() can still be called then because the child object
        // exists.
        ready_ = testsupport::wait_for_port(port_, std::chrono::seconds(10));
    }
    uint16_t port() const { return port_; }
    bool ready() const { return ready_; }
    std::string err() const { return child_->err(); }

private:
    uint16_t port_;
    std::unique_ptr<testsupport::Child> child_;
    bool ready_ = false;
};

}  // namespace hc::test
