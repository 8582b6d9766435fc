/*
 * Runs a QUIC and HTTP/3 test server on one UDP socket, with no loop of its own: pump() polls,
 * then process() reads datagrams, routes them by connection id, fires due timers and flushes the
 * connections it touched. Sessions report back through callbacks that hold a raw ServerConnection
 * pointer, so connections live on the heap and keep their address. During a flush, datagrams
 * gather into runs, which leave directly or through RunSender's thread. Closing only marks a
 * connection; it is freed later by release_drained(), if that option is on.
 */
#include "quic_dispatcher.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/rand.h>

namespace hc::test {

namespace {

// A short header does not state how long its connection id is, so the decoder in process() has to
// be told.
constexpr size_t SERVER_CID_LENGTH = 12;
constexpr uint64_t RETRY_TOKEN_TIMEOUT_NS = 10'000'000'000ULL;
constexpr size_t ACKNOWLEDGE_EVERY = 16;  // datagrams read between two flushes

// Connection ids are raw bytes and may contain zeros, so the key is built from an explicit length
// rather than up to a terminator.
std::string cid_key(const uint8_t* data, size_t length) {
    return {reinterpret_cast<const char*>(data), length};  // NOLINT
}

// Compares IPv4 address and port only. Any other family, or a mixed pair, counts as different, so
// the fallback in find() never matches such peers.
bool same_peer(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family || a.ss_family != AF_INET) {
        return false;
    }
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);  // NOLINT
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);  // NOLINT
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

// Walks the client's ALPN list, where a length byte precedes each name. For the bytes 5 "h3-29" 2
// "h3", i goes from 0 to 6 and matches there. The result points into the client's own list, so
// nothing is allocated. Without an exact "h3" the handshake ends with a fatal alert.
int select_h3(SSL* /*ssl*/, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len, void* /*arg*/) {
    for (unsigned i = 0; i < in_len;) {
        unsigned n = in[i];
        if (i + 1 + n <= in_len && n == 2 && in[i + 1] == 'h' && in[i + 2] == '3') {
            *out = in + i + 1;
            *out_len = 2;
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + n;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

// The socket takes its port from options_, not from the parameter, which has been moved from by
// then. A localhost certificate is made in every case, as the fallback for callers that bring
// none.
QuicDispatcher::QuicDispatcher(Options options)
    : options_(std::move(options)), socket_(options_.port), cert_(make_cert("localhost", nullptr, "DNS:localhost")) {
    ctx_.reset(SSL_CTX_new(TLS_method()));
    // QUIC requires TLS 1.3, so both ends of the version range are pinned to it.
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_3_VERSION);
    if (ngtcp2_crypto_boringssl_configure_server_context(ctx_.get()) != 0) {
        ADD_FAILURE() << "configure_server_context";
    }
    // The caller's certificate counts only together with its key; with one of them missing, the
    // generated pair is used, and the chain is then ignored too.
    bool own = options_.cert != nullptr && options_.key != nullptr;
    SSL_CTX_use_certificate(ctx_.get(), own ? options_.cert : cert_.cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), own ? options_.key : cert_.key.get());
    if (own && options_.chain != nullptr) {
        // The add1 form takes its own reference, so the caller still owns the chain certificate
        // and must free it.
        SSL_CTX_add1_chain_cert(ctx_.get(), options_.chain);
    }
    SSL_CTX_set_alpn_select_cb(ctx_.get(), select_h3, nullptr);
    // The secret is drawn afresh for each dispatcher, so a Retry token is only good with the
    // instance that issued it.
    RAND_bytes(retry_secret_.data(), retry_secret_.size());
    if (!options_.handler.on_request) {
        options_.handler.on_request = answer;
    }
    if (options_.send_thread) {
        sender_ = std::make_unique<RunSender>(socket_.fd());
    }
}

QuicDispatcher::~QuicDispatcher() {
    // by_cid_ holds raw pointers into connections_, so it is emptied first. The sender goes last,
    // and its thread is joined while socket_ still holds the descriptor it writes to.
    by_cid_.clear();
    connections_.clear();
    sender_.reset();
}

// Returns the earliest time at which process() has work without any input, or 0 for none. With
// release_closed off, release_ns stays 0 and a closed connection asks for no wake-up.
uint64_t QuicDispatcher::deadline_ns() const {
    uint64_t next = 0;
    for (const auto& c : connections_) {
        // A closed connection's last deadline is never handled: only its release counts.
        uint64_t due = c->closed ? c->release_ns : c->deadline_ns;
        if (c->session != nullptr && due != 0 && (next == 0 || due < next)) {
            next = due;
        }
    }
    return next;
}

// Default handler: a path of digits names the body size, so "/100" gives 200 with 100 bytes, while
// "/" or "/a1" gives 404 with no body. An empty body ends the stream with the headers, as the loop
// below would then never run to end it.
void QuicDispatcher::answer(ServerConnection& conn, uint64_t stream_id, const http::Request& request) {
    size_t size = 0;
    std::string_view path = request.path();
    bool numeric =
        path.size() > 1 && std::all_of(path.begin() + 1, path.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) {
        size = std::stoul(std::string{path.substr(1)});
    }
    http::Response response(http::HTTP_3_0, numeric ? 200 : 404);
    response.headers().put("content-length", std::to_string(size));
    if (auto e = conn.session->submit_response(stream_id, response, size == 0)) {
        ADD_FAILURE() << e->str();
        return;
    }
    // The body is "a" to "z" repeated, handed over in blocks of whole alphabets.
    static const std::string block = [] {
        // The length, 65546, is a multiple of 26, so a following block carries on at "a" without a
        // break in the pattern. A body of 100000 bytes goes as 65546 and then 34454, the latter
        // marked as the end.
        std::string b(26 * 2521, 0);
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<char>('a' + i % 26);
        }
        return b;
    }();
    for (size_t left = size; left > 0;) {
        size_t n = std::min(left, block.size());
        left -= n;
        if (auto e =
                conn.session->submit_body(stream_id, {reinterpret_cast<const uint8_t*>(block.data()), n},  // NOLINT
                                          left == 0)) {
            ADD_FAILURE() << e->str();
            return;
        }
    }
}

