/*
 * Runs a DNS-over-QUIC server on loopback that relays queries to a plain UDP DNS backend. One
 * thread polls the listening sockets, the backend socket and a wake pipe, and alone owns the
 * connections. A datagram goes to the ngtcp2 connection of its sender's address; a query that ends
 * with FIN is recorded and sent on under a new id, and the reply finds its stream by that id, is
 * framed and queued, and leaves in the same pass of the loop. What callers read from other threads
 * (queries, ALPN offers, Initials, counters) is guarded by the server's mutex.
 */
#include "keelway/dns/tests/support/doq_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/rand.h>

namespace hc::dns::test {

namespace {

// Datagrams read from one socket before the connections get to write: bounded, so that
// a busy client cannot keep the replies from going out.
constexpr int kReadBatch = 64;
// Upper bound of a packet built here: the shared `packet` buffer has this size, and ngtcp2 is told
// so.
constexpr size_t kPacketSize = 1452;
// QUIC version 2 and a reserved version: what a crafted Version Negotiation offers.
constexpr uint32_t kOtherVersions[] = {0x6b3343cf, 0x1a2a3a4a};

// Steady clock, because ngtcp2 needs timestamps that do not go back. The expiry times it returns
// are compared with this same clock in run().
uint64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The raw address bytes, port included, so two sockets on one host are two connections.
// Connections are looked up by this key and not by QUIC connection id, so a client that moves to
// another port counts as a new peer.
std::string peer_key(const sockaddr_storage& addr, socklen_t len) {
    return {reinterpret_cast<const char*>(&addr), len};  // NOLINT
}

// The address as text without the port: Initials and Version Negotiations are counted per host, so
// a client that tries again from a new port stays under the same entry.
std::string peer_ip(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof(text));  // NOLINT
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof(text));  // NOLINT
    }
    return text;
}

// A long-header Initial packet of QUIC version 1 leads the datagram.
bool is_v1_initial(const uint8_t* data, size_t len) {
    // The length test comes first, so that five bytes can be read. A first byte of 0xC3 passes
    // (0x80 set, 0x30 clear); 0xE3 does not, since 0xE3 & 0x30 is 0x20.
    return len >= 5 && (data[0] & 0x80) != 0 && (data[0] & 0x30) == 0 && data[1] == 0 && data[2] == 0 && data[3] == 0 &&
           data[4] == 1;
}

// ALPN callback: walks the client's list of length-prefixed names and records it joined with
// commas, so 03 "doq" 02 "h3" becomes "doq,h3". The offer is recorded before the decision, so a
// refused one is listed too. `arg` holds the mutex and the list to append to.
int select_doq(SSL* ssl, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len, void* arg) {
    auto* server = static_cast<std::pair<std::mutex*, std::vector<std::string>*>*>(arg);
    std::string offered;
    const uint8_t* chosen = nullptr;
    for (unsigned i = 0; i < in_len;) {
        unsigned n = in[i];
        // A name said to run past the end of the list stops the walk; the names before it still
        // count.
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
    // Without "doq" the handshake fails with an alert instead of going on with no protocol agreed.
    if (chosen == nullptr) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    *out_len = 3;
    return SSL_TLSEXT_ERR_OK;
}

// Returns a non-blocking UDP socket on the loopback address of `family`, or -1 with `*bound` left
// as it was when the port cannot be bound. Port 0 lets the kernel choose.
int bind_loopback(int family, uint16_t port, uint16_t* bound) {
    int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_storage local{};
    socklen_t local_len = 0;
    if (family == AF_INET6) {
        int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
        auto* a = reinterpret_cast<sockaddr_in6*>(&local);  // NOLINT
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        local_len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&local);  // NOLINT
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        local_len = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {  // NOLINT
        close(fd);
        return -1;
    }
    // Reads the address back, since with port 0 only the kernel knows which port was taken.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);                       // NOLINT
    *bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port  // NOLINT
                                      : reinterpret_cast<sockaddr_in*>(&local)->sin_port);  // NOLINT
    return fd;
}

}  // namespace

