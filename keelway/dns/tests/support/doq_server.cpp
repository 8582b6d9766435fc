#include "keelway/dns/tests/support/doq_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/rand.h>

namespace hc::dns::test {

namespace {

uint64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string peer_key(const sockaddr_storage& addr, socklen_t len) {
    return {reinterpret_cast<const char*>(&addr), len};  // NOLINT
}

int select_doq(SSL* ssl, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len, void* arg) {
    auto* server = static_cast<std::pair<std::mutex*, std::vector<std::string>*>*>(arg);
    std::string offered;
    const uint8_t* chosen = nullptr;
    for (unsigned i = 0; i < in_len;) {
        unsigned n = in[i];
        if (i + 1 + n > in_len) {
            break;
        }
        std::string name{reinterpret_cast<const char*>(in + i + 1), n};  // NOLINT
        offered += (offered.empty() ? "" : ",") + name;
        if (name == "doq") {
            chosen = in + i + 1;
        }
        i += 1 + n;
    }
    {
        std::scoped_lock lock(*server->first);
        server->second->push_back(offered);
    }
    (void)ssl;
    if (chosen == nullptr) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    *out_len = 3;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct DoqServer::Impl {
    struct Conn {
        Impl* impl = nullptr;
        ngtcp2_conn* conn = nullptr;
        SSL* ssl = nullptr;
        ngtcp2_crypto_conn_ref ref{};
        sockaddr_storage peer{};
        socklen_t peer_len = 0;
        sockaddr_storage local{};
        socklen_t local_len = 0;
        std::map<int64_t, std::vector<uint8_t>> in;
        std::map<int64_t, std::pair<std::vector<uint8_t>, size_t>> out;
        bool dead = false;
        ~Conn() {
            ngtcp2_conn_del(conn);
            SSL_free(ssl);
        }
    };

    DoqServer* server;
    std::map<std::string, std::unique_ptr<Conn>> conns;

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

    static void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* /*ctx*/) { RAND_bytes(dest, len); }

    static int new_cid(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, uint8_t* token, size_t len, void* /*user*/) {
        RAND_bytes(cid->data, len);
        cid->datalen = len;
        RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }

    static int stream_close(ngtcp2_conn* conn, uint32_t /*flags*/, int64_t stream_id, uint64_t /*code*/, void* user,
                            void* /*stream_user*/) {
        auto* c = static_cast<Conn*>(user);
        c->in.erase(stream_id);
        c->out.erase(stream_id);
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        return 0;
    }

    static int recv_stream(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t /*offset*/,
                           const uint8_t* data, size_t len, void* user, void* /*stream_user*/) {
        auto* c = static_cast<Conn*>(user);
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
        std::vector<uint8_t>& buffer = c->in[stream_id];
        buffer.insert(buffer.end(), data, data + len);
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) == 0) {
            return 0;
        }
        DoqQuerySeen seen;
        seen.stream_id = stream_id;
        seen.fin = true;
        if (buffer.size() >= 2) {
            seen.length_prefix = static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
            seen.message_length = buffer.size() - 2;
        }
        if (buffer.size() >= 4) {
            seen.message_id = static_cast<uint16_t>((buffer[2] << 8) | buffer[3]);
        }
        {
            std::scoped_lock lock(c->impl->server->mutex_);
            c->impl->server->queries_.push_back(seen);
        }
        if (c->impl->server->options_.stall || buffer.size() < 2) {
            return 0;
        }
        std::vector<uint8_t> reply = c->impl->forward(buffer.data() + 2, buffer.size() - 2);
        if (reply.empty()) {
            return 0;
        }
        std::vector<uint8_t> framed{static_cast<uint8_t>(reply.size() >> 8), static_cast<uint8_t>(reply.size())};
        framed.insert(framed.end(), reply.begin(), reply.end());
        c->out[stream_id] = {std::move(framed), 0};
        return 0;
    }

    std::vector<uint8_t> forward(const uint8_t* query, size_t len) const {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        timeval tv{2, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server->options_.backend_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(s, query, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));  // NOLINT
        std::vector<uint8_t> reply(65535);
        ssize_t n = recv(s, reply.data(), reply.size(), 0);
        close(s);
        reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return reply;
    }