// Builds the session's callbacks. They are captureless lambdas that get the connection back
// through arg, so conn must stay at the same address for as long as the session lives.
http::Http3ServerCallbacks QuicDispatcher::callbacks(ServerConnection* conn) {
    http::Http3ServerCallbacks cbs;
    cbs.arg = conn;
    cbs.on_request = [](void* arg, uint64_t id, const http::Request& r) {
        auto* c = static_cast<ServerConnection*>(arg);
        c->requests.emplace(id, r);
        // A request with a body is held back until on_stream_finished, so that its handler finds
        // the whole body in bodies. With an on_body handler it is announced at once, as that
        // handler must know the request before its data arrives.
        if (!r.headers().has_body() || c->owner->options_.handler.on_body) {
            c->owner->options_.handler.on_request(*c, id, r);
        }
    };
    cbs.on_trailers = [](void* arg, uint64_t id, http::Headers h) {
        auto* c = static_cast<ServerConnection*>(arg);
        c->order.push_back(fmt::format("trailers:{}", id));
        c->trailers[id] = std::move(h);
    };
    cbs.on_body = [](void* arg, uint64_t id, const uint8_t* data, size_t length) {
        auto* c = static_cast<ServerConnection*>(arg);
        if (c->owner->options_.handler.on_body) {
            c->owner->options_.handler.on_body(*c, id, data, length);
            return;
        }
        // Consecutive pieces of one stream's body make a single entry, so order does not depend on
        // how the data was split into packets. Pieces that alternate between streams do show up as
        // separate entries.
        if (c->order.empty() || c->order.back() != fmt::format("body:{}", id)) {
            c->order.push_back(fmt::format("body:{}", id));
        }
        c->bodies[id].append(reinterpret_cast<const char*>(data), length);  // NOLINT
        (void)c->session->consume_stream(id, length);
    };
    cbs.on_stream_finished = [](void* arg, uint64_t id) {
        auto* c = static_cast<ServerConnection*>(arg);
        c->order.push_back(fmt::format("finished:{}", id));
        auto it = c->requests.find(id);
        // The counterpart of the test in on_request: the two conditions exclude each other, so a
        // request is handed to the handler at one of the two places and not both.
        if (it != c->requests.end() && it->second.headers().has_body() && !c->owner->options_.handler.on_body) {
            c->owner->options_.handler.on_request(*c, id, it->second);
        }
        if (c->owner->options_.handler.on_stream_finished) {
            c->owner->options_.handler.on_stream_finished(*c, id);
        }
    };
    cbs.on_stream_closed = [](void* arg, uint32_t id, uint32_t code) {
        auto* c = static_cast<ServerConnection*>(arg);
        c->order.push_back(fmt::format("closed:{}:{}", id, code));
        if (c->owner->options_.handler.on_stream_closed) {
            c->owner->options_.handler.on_stream_closed(*c, id, code);
        }
    };
    cbs.on_data_acked = [](void* arg, uint64_t id, size_t /*length*/) {
        auto* c = static_cast<ServerConnection*>(arg);
        if (c->owner->options_.handler.on_data_acked) {
            c->owner->options_.handler.on_data_acked(*c, id);
        }
    };
    cbs.on_close = [](void* arg, int code) {
        auto* c = static_cast<ServerConnection*>(arg);
        c->closed = true;
        c->close_code = code;
    };
    cbs.on_output = [](void* arg, const http::QuicNetworkPath& path, const uint8_t* data, size_t length) {
        auto* c = static_cast<ServerConnection*>(arg);
        if (c->released) {
            return;
        }
        // Outside flush() nobody would send a gathered run on, so the datagram leaves by itself.
        if (!c->gathering) {
            c->owner->socket_.send_to(path.remote, path.remote_len, data, length);
            return;
        }
        // A run has a single destination. When it can't take this length, or the path has changed,
        // the run so far is sent first and a new one starts with the current address.
        if (!c->output->admits(length) || path.remote_len != c->output_to_len ||
            std::memcmp(path.remote, &c->output_to, path.remote_len) != 0) {
            c->owner->send_output(*c);
            std::memcpy(&c->output_to, path.remote, std::min<size_t>(path.remote_len, sizeof(c->output_to)));
            c->output_to_len = path.remote_len;
        }
        c->output->add(data, length);
    };
    cbs.on_expiry_update = [](void* arg, uint64_t ns) {
        // The session gives a delay from now; it is stored as an absolute time, which is what
        // deadline_ns() and process() compare with the clock.
        static_cast<ServerConnection*>(arg)->deadline_ns = http::quic_timestamp() + ns;
    };
    return cbs;
}