// The state of the server thread, built on the stack of run() and used only there, so it needs no
// lock; only the fields reached through `server` that callers read do.
struct DoqServer::Impl {
    // One client's connection. ngtcp2 and the TLS handle keep pointers to this object and to
    // `ref`, so it must stay at one address: the map holds it by unique_ptr.
    struct Conn {
        Impl* impl = nullptr;
        std::string key;
        int fd = -1;
        ngtcp2_conn* conn = nullptr;
        SSL* ssl = nullptr;
        ngtcp2_crypto_conn_ref ref{};
        sockaddr_storage peer{};
        socklen_t peer_len = 0;
        sockaddr_storage local{};
        socklen_t local_len = 0;
        // Query bytes by stream; an entry lives until the stream closes.
        std::unordered_map<int64_t, std::vector<uint8_t>> in;
        // Framed replies and how much of each QUIC has taken; `ready` lists the streams
        // with bytes to send, `blocked` those that waited for flow credit.
        std::unordered_map<int64_t, std::pair<std::vector<uint8_t>, size_t>> out;
        // Ids may outlive their streams here and in `blocked`; write() skips those with nothing
        // left in `out`.
        std::deque<int64_t> ready;
        std::vector<int64_t> blocked;
        size_t forwarded = 0;
        // Set inside an ngtcp2 callback, where the connection must not be written to;
        // on_datagram() acts on it once the packet has been read.
        bool close_now = false;
        // Marks the connection for removal by run(), so that write() and close_conn() do not
        // destroy an object their caller still refers to.
        bool dead = false;
        ~Conn() {
            ngtcp2_conn_del(conn);
            SSL_free(ssl);
        }
    };
    // A query waiting for the backend, under the id it was sent with.
    struct Pending {
        // A key and not a pointer: the connection may be gone when the reply comes, and then the
        // lookup simply fails.
        std::string conn_key;
        int64_t stream_id = 0;
        uint16_t message_id = 0;
    };

    DoqServer* server;
    std::unordered_map<std::string, std::unique_ptr<Conn>> conns;
    std::unordered_map<uint16_t, Pending> pending;
    uint16_t next_backend_id = 0;
    std::unordered_map<std::string, size_t> negotiations;  // Version Negotiations sent, by address
    // Shared by all connections, which works because a packet is finished and sent before another
    // one is begun. write() may fill one packet over several calls, so nothing else may use the
    // buffer in between.
    std::array<uint8_t, kPacketSize> packet{};

    // Lets ngtcp2's TLS helpers get from the SSL object to the connection, by way of the `ref`
    // stored as its app data.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