    void send_to_peer(const Conn& c, const uint8_t* data, size_t len) const {
        sendto(server->fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&c.peer), c.peer_len);  // NOLINT
    }

    void write(Conn& c) const {
        std::vector<uint8_t> packet(1452);
        for (;;) {
            int64_t stream_id = -1;
            ngtcp2_vec vec{};
            size_t count = 0;
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            for (auto& [id, pending] : c.out) {
                if (pending.second < pending.first.size()) {
                    stream_id = id;
                    vec.base = pending.first.data() + pending.second;
                    vec.len = pending.first.size() - pending.second;
                    count = 1;
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                    break;
                }
            }
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize taken = -1;
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, packet.data(), packet.size(), &taken,
                                                       flags, stream_id, count > 0 ? &vec : nullptr, count, now_ns());
            if (taken > 0) {
                c.out[stream_id].second += static_cast<size_t>(taken);
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
                c.out.erase(stream_id);
                continue;
            }
            if (n <= 0) {
                if (n < 0) {
                    c.dead = true;
                }
                return;
            }
            send_to_peer(c, packet.data(), static_cast<size_t>(n));
        }
    }

    void accept(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len) {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) {
            return;
        }
        auto c = std::make_unique<Conn>();
        c->impl = this;
        c->peer = from;
        c->peer_len = from_len;
        c->local_len = sizeof(c->local);
        getsockname(server->fd_, reinterpret_cast<sockaddr*>(&c->local), &c->local_len);  // NOLINT
        ngtcp2_callbacks cb{};
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.recv_stream_data = recv_stream;
        cb.stream_close = stream_close;
        cb.rand = rand_cb;
        cb.get_new_connection_id = new_cid;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ns();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_streams_bidi = server->options_.max_streams_bidi;
        params.initial_max_stream_data_bidi_remote = 256 * 1024;
        params.initial_max_stream_data_bidi_local = 256 * 1024;
        params.initial_max_data = 1024 * 1024;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        params.original_dcid = hd.dcid;
        ngtcp2_cid scid;
        scid.datalen = 12;
        RAND_bytes(scid.data, scid.datalen);
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->local_len},  // NOLINT
                         {reinterpret_cast<sockaddr*>(&c->peer), c->peer_len},    // NOLINT
                         nullptr};
        if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                   c.get()) != 0) {
            return;
        }
        c->ssl = SSL_new(server->ctx_);
        c->ref = {get_conn, c.get()};
        SSL_set_app_data(c->ssl, &c->ref);
        SSL_set_accept_state(c->ssl);
        ngtcp2_conn_set_tls_native_handle(c->conn, c->ssl);
        {
            std::scoped_lock lock(server->mutex_);
            ++server->connections_;
        }
        conns[peer_key(from, from_len)] = std::move(c);
    }

    void on_datagram(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len) {
        std::string key = peer_key(from, from_len);
        auto it = conns.find(key);
        if (it == conns.end()) {
            accept(data, len, from, from_len);
            it = conns.find(key);
            if (it == conns.end()) {
                return;
            }
        }
        Conn& c = *it->second;
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c.local), c.local_len},  // NOLINT
                         {reinterpret_cast<sockaddr*>(&c.peer), c.peer_len},    // NOLINT
                         nullptr};
        ngtcp2_pkt_info pi{};
        if (ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, now_ns()) != 0) {
            conns.erase(it);
            return;
        }
        write(c);
    }
};

DoqServer::DoqServer(DoqServerOptions options) : options_(options) {
    ctx_ = SSL_CTX_new(TLS_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    ngtcp2_crypto_boringssl_configure_server_context(ctx_);
    SSL_CTX_set_alpn_select_cb(ctx_, select_doq, &alpn_sink_);
    SSL_CTX_use_certificate(ctx_, options_.cert);
    SSL_CTX_use_PrivateKey(ctx_, options_.key);
    for (size_t i = 0; options_.chain != nullptr && i < sk_X509_num(options_.chain); ++i) {
        SSL_CTX_add1_chain_cert(ctx_, sk_X509_value(options_.chain, i));
    }
    fd_ = socket(options_.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_storage local{};
    socklen_t local_len = 0;
    if (options_.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&local);  // NOLINT
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        local_len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&local);  // NOLINT
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local_len = sizeof(sockaddr_in);
    }
    bind(fd_, reinterpret_cast<sockaddr*>(&local), local_len);                        // NOLINT
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len);                // NOLINT
    port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port  // NOLINT
                                : reinterpret_cast<sockaddr_in*>(&local)->sin_port);  // NOLINT
    if (pipe(wake_) != 0) {
        wake_[0] = wake_[1] = -1;
    }
    thread_ = std::thread([this] { run(); });
}

DoqServer::~DoqServer() {
    if (wake_[1] >= 0) {
        char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
    }
    thread_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
    SSL_CTX_free(ctx_);
}

void DoqServer::run() {
    Impl impl{this, {}};
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        uint64_t next = UINT64_MAX;
        for (auto& [key, c] : impl.conns) {
            next = std::min<uint64_t>(next, ngtcp2_conn_get_expiry(c->conn));
        }
        uint64_t now = now_ns();
        int wait = next == UINT64_MAX ? 1000 : next <= now ? 0 : static_cast<int>((next - now) / 1'000'000 + 1);
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        poll(fds, 2, std::min(wait, 1000));
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        for (;;) {
            sockaddr_storage from{};
            socklen_t from_len = sizeof(from);
            ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),  // NOLINT
                                 &from_len);
            if (n <= 0) {
                break;
            }
            impl.on_datagram(buffer.data(), static_cast<size_t>(n), from, from_len);
        }
        now = now_ns();
        for (auto it = impl.conns.begin(); it != impl.conns.end();) {
            Impl::Conn& c = *it->second;
            if (ngtcp2_conn_get_expiry(c.conn) <= now) {
                if (ngtcp2_conn_handle_expiry(c.conn, now) != 0) {
                    it = impl.conns.erase(it);
                    continue;
                }
            }
            impl.write(c);
            if (c.dead) {
                it = impl.conns.erase(it);
                continue;
            }
            ++it;
        }
    }
}

std::vector<std::string> DoqServer::alpns() const {
    std::scoped_lock lock(mutex_);
    return alpns_;
}

std::vector<DoqQuerySeen> DoqServer::queries() const {
    std::scoped_lock lock(mutex_);
    return queries_;
}

size_t DoqServer::connections() const {
    std::scoped_lock lock(mutex_);
    return connections_;
}

}  // namespace hc::dns::test