// Looks the id up first and falls back to the peer's address for short headers only. Returns null
// when the datagram belongs to no known connection, which process() takes as a cue to call
// accept().
ServerConnection* QuicDispatcher::find(const uint8_t* dcid, size_t dcid_len, bool long_header,
                                       const sockaddr_storage& from) {
    auto it = by_cid_.find(cid_key(dcid, dcid_len));
    if (it != by_cid_.end()) {
        return it->second;
    }
    if (long_header) {
        return nullptr;  // a new connection, perhaps from a reused address
    }
    // A short-header packet on a connection id the session issued later: known by
    // the peer's address.
    for (auto& c : connections_) {
        if (c->session != nullptr && !c->closed && same_peer(c->peer, from)) {
            return c.get();
        }
    }
    return nullptr;
}

// Decides whether a datagram opens a connection. With the retry option on, a client without a
// token gets a Retry and no state is kept for it; a connection is made only once it returns with a
// valid token.
void QuicDispatcher::accept(const std::vector<uint8_t>& datagram, const sockaddr_storage& from, socklen_t from_len) {
    ngtcp2_pkt_hd hd{};
    int rv = ngtcp2_accept(&hd, datagram.data(), datagram.size());
    bool send_retry = rv == NGTCP2_ERR_RETRY;
    if (rv != 0 && !send_retry) {
        ++accept_failures_;
        return;
    }
    const auto* addr = reinterpret_cast<const sockaddr*>(&from);  // NOLINT
    ngtcp2_cid odcid{};
    bool validated = false;
    if (options_.retry && !send_retry) {
        if (hd.token.len == 0) {
            // The address is not yet proven, so the client must first echo a token sent to it.
            send_retry = true;
        } else if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret_.data(),
                                                    retry_secret_.size(), hd.version, addr, from_len, &hd.dcid,
                                                    RETRY_TOKEN_TIMEOUT_NS, http::quic_timestamp()) == 0) {
            // Verification also recovered the connection id of the client's very first packet. The
            // session needs it, because a QUIC server must confirm that id to the client after a
            // Retry.
            validated = true;
        } else {
            ++tokens_refused_;
            return;
        }
    }
    if (send_retry) {
        auto retry =
            http::Http3Server::prepare_retry(retry_secret_.data(), retry_secret_.size(), hd, addr, from_len, 1500);
        if (retry.has_value()) {
            socket_.send_to(addr, from_len, retry.value().data(), retry.value().size());
            ++retries_sent_;
        }
        return;
    }
    auto conn = std::make_unique<ServerConnection>();
    conn->owner = this;
    conn->peer = from;
    conn->peer_len = from_len;
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_accept_state(ssl);
    http::QuicNetworkPath path{socket_.local(), socket_.local_len(), addr, from_len};
    auto r = http::Http3Server::accept(options_.settings, callbacks(conn.get()), path, http::SslHandle{ssl}, datagram,
                                       validated ? &odcid : nullptr);
    if (r.has_error()) {
        ++accept_failures_;
        return;
    }
    conn->session = std::move(r.value());
    const ngtcp2_cid& own = conn->session->source_cid();
    // Both ids lead here: the client keeps using the one it chose itself until it has learned the
    // server's, so its early packets would otherwise look like new connections.
    by_cid_[cid_key(own.data, own.datalen)] = conn.get();
    by_cid_[cid_key(hd.dcid.data, hd.dcid.datalen)] = conn.get();
    // The raw pointer is taken before the move; conn is empty afterwards, while the object stays
    // where it is.
    ServerConnection* c = conn.get();
    connections_.push_back(std::move(conn));
    input(*c, datagram, from, from_len);
}