    static void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* /*ctx*/) { RAND_bytes(dest, len); }

    // Gives ngtcp2 a random connection id and reset token. The id is not stored, since datagrams
    // are matched by peer address.
    static int new_cid(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, uint8_t* token, size_t len, void* /*user*/) {
        RAND_bytes(cid->data, len);
        cid->datalen = len;
        RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }

    // Forgets both directions of the stream; with the `in` entry gone, read_backend() drops a
    // reply that comes late. The client gets one stream back for each one closed, so
    // max_streams_bidi limits the streams open at once, not the total.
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
        // Gives the credit back as soon as the bytes are stored; otherwise the client would run
        // out of its window, for the connection as a whole, after enough queries.
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
        std::vector<uint8_t>& buffer = c->in[stream_id];
        buffer.insert(buffer.end(), data, data + len);
        // The FIN marks the end of a query, so one without it is neither recorded nor forwarded.
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) == 0) {
            return 0;
        }
        DoqQuerySeen seen;
        seen.stream_id = stream_id;
        seen.fin = true;
        if (buffer.size() >= 2) {
            // Both lengths are kept so that a test can compare what the client declared with what
            // it sent: 00 1D followed by 29 bytes gives 29 and 29.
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
        const DoqServerOptions& options = c->impl->server->options_;
        // A stalled query is still recorded, only not answered. Below 4 bytes (prefix and id)
        // there is no id for forward() to overwrite.
        if (options.stall || buffer.size() < 4) {
            return 0;
        }
        // With close_after at 2, the first two queries go to the backend and the third ends the
        // connection; 0 turns this off.
        if (options.close_after > 0 && c->forwarded >= options.close_after) {
            c->close_now = true;
            return 0;
        }
        ++c->forwarded;
        c->impl->forward(*c, stream_id, seen.message_id, buffer.data() + 2, buffer.size() - 2);
        return 0;
    }

    // Sends the query to the backend under an id of ours; the reply finds its stream by it.
    void forward(const Conn& c, int64_t stream_id, uint16_t message_id, const uint8_t* query, size_t len) {
        // An id still waiting is skipped; with every id waiting (replies the backend never
        // sent) one of them is given up.
        uint16_t id = next_backend_id++;
        for (int tries = 0; pending.count(id) != 0 && tries < 0xffff; ++tries) {
            id = next_backend_id++;
        }
        // Assignment replaces the old entry when an id is given up; emplace would keep it and send
        // the reply to the wrong stream.
        pending[id] = {c.key, stream_id, message_id};
        std::vector<uint8_t> message(query, query + len);
        message[0] = static_cast<uint8_t>(id >> 8);
        message[1] = static_cast<uint8_t>(id);
        // A query that was not sent gets no reply, so its id is freed at once.
        if (send(server->backend_fd_, message.data(), message.size(), 0) < 0) {
            pending.erase(id);
        }
    }

    // Takes up to kReadBatch replies, gives each its client's id back, frames it and queues it on
    // its stream. Sending is left to write(), which run() calls afterwards.
    void read_backend() {
        std::array<uint8_t, 65535> reply{};
        for (int i = 0; i < kReadBatch; ++i) {
            ssize_t n = recv(server->backend_fd_, reply.data(), reply.size(), 0);
            if (n < 0) {
                return;
            }
            if (n < 2) {
                continue;
            }
            auto size = static_cast<size_t>(n);
            auto found = pending.find(static_cast<uint16_t>((reply[0] << 8) | reply[1]));
            // The entry goes with the first reply, so a duplicate, or a reply to an id no longer
            // waiting, ends here.
            if (found == pending.end()) {
                continue;
            }
            Pending p = std::move(found->second);
            pending.erase(found);
            auto conn = conns.find(p.conn_key);
            // The `in` entry lives as long as the stream. Without this check a reply to a closed
            // stream would leave an `out` entry that no stream_close is left to remove.
            if (conn == conns.end() || conn->second->in.count(p.stream_id) == 0) {
                continue;
            }
            Conn& c = *conn->second;
            reply[0] = static_cast<uint8_t>(p.message_id >> 8);
            reply[1] = static_cast<uint8_t>(p.message_id);
            std::vector<uint8_t> framed;
            framed.reserve(2 + size);
            // Length prefix, high byte first: 300 bytes give 01 2C. The receive buffer holds 65535
            // bytes, so the size fits in two.
            framed.push_back(static_cast<uint8_t>(size >> 8));
            framed.push_back(static_cast<uint8_t>(size));
            framed.insert(framed.end(), reply.data(), reply.data() + size);
            // These bytes follow the message but are not counted in the prefix, so the client
            // finds more on the stream than was announced.
            framed.insert(framed.end(), server->options_.trailing_bytes, 0xab);
            {
                std::scoped_lock lock(server->mutex_);
                // Counted when queued, not when sent, with prefix and trailing bytes: a 100-byte
                // reply with 3 trailing bytes adds 105.
                server->reply_bytes_ += framed.size();
            }
            c.out[p.stream_id] = {std::move(framed), 0};
            c.ready.push_back(p.stream_id);
        }
    }

    // The result is ignored: a datagram that fails to go out is like one lost on the way, and QUIC
    // sends lost stream data again.
    void send_to_peer(const Conn& c, const uint8_t* data, size_t len) const {
        sendto(c.fd, data, len, 0, reinterpret_cast<const sockaddr*>(&c.peer), c.peer_len);  // NOLINT
    }

    // Sends all that ngtcp2 will let out now: replies, but also handshake data and
    // acknowledgements, for which it is called with stream -1. Blocked streams are tried again on
    // each call, as credit may have arrived since.
    void write(Conn& c) {
        c.ready.insert(c.ready.end(), c.blocked.begin(), c.blocked.end());
        c.blocked.clear();
        for (;;) {
            int64_t stream_id = -1;
            ngtcp2_vec vec{};
            size_t count = 0;
            // Lets several replies share a packet: while there is room ngtcp2 returns WRITE_MORE
            // and the loop offers the next stream. Once `ready` is empty, the call with stream -1
            // completes the packet.
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            while (!c.ready.empty()) {
                auto it = c.out.find(c.ready.front());
                if (it != c.out.end() && it->second.second < it->second.first.size()) {
                    stream_id = it->first;
                    vec.base = it->second.first.data() + it->second.second;
                    vec.len = it->second.first.size() - it->second.second;
                    count = 1;
                    // The rest of the reply is offered whole, and ngtcp2 puts the FIN only on the
                    // frame that carries its last byte.
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                    break;
                }
                c.ready.pop_front();
            }
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize taken = -1;
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, packet.data(), packet.size(), &taken,
                                                       flags, stream_id, count > 0 ? &vec : nullptr, count, now_ns());
            // Comes before the checks of `n`, because bytes are also taken when it is WRITE_MORE.
            // If 1200 of 1500 are taken, the next call offers 300 from offset 1200. The bytes stay
            // in `out` even then, as ngtcp2 refers to them until they are acknowledged.
            if (taken > 0) {
                c.out[stream_id].second += static_cast<size_t>(taken);
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                continue;
            }
            // This stream is out of flow credit. Setting it aside lets the others go on; left at
            // the front, it would be offered again without end.
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                c.blocked.push_back(stream_id);
                c.ready.pop_front();
                continue;
            }
            // The stream takes no more data, so the rest of its reply is dropped; the connection
            // goes on.
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                c.out.erase(stream_id);
                c.ready.pop_front();
                continue;
            }
            // Zero means nothing to send or no room in the congestion window; what is left in
            // `ready` waits for the next pass. A negative value here ends the connection.
            if (n <= 0) {
                if (n < 0) {
                    c.dead = true;
                }
                return;
            }
            send_to_peer(c, packet.data(), static_cast<size_t>(n));
        }
    }

    // Ends the connection with an application close: no error, the server is done.
    void close_conn(Conn& c) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
        ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, packet.data(), packet.size(), &error, now_ns());
        if (n > 0) {
            send_to_peer(c, packet.data(), static_cast<size_t>(n));
        }
        c.dead = true;
    }

    // Answers an Initial with a Version Negotiation packet while the knob asks for one.
    bool negotiate_version(int fd, const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len) {
        const DoqServerOptions& options = server->options_;
        // The count starts at 0 for a new address. With version_negotiations at 1, a host's first
        // Initial is answered here and its next one goes on to accept().
        size_t& sent = negotiations[peer_ip(from)];
        if (sent >= options.version_negotiations) {
            return false;
        }
        ngtcp2_version_cid vc{};
        if (ngtcp2_pkt_decode_version_cid(&vc, data, len, 0) != 0) {
            return false;
        }
        std::vector<uint32_t> versions(std::begin(kOtherVersions), std::end(kOtherVersions));
        // A client that started with version 1 must ignore a Version Negotiation that lists it, so
        // this makes a packet that should have no effect.
        if (options.negotiation_lists_v1) {
            versions.push_back(NGTCP2_PROTO_VER_V1);
        }
        uint8_t random = 0;
        RAND_bytes(&random, 1);
        // The client's ids go back swapped, its source as the destination, which is how it knows
        // the packet answers its own.
        ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), random, vc.scid, vc.scidlen,
                                                              vc.dcid, vc.dcidlen, versions.data(), versions.size());
        if (n <= 0) {
            return false;
        }
        sendto(fd, packet.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from),  // NOLINT
               from_len);
        ++sent;
        std::scoped_lock lock(server->mutex_);
        ++server->version_negotiations_sent_;
        return true;
    }

    // Sets up a connection for an unknown peer's first datagram but does not process that
    // datagram; on_datagram() does so next. On failure nothing is added to `conns`, which is how
    // the caller notices.
    void accept(int fd, const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len) {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) {
            return;
        }
        auto c = std::make_unique<Conn>();
        c->impl = this;
        c->key = peer_key(from, from_len);
        c->fd = fd;
        c->peer = from;
        c->peer_len = from_len;
        c->local_len = sizeof(c->local);
        getsockname(fd, reinterpret_cast<sockaddr*>(&c->local), &c->local_len);  // NOLINT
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
        // "Remote" means the streams the client opens, the ones that carry queries.
        params.initial_max_stream_data_bidi_remote = 256 * 1024;
        params.initial_max_stream_data_bidi_local = 256 * 1024;
        params.initial_max_data = 1024 * 1024;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        // Sent back to the client, which checks it against the id it first chose and fails the
        // handshake if they differ.
        params.original_dcid = hd.dcid;
        ngtcp2_cid scid;
        scid.datalen = 12;
        RAND_bytes(scid.data, scid.datalen);
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->local_len},  // NOLINT
                         {reinterpret_cast<sockaddr*>(&c->peer), c->peer_len},    // NOLINT
                         nullptr};
        // The last argument comes back as `user` in the callbacks, which cast it to Conn.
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
        // std::move is only a cast, so the key is still readable here; `c` is emptied by the
        // assignment itself.
        conns[c->key] = std::move(c);
    }

    void on_datagram(int fd, const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len) {
        // Recorded before anything else is decided, so repeats and Initials answered with a
        // Version Negotiation are kept as well.
        if (is_v1_initial(data, len)) {
            std::scoped_lock lock(server->mutex_);
            server->initials_[peer_ip(from)].emplace_back(data, data + len);
        }
        std::string key = peer_key(from, from_len);
        auto it = conns.find(key);
        if (it == conns.end()) {
            if (is_v1_initial(data, len) && negotiate_version(fd, data, len, from, from_len)) {
                return;
            }
            accept(fd, data, len, from, from_len);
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
        // Runs the callbacks above, so queries are recorded and forwarded within this call. On an
        // error the connection is removed without a close packet.
        if (ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, now_ns()) != 0) {
            conns.erase(it);
            return;
        }
        if (c.close_now) {
            close_conn(c);
        }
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
    // add1 takes a reference of its own, so the caller keeps its chain. A null chain skips the
    // loop.
    for (size_t i = 0; options_.chain != nullptr && i < sk_X509_num(options_.chain); ++i) {
        SSL_CTX_add1_chain_cert(ctx_, sk_X509_value(options_.chain, i));
    }
    if (options_.listen == DoqServerOptions::BOTH) {
        // The IPv4 port may be taken on ::1: try again with another.
        for (int attempt = 0; attempt < 50 && fds_.empty(); ++attempt) {
            // The kernel picks the IPv4 port and the IPv6 socket must then get the same number, so
            // that one port() serves both.
            int v4 = bind_loopback(AF_INET, 0, &port_);
            uint16_t same = 0;
            int v6 = bind_loopback(AF_INET6, port_, &same);
            if (v6 < 0) {
                close(v4);
                continue;
            }
            fds_ = {v4, v6};
        }
    } else {
        fds_.push_back(bind_loopback(options_.listen == DoqServerOptions::IPV6 ? AF_INET6 : AF_INET, 0, &port_));
    }
    backend_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int buffer = 4 << 20;
    setsockopt(backend_fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options_.backend_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting the UDP socket lets send() and recv() work without an address and keeps out
    // datagrams from other senders.
    connect(backend_fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to));  // NOLINT
    if (pipe(wake_) != 0) {
        wake_[0] = wake_[1] = -1;
    }
    // Started last, because run() reads the sockets and the pipe set up above.
    thread_ = std::thread([this] { run(); });
}