// Feeds one datagram to the session. Errors only mark the connection closed; the flush that
// follows in process() then starts its release time.
void QuicDispatcher::input(ServerConnection& conn, const std::vector<uint8_t>& datagram, const sockaddr_storage& from,
                           socklen_t from_len) {
    http::QuicNetworkPath path{socket_.local(), socket_.local_len(),
                               reinterpret_cast<const sockaddr*>(&from),  // NOLINT
                               from_len};
    auto r = conn.session->input(path, datagram);
    if (r.has_error()) {
        conn.closed = true;
        return;
    }
    if (r.value() == http::INPUT_SEND_RETRY) {
        ngtcp2_pkt_hd hd{};
        // A nonzero return can still leave a parsed header behind, so a version that was filled in
        // is enough to go on.
        if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) == 0 || hd.version != 0) {
            auto retry =
                conn.session->prepare_retry(hd, reinterpret_cast<const sockaddr*>(&from), from_len, 1500);  // NOLINT
            if (retry.has_value()) {
                socket_.send_to(reinterpret_cast<const sockaddr*>(&from), from_len, retry.value().data(),  // NOLINT
                                retry.value().size());
                ++retries_sent_;
            }
        }
        // The client starts again with a token and a fresh connection, so this one is finished
        // whether or not the Retry could be built.
        conn.closed = true;
    }
}

// Stops the timer and, with release_closed on, sets the release time once, so later calls don't
// push it back. It lies three probe timeouts ahead, so that late packets still find their
// connection: 20 ms gives 60 ms, and a timeout of 0 is raised to 1 ms and gives 3 ms.
void QuicDispatcher::note_closed(ServerConnection& conn) {
    conn.deadline_ns = 0;
    if (options_.release_closed && conn.release_ns == 0) {
        uint64_t pto = conn.session != nullptr ? conn.session->probe_timeout() : 0;
        conn.release_ns = http::quic_timestamp() + 3 * std::max<uint64_t>(pto, 1'000'000);
    }
}

void QuicDispatcher::release_drained() {
    uint64_t now = http::quic_timestamp();
    std::vector<std::unique_ptr<ServerConnection>> drained;
    for (auto it = connections_.begin(); it != connections_.end();) {
        ServerConnection& c = **it;
        if (c.closed && c.release_ns == 0) {
            note_closed(c);  // closed by its owner since
        }
        // now was read before note_closed() could set a release time, so a connection noted in
        // this pass waits for a later one.
        if (!c.closed || now < c.release_ns) {
            ++it;
            continue;
        }
        // A connection may be listed under several ids, so the whole map is searched by pointer;
        // one left behind would dangle.
        std::erase_if(by_cid_, [&](const auto& entry) { return entry.second == &c; });
        drained.push_back(std::move(*it));
        it = connections_.erase(it);
    }
    // Out of the lists first, so that the handler's callbacks see only the others. Its open
    // streams are reported closed; a close it never sent stays unsent, as a connection its
    // owner silenced must stay silent.
    for (auto& c : drained) {
        c->released = true;
        c->session.reset();
        if (options_.handler.on_released) {
            options_.handler.on_released(*c);
        }
    }
}

// Lets the session write all it can, sends the gathered runs and makes sure an open connection
// ends up with a nonzero deadline. Without one, process() would not wake it again until a datagram
// came in.
void QuicDispatcher::flush(ServerConnection& conn) {
    if (conn.session == nullptr || conn.closed) {
        note_closed(conn);
        return;
    }
    uint64_t before = conn.deadline_ns;
    // Cleared so that a nonzero value afterwards can only come from on_expiry_update during this
    // flush.
    conn.deadline_ns = 0;
    conn.gathering = true;
    bool failed = conn.session->flush() != nullptr;
    conn.gathering = false;
    // The last run is still being gathered at this point, as on_output sends one only when the
    // next datagram doesn't fit. It goes out even if the flush failed.
    send_output(conn);
    if (sender_ != nullptr) {
        sender_->hand_over();
    }
    if (failed) {
        conn.closed = true;
        note_closed(conn);
        return;
    }
    // A deadline that had already passed is not reported: look again after a probe timeout.
    if (conn.deadline_ns == 0) {
        // The earlier deadline is kept if it still lies ahead. Otherwise the next look is one
        // probe timeout away, and at least 1 ms, so that a zero timeout can't make the loop spin.
        conn.deadline_ns = before != 0 && before > http::quic_timestamp()
                               ? before
                               : http::quic_timestamp() + std::max<uint64_t>(conn.session->probe_timeout(), 1'000'000);
    }
}

void QuicDispatcher::send_output(ServerConnection& conn) {
    if (conn.output->empty()) {
        return;
    }
    const auto* to = reinterpret_cast<const sockaddr*>(&conn.output_to);  // NOLINT
    if (sender_ != nullptr) {
        // The full run changes hands and an empty one takes its place, so the connection has a
        // buffer at once and no bytes are copied.
        sender_->post(to, conn.output_to_len, std::exchange(conn.output, sender_->spare()));  // sent at the flush's end
        return;
    }
    socket_.send_run_to(to, conn.output_to_len, *conn.output);
    conn.output->clear();
}

namespace {
constexpr size_t MAX_WAITING_RUNS = 64;  // about the socket's send buffer
}  // namespace