DoqServer::~DoqServer() {
    if (wake_[1] >= 0) {
        char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
    }
    // The thread must end before the descriptors it polls are closed. Its connections are
    // destroyed when run() returns, before the TLS context is released; clients are sent no close.
    thread_.join();
    for (int fd : fds_) {
        close(fd);
    }
    close(backend_fd_);
    close(wake_[0]);
    close(wake_[1]);
    SSL_CTX_free(ctx_);
}

void DoqServer::run() {
    Impl impl{this, {}, {}, 0, {}, {}};
    std::vector<uint8_t> buffer(65536);
    std::vector<pollfd> fds;
    for (int fd : fds_) {
        fds.push_back({fd, POLLIN, 0});
    }
    fds.push_back({backend_fd_, POLLIN, 0});
    // Must stay last: the loop looks for the wake-up in fds.back().
    fds.push_back({wake_[0], POLLIN, 0});
    for (;;) {
        uint64_t next = UINT64_MAX;
        for (auto& [key, c] : impl.conns) {
            next = std::min<uint64_t>(next, ngtcp2_conn_get_expiry(c->conn));
        }
        uint64_t now = now_ns();
        // Rounded up so that poll does not wake just before the timer: 2.5 ms ahead gives 2 + 1 =
        // 3. A time already past gives 0, and no connection gives 1000.
        int wait = next == UINT64_MAX ? 1000 : next <= now ? 0 : static_cast<int>((next - now) / 1'000'000 + 1);
        poll(fds.data(), fds.size(), std::min(wait, 1000));
        if ((fds.back().revents & POLLIN) != 0) {
            return;
        }
        for (size_t i = 0; i < fds_.size(); ++i) {
            // Sockets are read without looking at revents; they are non-blocking, so an idle one
            // ends its loop at once.
            for (int n = 0; n < kReadBatch; ++n) {
                sockaddr_storage from{};
                socklen_t from_len = sizeof(from);
                ssize_t got = recvfrom(fds_[i], buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                       &from_len);  // NOLINT
                if (got <= 0) {
                    break;
                }
                impl.on_datagram(fds_[i], buffer.data(), static_cast<size_t>(got), from, from_len);
            }
        }
        // Between reading and writing, so that replies already here leave in this pass.
        impl.read_backend();
        now = now_ns();
        for (auto it = impl.conns.begin(); it != impl.conns.end();) {
            Impl::Conn& c = *it->second;
            // Covers loss detection as well as the idle timeout; an error from the handler, as
            // when the connection has idled out, removes it.
            if (!c.dead && ngtcp2_conn_get_expiry(c.conn) <= now) {
                if (ngtcp2_conn_handle_expiry(c.conn, now) != 0) {
                    it = impl.conns.erase(it);
                    continue;
                }
            }
            // Each live connection gets its turn, even with no reply queued, since reading or a
            // timer may have left packets to send.
            if (!c.dead) {
                impl.write(c);
            }
            if (c.dead) {
                it = impl.conns.erase(it);
                continue;
            }
            ++it;
        }
    }
}

// This and the getters below return copies made under the lock, because the server thread may go
// on adding while the caller reads.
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

// Keyed by address without port, each list in order of arrival.
std::map<std::string, std::vector<std::vector<uint8_t>>> DoqServer::initials() const {
    std::scoped_lock lock(mutex_);
    return initials_;
}

size_t DoqServer::version_negotiations_sent() const {
    std::scoped_lock lock(mutex_);
    return version_negotiations_sent_;
}

uint64_t DoqServer::reply_bytes() const {
    std::scoped_lock lock(mutex_);
    return reply_bytes_;
}

}  // namespace hc::dns::test