RunSender::RunSender(int fd) : fd_(fd), thread_([this] { run(); }) {}

// Runs already handed over are still sent, since run() leaves only when the queue is empty. Runs
// merely posted are not.
RunSender::~RunSender() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

// Reuses a run that has come back, or makes one when there is none. Runs are cleared before they
// return to taken_, so the caller gets an empty one. taken_ and posted_ are used without the lock
// and so belong to the posting thread alone.
std::unique_ptr<DatagramRun> RunSender::spare() {
    if (taken_.empty()) {
        return std::make_unique<DatagramRun>();
    }
    std::unique_ptr<DatagramRun> run = std::move(taken_.back());
    taken_.pop_back();
    return run;
}

// Only collects the run on the caller's side; the thread sees nothing until hand_over(). The
// address is copied, because the connection may change its own before the run is sent.
void RunSender::post(const sockaddr* to, socklen_t to_len, std::unique_ptr<DatagramRun> run) {
    Item item;
    std::memcpy(&item.to, to, std::min<size_t>(to_len, sizeof(item.to)));
    item.to_len = to_len;
    item.run = std::move(run);
    posted_.push_back(std::move(item));
}

// Moves posted runs to the thread and collects used ones, under a single lock per flush. A run
// circulates from posted_ to queue_, the thread's batch, spares_, taken_ and back to a connection.
void RunSender::hand_over() {
    if (posted_.empty()) {
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // A lone datagram (an acknowledgement, mostly) leaves at once while the thread waits
        // with nothing before it: waking the thread would cost more than the send.
        if (posted_.size() == 1 && queue_.empty() && waiting_ &&
            posted_.front().run->size() <= posted_.front().run->segment_size()) {
            Item& item = posted_.front();
            (void)send_datagram_run(fd_, reinterpret_cast<const sockaddr*>(&item.to), item.to_len,  // NOLINT
                                    item.run->data(), item.run->size(), item.run->segment_size());
            item.run->clear();
            taken_.push_back(std::move(item.run));
            posted_.pop_front();
            return;
        }
        while (!posted_.empty()) {
            // A full queue drops the run instead of blocking the caller; QUIC treats it as packet
            // loss and recovers. With 62 waiting and 5 posted, 2 are queued and 3 dropped, their
            // buffers being kept for reuse.
            if (queue_.size() >= MAX_WAITING_RUNS) {
                posted_.front().run->clear();
                taken_.push_back(std::move(posted_.front().run));
            } else {
                queue_.push_back(std::move(posted_.front()));
            }
            posted_.pop_front();
        }
        std::move(spares_.begin(), spares_.end(), std::back_inserter(taken_));
        spares_.clear();
        // Taking the flag down here means that further calls, made before the thread has run,
        // don't notify it again.
        wake = std::exchange(waiting_, false);
    }
    if (wake) {
        wake_.notify_one();
    }
}

// The thread's loop: takes the whole queue in one swap and sends it without the lock, so
// hand_over() is not held up by system calls. The emptied runs go back at the start of the next
// round, under the lock taken there anyway.
void RunSender::run() {
    std::deque<Item> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            for (auto& item : batch) {
                spares_.push_back(std::move(item.run));
            }
            batch.clear();
            // The condition is tested again after each wake-up, since a condition variable may
            // wake without a notification; waiting_ is then set anew.
            while (queue_.empty() && !stop_) {
                waiting_ = true;
                wake_.wait(lock);
            }
            if (queue_.empty()) {
                return;
            }
            batch.swap(queue_);
        }
        for (auto& item : batch) {
            (void)send_datagram_run(fd_, reinterpret_cast<const sockaddr*>(&item.to), item.to_len,  // NOLINT
                                    item.run->data(), item.run->size(), item.run->segment_size());
            item.run->clear();
        }
    }
}

// One round of work: reads until the socket is empty, handles timers that are due, flushes, then
// frees. Flushing comes after reading, so one flush can answer several datagrams of a connection.
void QuicDispatcher::process() {
    std::vector<uint8_t> data;
    sockaddr_storage from{};
    socklen_t from_len = 0;
    std::vector<ServerConnection*> touched;
    while (socket_.receive(data, from, from_len)) {
        ngtcp2_version_cid vc{};
        if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), SERVER_CID_LENGTH) != 0) {
            continue;
        }
        // The top bit of the first byte marks a long header, the form used during the handshake.
        ServerConnection* conn = find(vc.dcid, vc.dcidlen, (data[0] & 0x80) != 0, from);
        if (conn == nullptr) {
            accept(data, from, from_len);
            if (!connections_.empty() && connections_.back()->session != nullptr) {
                touched.push_back(connections_.back().get());
            }
            continue;
        }
        if (conn->session == nullptr || conn->closed) {
            continue;
        }
        input(*conn, data, from, from_len);
        touched.push_back(conn);
        // touched holds one entry per datagram, not per connection, so 16 datagrams from a single
        // client are enough to trigger a flush.
        if (touched.size() >= ACKNOWLEDGE_EVERY) {
            // A fast client is acknowledged while the rest of its burst waits in the
            // socket, so that its window opens as it would behind a kernel's stack.
            flush_touched(touched);
        }
    }
    uint64_t now = http::quic_timestamp();
    for (auto& c : connections_) {
        if (c->session != nullptr && !c->closed && c->deadline_ns != 0 && now >= c->deadline_ns) {
            // Cleared before the call, so that a new deadline set by the session during
            // handle_expiry() survives.
            c->deadline_ns = 0;
            if (c->session->handle_expiry() != nullptr) {
                c->closed = true;
            }
            // Added even after a failure, because the flush is what passes a closed connection on
            // to note_closed().
            touched.push_back(c.get());
        }
    }
    flush_touched(touched);
    // Comes last, because touched holds raw pointers that freeing a connection earlier would leave
    // dangling.
    if (options_.release_closed) {
        release_drained();
    }
}

// Sorting brings equal pointers together so that unique() can drop them, and each connection is
// flushed once however many datagrams it received. The list is emptied for the caller to fill
// again.
void QuicDispatcher::flush_touched(std::vector<ServerConnection*>& touched) {
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (ServerConnection* c : touched) {
        flush(*c);
    }
    touched.clear();
}

// The lambdas keep a reference, so the dispatcher must outlive the returned value.
Pumped pumped(QuicDispatcher& d) {
    return {d.fd(), [&d] { return d.deadline_ns(); }, [&d] { d.process(); }};
}

Pumped pumped(ClientDriver& c) {
    return {c.socket.fd(), [&c] { return c.deadline_ns; }, [&c] { c.process(); }};
}

// Drives all parts on the calling thread until done() holds, and returns false if the timeout
// passes first. The condition is tested before any waiting, and once more when time is up, so a
// result reached in the last round still counts.
bool pump(const std::vector<Pumped>& parts, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> fds;
    for (const auto& p : parts) {
        fds.push_back({p.fd, POLLIN, 0});
    }
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return done();
        }
        int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
        uint64_t t = http::quic_timestamp();
        for (const auto& p : parts) {
            uint64_t d = p.deadline_ns();
            if (d != 0) {
                // Division rounds down, so 1 ms is added to avoid waking just before the deadline
                // and polling in vain: 2.5 ms left gives a wait of 3. An overdue deadline gives 0,
                // which makes poll return at once.
                wait_ms = std::min(wait_ms, d > t ? static_cast<int>((d - t) / 1'000'000) + 1 : 0);
            }
        }
        for (auto& f : fds) {
            f.revents = 0;
        }
        ::poll(fds.data(), fds.size(), wait_ms);
        // Every part is processed whichever descriptor woke the poll, because a part may have a
        // timer due without any input.
        for (const auto& p : parts) {
            p.process();
        }
    }
    return true;
}

}  // namespace hc::test
