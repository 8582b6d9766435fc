/*
 * Carries DNS queries over QUIC, each on its own client-opened stream, with ngtcp2 for transport,
 * an SSL object for the handshake and libuv timers for the deadlines. exchange() registers a
 * request, brings the connection up through reinit() if it is stopped, and suspends until a reply,
 * a failure or its timeout resumes it. Queries go through send_requests(), flush(),
 * write_streams() and send_packet(); datagrams come in through on_socket_read() and feed_data(),
 * whose ngtcp2 callbacks end in process_reply(). disconnect() is the shared teardown. Completing a
 * request can resume code that destroys the upstream, hence the weak references to alive_ tested
 * before members are used again.
 */
#include "keelway/dns/upstream/doq_upstream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/rand.h>

#include "keelway/common/net_utils.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/dns/common/wire_writer.h"
#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"
#include "keelway/dns/net/socket.h"
#include "keelway/dns/net/socket_factory.h"

namespace hc::dns {

namespace {

constexpr uint16_t kDefaultDoqPort = 853;
constexpr int kSendFailed = -14;
constexpr int kWriteFailed = -10;
constexpr size_t kScidLength = 17;
constexpr size_t kDcidLength = 18;
// ngtcp2 counts time in nanoseconds, so this is 166.5 ms: the round-trip estimate used until real
// samples arrive.
constexpr uint64_t kInitialRttNs = 166'500'000;
constexpr uint64_t kMaxIdleTimeoutNs = 180'000'000'000ULL;
// 256 KiB per stream against 1 MiB for the connection below, so four streams with full windows use
// up the connection window.
constexpr uint64_t kStreamWindow = 0x40000;
constexpr uint64_t kConnectionWindow = 0x100000;
constexpr uint64_t kMaxStreamsBidi = 1024;
constexpr uint64_t kActiveConnectionIdLimit = 7;
// ALPN wire format: a length byte, then that many characters.
constexpr uint8_t kDoqAlpn[] = {3, 'd', 'o', 'q'};

// Shared by all upstreams in the process. These ids key requests_ and appear in the logs; they are
// unrelated to the 16-bit DNS message id.
std::atomic<uint64_t> g_next_request_id{1};

// The steady clock cannot jump backwards, which ngtcp2 requires of its timestamps. The values are
// only good for comparing with each other, so everything handed to ngtcp2 and last_activity_ns_
// has to come from here.
uint64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* state_name(DoqUpstream::State state) {
    switch (state) {
        case DoqUpstream::STOP:
            return "STOP";
        case DoqUpstream::HANDSHAKE:
            return "HANDSHAKE";
        case DoqUpstream::RUN:
            return "RUN";
    }
    return "STOP";
}

const char* level_name(ssl_encryption_level_t level) {
    switch (level) {
        case ssl_encryption_initial:
            return "initial";
        case ssl_encryption_early_data:
            return "early data";
        case ssl_encryption_handshake:
            return "handshake";
        case ssl_encryption_application:
            return "application";
    }
    return "unknown";
}

// The customary two-letter names of the alerts `send_alert` records (this TLS library's
// own short names are placeholders).
std::string_view alert_short_name(int alert) {
    switch (alert) {
        case 42:
            return "BC";
        case 43:
            return "UC";
        case 44:
            return "CR";
        case 45:
            return "CE";
        case 46:
            return "CU";
        default:
            return "UK";
    }
}

// Rounds up so that a timer does not fire before the deadline it stands for: 1 ns gives 1 ms,
// 1,000,000 ns gives 1 ms, 1,500,000 ns gives 2 ms, and 0 stays 0.
Millis ceil_millis(uint64_t ns) {
    return Millis{static_cast<int64_t>((ns + 999'999) / 1'000'000)};
}

// A refusal: a plain UDP socket reports one as its own error, one through an outbound
// proxy as the cause of the proxy's error.
bool refused(const Error<SocketError>& error) {
    // Walks the chain of causes. dynamic_cast yields null both at the end of the chain and at a
    // cause that is not a socket error, and either one ends the loop.
    for (const ErrorImpl<SocketError>* e = error.get(); e != nullptr;
         e = dynamic_cast<const ErrorImpl<SocketError>*>(e->cause().get())) {
        if (e->code() == SE_CONNECTION_REFUSED) {
            return true;
        }
    }
    return false;
}

// Valid once init_ssl() has stored the upstream in the SSL's app data; the QUIC method callbacks
// rely on it because they receive nothing but the SSL.
DoqUpstream* from_ssl(SSL* ssl) {
    return static_cast<DoqUpstream*>(SSL_get_app_data(ssl));
}

}  // namespace

// The certificate-related alert recorded for an alert we send (0: none): only a recorded
// one makes a failed handshake a handshake error.
int DoqUpstream::tls_error_for_alert(uint8_t alert) {
    // The ranges below do not overlap, so their order is free. A value that none of them lists
    // falls through to the last return: 10 gives 45, 23 gives 44, 50 gives 0, and 40 matches
    // nothing and gives 46.
    constexpr int kBadCertificate = 42;
    constexpr int kUnsupportedCertificate = 43;
    constexpr int kCertificateRevoked = 44;
    constexpr int kCertificateExpired = 45;
    constexpr int kCertificateUnknown = 46;
    if ((alert >= 4 && alert <= 6) || (alert >= 13 && alert <= 16) || alert == 27 || alert == 28 ||
        (alert >= 62 && alert <= 64)) {
        return kBadCertificate;
    }
    if (alert >= 9 && alert <= 12) {
        return kCertificateExpired;
    }
    if (alert == 23) {
        return kCertificateRevoked;
    }
    if (alert == 26) {
        return kUnsupportedCertificate;
    }
    if ((alert >= 1 && alert <= 3) || alert == 7 || alert == 8 || (alert >= 17 && alert <= 22) || alert == 24 ||
        alert == 25 || alert == 33 || alert == 50 || alert == 65 || alert == 66) {
        return 0;
    }
    return kCertificateUnknown;
}

Error<DnsError> DoqUpstream::handshake_failure(int recorded_tls_error) {
    // Zero means that no alert was recorded. The null result lets recv_crypto_data() leave
    // last_error_ as it was.
    if (recorded_tls_error == 0) {
        return nullptr;
    }
    return make_error(DE_HANDSHAKE_ERROR, std::string{alert_short_name(recorded_tls_error)});
}

// Destroying a request is what completes it: whoever has a result stores it in the waiter first
// and then lets the request go. `done` is set before resuming and the handle is swapped out, so a
// waiter is resumed at most once. An empty handle means the exchange has not suspended yet; it
// will see `done` and carry on. The resume runs the exchange right here, on the destroyer's stack.
DoqUpstream::Request::~Request() {
    if (waiter != nullptr && !waiter->done) {
        waiter->done = true;
        if (std::coroutine_handle<> handle = std::exchange(waiter->handle, {})) {
            handle.resume();
        }
    }
}

// Sets up idle timers and no connection. init() has to run before the first exchange(), since it
// fills in the ngtcp2 callbacks and the server addresses or the bootstrapper.
DoqUpstream::DoqUpstream(UpstreamOptions options, const UpstreamFactoryConfig& config,
                         std::vector<CertFingerprint> fingerprints)
    : Upstream(std::move(options), config),
      send_buffer_(max_packet_size_),
      short_timeout_timer_(make_timer()),
      handshake_timer_(make_timer()),
      retransmit_timer_(make_timer()),
      keepalive_window_timer_(make_timer()),
      session_cache_(options_.address),
      fingerprints_(std::move(fingerprints)) {}

DoqUpstream::~DoqUpstream() {
    // Exchanges resumed by the disconnect must see the upstream as gone.
    alive_.reset();
    // This destroys the pending requests, which resumes their exchanges on this stack while the
    // members still exist. They find alive_ expired and return DE_SHUTTING_DOWN.
    disconnect("Destructor");
}

// The upstream is attached as the handle's parent, which is how the static timer callbacks find
// their way back to it through parent_of().
DoqUpstream::Timer DoqUpstream::make_timer() {
    Timer timer = Uv<uv_timer_s>::create_with_parent(this);
    uv_timer_init(config_.loop.handle(), timer->raw());
    return timer;
}

// Restarts the timer if it is already running. It fires once, as the last argument is a repeat
// interval of 0. A negative delay is clamped first, because the cast to unsigned would otherwise
// turn it into an enormous one.
void DoqUpstream::start_timer(const Timer& timer, Millis delay, uv_timer_cb cb) {
    uv_timer_stop(timer->raw());
    uv_timer_start(timer->raw(), cb, static_cast<uint64_t>(std::max<int64_t>(delay.count(), 0)), 0);
}

void DoqUpstream::stop_timer(const Timer& timer) {
    uv_timer_stop(timer->raw());
}

Error<Upstream::InitError> DoqUpstream::init() {
    if (Error<InitError> error = init_url_port(false, false, kDefaultDoqPort, false)) {
        return error;
    }
    std::vector<SocketAddress> known = server_addresses(port_);
    server_addresses_.insert(server_addresses_.end(), known.begin(), known.end());
    if (server_addresses_.empty()) {
        const std::string host{url_hostname()};
        // Without bootstrap servers nothing can resolve a name, so the host has to be an IP
        // literal. With them, server_addresses_ stays empty here and the first exchange() resolves
        // the host.
        if (!options_.has_bootstrap_servers()) {
            SocketAddress literal{host, port_};
            if (!literal.valid()) {
                return make_error(IE_EMPTY_BOOTSTRAP);
            }
            server_addresses_.push_back(literal);
        } else {
            bootstrapper_ = std::make_unique<Bootstrapper>(upstream_bootstrapper_params(*this, host, port_));
            if (Error<Bootstrapper::BootstrapperError> error = bootstrapper_->init()) {
                // exchange() takes a non-null bootstrapper_ as one it can query, so one that
                // failed to initialise must not be left behind.
                bootstrapper_.reset();
                return make_error(IE_BOOTSTRAPPER_INIT_FAILED, {}, std::move(error));
            }
        }
    }

    // The ngtcp2_crypto_* entries do the standard packet protection work, while the others are
    // this class's static methods, which get the upstream back from the user_data pointer given in
    // init_quic_conn().
    callbacks_ = {};
    callbacks_.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks_.recv_crypto_data = recv_crypto_data;
    callbacks_.recv_version_negotiation = version_negotiation;
    callbacks_.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks_.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks_.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks_.recv_stream_data = recv_stream_data;
    callbacks_.acked_stream_data_offset = acked_stream_data_offset;
    callbacks_.stream_close = stream_close;
    callbacks_.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks_.rand = rand_cb;
    callbacks_.get_new_connection_id = new_connection_id;
    callbacks_.update_key = update_key;
    callbacks_.handshake_confirmed = handshake_confirmed;
    callbacks_.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    callbacks_.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks_.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks_.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks_.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

    path_remote_ = SocketAddress{"::", port_};
    return {};
}

// Returns 0 when connecting has started, 1 when the upstream was not stopped and nothing was done,
// and -1 when no socket could be started. After -1 the state is still HANDSHAKE, so exchange()
// calls disconnect() to bring it back to STOP.
int DoqUpstream::reinit() {
    State expected = STOP;
    if (!state_.compare_exchange_strong(expected, HANDSHAKE)) {
        return 1;
    }
    // disconnect() leaves these two alone. Stream ids start over with a new connection, so old
    // entries would be mistaken for new streams with the same numbers.
    streams_.clear();
    pending_writes_.clear();
    std::vector<SocketAddress> chosen;
    // At most one address per family is tried in a session, the first of each in list order. With
    // v6a, v4a, v6b the session uses v6a and v4a; once v6a has been moved to the back, the next
    // one uses v6b and v4a.
    if (config_.ipv6_available) {
        auto it = std::find_if(server_addresses_.begin(), server_addresses_.end(),
                               [](const SocketAddress& a) { return a.is_ipv6(); });
        if (it != server_addresses_.end()) {
            chosen.push_back(*it);
        }
    }
    auto it = std::find_if(server_addresses_.begin(), server_addresses_.end(),
                           [](const SocketAddress& a) { return a.is_ipv4(); });
    if (it != server_addresses_.end()) {
        chosen.push_back(*it);
    }
    for (const SocketAddress& address : chosen) {
        tracelog(log_, "{}: In this session will use the address: {}", options_.address, address.str());
    }
    return connect_to_peers(chosen) == 0 ? 0 : -1;
}

// Failed addresses are rotated, not removed, so the list does not shrink and they get another turn
// later. The address is copied out first because erase() invalidates the iterator. An address that
// is not listed is ignored.
void DoqUpstream::move_address_to_back(const SocketAddress& address) {
    auto it = std::find(server_addresses_.begin(), server_addresses_.end(), address);
    if (it != server_addresses_.end()) {
        SocketAddress moved = *it;
        server_addresses_.erase(it);
        server_addresses_.push_back(moved);
    }
}

// Starts a socket to each address at the same time and lets them race; on_socket_read() picks the
// winner. An address whose socket fails at once is moved back and skipped, and only an empty
// result counts as failure.
int DoqUpstream::connect_to_peers(const std::vector<SocketAddress>& addresses) {
    Candidates candidates;
    for (const SocketAddress& address : addresses) {
        // Allocated on the heap because its raw pointer becomes the socket's callback argument:
        // the context must keep its address when the owning pointer moves between containers.
        auto context = std::make_unique<SocketContext>(SocketContext{this, address, nullptr});
        context->socket =
            config_.socket_factory->make_socket({utils::TP_UDP, options_.outbound_interface, options_.bypass_proxy});
        AddressVariant peer = address;
        Error<SocketError> error = context->socket->connect(
            {&config_.loop, peer, {on_socket_connected, on_socket_read, on_socket_close, context.get()}, std::nullopt});
        if (error) {
            dbglog(log_, "{}: Failed to start connection to {}: {}", options_.address, address.str(), error->str());
            move_address_to_back(address);
            continue;
        }
        candidates.list.push_back(std::move(context));
    }
    if (candidates.list.empty()) {
        dbglog(log_, "{}: None of the current peers are available", options_.address);
        return -1;
    }
    // on_socket_connected() looks for its candidates in peers_ and disconnects if there are none,
    // so the list must be in place before that event is handled.
    peers_ = std::move(candidates);
    // A handshake timer that is already running keeps its deadline, so the handshake as a whole
    // stays bounded by one timeout.
    if (uv_is_active(reinterpret_cast<uv_handle_t*>(handshake_timer_->raw())) == 0) {  // NOLINT
        start_timer(handshake_timer_, config_.timeout, on_handshake_timer);
    }
    return 0;
}

// Gives the winner once one is selected, and before that the candidate that sends for now. The
// result is null when there are no peers or the current candidate has been dropped; flush() and
// write_streams() report that as a failed send.
DoqUpstream::SocketContext* DoqUpstream::socket_of_moment() const {
    if (const auto* selected = std::get_if<Selected>(&peers_)) {
        return selected->peer.get();
    }
    if (const auto* candidates = std::get_if<Candidates>(&peers_)) {
        return candidates->current;
    }
    return nullptr;
}

// Does nothing once a peer has been selected or when the context is not in the list, so callers
// need not check first. It may leave the list empty or without a current candidate, and dealing
// with that is up to the caller.
void DoqUpstream::drop_candidate(SocketContext* context, bool to_back) {
    auto* candidates = std::get_if<Candidates>(&peers_);
    if (candidates == nullptr) {
        return;
    }
    auto it = std::find_if(candidates->list.begin(), candidates->list.end(),
                           [context](const SocketContextPtr& c) { return c.get() == context; });
    if (it == candidates->list.end()) {
        return;
    }
    if (to_back) {
        move_address_to_back(context->address);
    }
    // The context is about to be released, and socket_of_moment() must not hand out a pointer to
    // it.
    if (candidates->current == context) {
        candidates->current = nullptr;
    }
    // The socket may be inside its own callback: it is released from the loop.
    std::shared_ptr<SocketContext> doomed{it->release()};
    // The socket may still report events until the loop frees it. Its callbacks return early on a
    // null upstream.
    doomed->upstream = nullptr;
    candidates->list.erase(it);
    config_.loop.submit([doomed] {});
}

// Sends a candidate the same bytes that an earlier one was sent, so that either server can answer
// the one shared handshake. It stops at the first failed send and returns that error.
int DoqUpstream::replay_initial_flight(SocketContext* context) {
    for (const Uint8Vector& packet : initial_flight_) {
        if (int rc = send_packet(context, packet.data(), packet.size()); rc != 0) {
            return rc;
        }
    }
    return 0;
}

void DoqUpstream::on_socket_connected(void* arg) {
    auto* context = static_cast<SocketContext*>(arg);
    DoqUpstream* self = context->upstream;
    if (self == nullptr) {
        return;  // a dropped socket that lives on until the loop releases it
    }
    tracelog(self->log_, "{}: {}(): {}", self->options_.address, "on_socket_connected", context->address.str());
    auto* candidates = std::get_if<Candidates>(&self->peers_);
    if (candidates == nullptr) {
        dbglog(self->log_, "{}: Invalid server connection state (peer selected={}) on socket connected ({}) event",
               self->options_.address, std::holds_alternative<Selected>(self->peers_), context->address.str());
        self->disconnect("Internal error");
        return;
    }
    // Only the first socket to connect creates the QUIC connection; later candidates join it. The
    // path's local address is therefore that of the first socket.
    if (self->conn_ == nullptr && self->init_quic_conn(context) != 0) {
        self->disconnect("Internal error");
        return;
    }
    // Set before flush(), which sends through socket_of_moment().
    candidates->current = context;
    // Sampled before flush(), because for the first candidate flush() is what records the flight.
    // Asking afterwards would send that candidate its opening packets twice. For a later candidate
    // the flight already exists and has to be replayed.
    bool had_flight = !self->initial_flight_.empty();
    int rc = self->flush();
    bool replay = false;
    if (rc == 0 && had_flight) {
        replay = true;
        rc = self->replay_initial_flight(context);
    }
    if (rc != 0) {
        if (replay) {
            dbglog(self->log_, "{}: Failed to replay initial flight to {}: {}", self->options_.address,
                   context->address.str(), rc);
        } else {
            dbglog(self->log_, "{}: Failed to send packet to {}: {}", self->options_.address, context->address.str(),
                   rc);
        }
        // flush() may have disconnected already, which empties peers_ and leaves `candidates`
        // pointing at nothing valid, so the variant is examined again.
        if (std::holds_alternative<Candidates>(self->peers_)) {
            self->drop_candidate(context, true);
            if (std::get<Candidates>(self->peers_).list.empty()) {
                self->disconnect("Failed to handshake with any peer");
            }
        }
    }
}

void DoqUpstream::on_socket_read(void* arg, Uint8View data) {
    auto* context = static_cast<SocketContext*>(arg);
    DoqUpstream* self = context->upstream;
    if (self == nullptr) {
        return;  // a dropped socket that lives on until the loop releases it
    }
    tracelog(self->log_, "{}: {}(): Read {} bytes from {}", self->options_.address, "on_socket_read", data.size(),
             context->address.str());
    if (self->state_ == STOP) {
        return;
    }
    std::weak_ptr<bool> alive = self->alive_;
    int rc = self->feed_data(data.data(), data.size());
    if (alive.expired()) {
        return;
    }
    // feed_data() also returns this code when there is no connection at all, in which case there
    // is nothing to tear down.
    if (rc == NGTCP2_ERR_CALLBACK_FAILURE) {
        return;
    }
    // False as well when a peer has been selected: an error then has no other socket to fall back
    // on and ends the connection, while during the race the remaining candidates go on.
    auto candidates_left = [self] {
        const auto* candidates = std::get_if<Candidates>(&self->peers_);
        return candidates != nullptr && !candidates->list.empty();
    };
    // A QUIC connection cannot change its version in place, so it is replaced.
    // version_negotiation() has already stored the version that the new one will use.
    if (rc == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
        self->disconnect("Switching QUIC version");
        self->reinit();
        return;
    }
    if (rc != 0) {
        if (std::holds_alternative<Candidates>(self->peers_)) {
            self->drop_candidate(context, false);
        }
        if (!candidates_left()) {
            self->disconnect(fmt::format("Reading error ({})", rc));
        }
        return;
    }
    // The first datagram that ngtcp2 accepts decides the race, and the socket it arrived on
    // carries the rest of the connection.
    if (auto* candidates = std::get_if<Candidates>(&self->peers_)) {
        auto it = std::find_if(candidates->list.begin(), candidates->list.end(),
                               [context](const SocketContextPtr& c) { return c.get() == context; });
        if (it == candidates->list.end()) {
            errlog(self->log_, "{}: Socket context is not found in the list", self->options_.address);
            self->disconnect("Internal error");
            return;
        }
        SocketContextPtr winner = std::move(*it);
        // Taken out before the rest is moved away, so that what remains in the list is exactly the
        // losers.
        candidates->list.erase(it);
        // The losers are closed from the loop: one of them may be the caller.
        auto losers = std::make_shared<std::vector<SocketContextPtr>>(std::move(candidates->list));
        for (const SocketContextPtr& loser : *losers) {
            loser->upstream = nullptr;
        }
        self->peers_ = Selected{std::move(winner)};
        self->config_.loop.submit([losers] {});
    }
    // Sends the answer to what was just read, such as acknowledgements and handshake data, along
    // with queries that send_requests() could only queue during the read. It comes after the
    // choice of winner so that all of it goes to that peer.
    if (rc = self->flush(); rc != 0) {
        dbglog(self->log_, "{}: Failed to write data: {}", self->options_.address, rc);
        if (!candidates_left()) {
            self->disconnect(fmt::format("Write failed ({})", rc));
        }
    }
}

void DoqUpstream::on_socket_close(void* arg, Error<SocketError> error) {
    auto* context = static_cast<SocketContext*>(arg);
    DoqUpstream* self = context->upstream;
    if (self == nullptr) {
        return;  // a dropped socket that lives on until the loop releases it
    }
    bool selected = std::holds_alternative<Selected>(self->peers_);
    if (error) {
        dbglog(self->log_, "{}: Failed to connect to {}: {}", self->options_.address, context->address.str(),
               error->str());
        if (!selected) {
            self->move_address_to_back(context->address);
        }
        // Only a refusal is remembered, so waiting queries fail with DE_SOCKET_ERROR and its
        // cause; disconnect() reports other connect errors as whatever last_error_ already holds
        // or the general connection error.
        if (refused(error)) {
            self->last_error_ = make_error(DE_SOCKET_ERROR, {}, error);
        }
    } else {
        dbglog(self->log_, "{}: Connection to {} closed", self->options_.address, context->address.str());
        self->last_error_ = nullptr;
    }
    // Once a winner exists, only its own closing matters; a close from any other context is
    // ignored.
    if (selected) {
        if (std::get<Selected>(self->peers_).peer.get() == context) {
            self->disconnect("Connection is closed");
        }
        return;
    }
    auto* candidates = std::get_if<Candidates>(&self->peers_);
    if (candidates == nullptr) {
        return;
    }
    self->drop_candidate(context, false);
    if (candidates->list.empty()) {
        self->disconnect("Connection is closed");
        return;
    }
    // The socket that was sending is gone, so the next candidate takes over. It is given the
    // recorded opening packets, since it may not have been sent them.
    if (candidates->current == nullptr) {
        candidates->current = candidates->list.front().get();
        self->replay_initial_flight(candidates->current);
    }
}

// On failure this returns -1 and the caller disconnects, which also frees whatever had been
// created by then.
int DoqUpstream::init_quic_conn(SocketContext* context) {
    std::optional<int> fd = context->socket->get_fd();
    if (!fd.has_value()) {
        dbglog(log_, "{}: Failed to get underlying descriptor of socket: {}", options_.address, context->address.str());
        return -1;
    }
    std::optional<SocketAddress> local = utils::get_local_address(*fd);
    if (!local.has_value()) {
        dbglog(log_, "{}: Failed to get bound address of socket: {}", options_.address, context->address.str());
        return -1;
    }
    // Kept as a member because feed_data() has to describe the same path again for incoming
    // packets.
    path_local_ = *local;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.initial_ts = now_ns();
    settings.initial_rtt = kInitialRttNs;
    // Keeps packets within send_buffer_, which the constructor sized to the same limit.
    settings.max_tx_udp_payload_size = max_packet_size_;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // These limits bind the server, not us. The "bidi_local" one covers streams that we open, so
    // it bounds how much of a reply may arrive before recv_stream_data() grants more.
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    params.initial_max_streams_bidi = kMaxStreamsBidi;
    // Zero means that the server may not open unidirectional streams.
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = kMaxIdleTimeoutNs;
    params.active_connection_id_limit = kActiveConnectionIdLimit;

    // A new secret for each connection; new_connection_id() derives its stateless reset tokens
    // from it.
    RAND_bytes(static_secret_.data(), static_secret_.size());
    ngtcp2_cid scid;
    ngtcp2_cid dcid;
    scid.datalen = kScidLength;
    RAND_bytes(scid.data, scid.datalen);
    // Only a random opening value: the server chooses its own connection id, which replaces this
    // one during the handshake.
    dcid.datalen = kDcidLength;
    RAND_bytes(dcid.data, dcid.datalen);

    ngtcp2_path path{
        {const_cast<sockaddr*>(path_local_.c_sockaddr()), path_local_.c_socklen()},    // NOLINT
        {const_cast<sockaddr*>(path_remote_.c_sockaddr()), path_remote_.c_socklen()},  // NOLINT
        nullptr,
    };
    ngtcp2_conn* conn = nullptr;
    // The last argument comes back to the callbacks as user_data, so the upstream has to outlive
    // the connection.
    int rc = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, quic_version_, &callbacks_, &settings, &params, nullptr,
                                    this);
    if (rc != 0) {
        errlog(log_, "{}: Failed to create ngtcp2_conn: {}", options_.address, ngtcp2_strerror(rc));
        return -1;
    }
    // Ownership is taken before the next step that can fail, so an error in init_ssl() leaks
    // nothing.
    conn_.reset(conn);
    // Scales the millisecond count to ngtcp2's nanoseconds: 20 ms becomes 20,000,000.
    ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<uint64_t>(quic_keepalive_.count()) * 1'000'000ULL);
    if (init_ssl() != 0) {
        errlog(log_, "{}: Failed to create SSL", options_.address);
        return -1;
    }
    ngtcp2_conn_set_tls_native_handle(conn, ssl_.get());
    return 0;
}

// Builds the client SSL for one connection, offering a cached session if there is one. It has to
// succeed before the SSL can be attached to the ngtcp2 connection.
int DoqUpstream::init_ssl() {
    dbglog(log_, "{}: Advertised ALPNs:{}", options_.address, " doq");
    bssl::UniquePtr<SSL_SESSION> session = session_cache_.get_session();
    if (session != nullptr) {
        dbglog(log_, "{}: Using a cached TLS session", options_.address);
    } else {
        dbglog(log_, "{}: No cached TLS sessions available", options_.address);
    }
    const std::string host{url_hostname()};
    // The TLS server name extension carries host names, not IP addresses, so for a literal no name
    // is sent.
    const bool literal = SocketAddress{host, port_}.valid();
    tls::CreateSslResult made = tls::create_ssl({
        .profile = tls::BORINGSSL_DEFAULT,
        .quic = 1,
        .alpn = std::span<const uint8_t>{kDoqAlpn, sizeof(kDoqAlpn)},
        .server_name = literal ? nullptr : host.c_str(),
        .verify_callback = ssl_verify_callback,
        .verify_arg = this,
        .post_quantum = options_.post_quantum,
        .new_session_callback = TlsSessionCache::session_new_cb,
        .session = session.get(),
    });
    if (auto* text = std::get_if<std::string>(&made)) {
        errlog(log_, "{}: Failed to create SSL: {}", options_.address, *text);
        return -1;
    }
    ssl_.reset(std::get<tls::SslPtr>(made).release());
    // Static because the SSL keeps only a pointer to this table and uses it for as long as it
    // lives.
    static const SSL_QUIC_METHOD kQuicMethod{set_read_secret, set_write_secret, add_handshake_data, flush_flight,
                                             send_alert};
    SSL_set_quic_method(ssl_.get(), &kQuicMethod);
    SSL_set_app_data(ssl_.get(), this);
    if (quic_version_ != NGTCP2_PROTO_VER_V1) {
        // This TLS library only speaks the final transport-parameter code point.
        errlog(log_, "{}: QUIC version {:#x} needs the legacy transport parameters", options_.address, quic_version_);
        return -1;
    }
    session_cache_.prepare_ssl(ssl_.get());
    return 0;
}

// The two libraries disagree about success: ngtcp2 reports it as 0, while the TLS callbacks that
// return this value expect 1. The null arguments are outputs for the derived key material, which
// is not needed here because the keys are installed directly.
int DoqUpstream::on_key(ssl_encryption_level_t level, const uint8_t* secret, size_t length, bool rx) {
    ngtcp2_crypto_level ngtcp2_level = ngtcp2_crypto_boringssl_from_ssl_encryption_level(level);
    int rc = rx ? ngtcp2_crypto_derive_and_install_rx_key(conn_.get(), nullptr, nullptr, nullptr, ngtcp2_level, secret,
                                                          length)
                : ngtcp2_crypto_derive_and_install_tx_key(conn_.get(), nullptr, nullptr, nullptr, ngtcp2_level, secret,
                                                          length);
    if (rc != 0) {
        return 0;
    }
    dbglog(log_, "{}: Crypto {} level: {}", options_.address, rx ? "RX" : "TX", level_name(level));
    return 1;
}

int DoqUpstream::set_read_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* /*cipher*/,
                                 const uint8_t* secret, size_t length) {
    return from_ssl(ssl)->on_key(level, secret, length, true);
}

int DoqUpstream::set_write_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* /*cipher*/,
                                  const uint8_t* secret, size_t length) {
    return from_ssl(ssl)->on_key(level, secret, length, false);
}

int DoqUpstream::add_handshake_data(SSL* ssl, ssl_encryption_level_t level, const uint8_t* data, size_t length) {
    DoqUpstream* self = from_ssl(ssl);
    if (self->conn_ == nullptr) {
        return 1;
    }
    ngtcp2_crypto_level ngtcp2_level = ngtcp2_crypto_boringssl_from_ssl_encryption_level(level);
    // Initial-level data marks the start of our opening flight. From here on write_streams() keeps
    // a copy of each packet for candidates that connect later, until feed_data() accepts an
    // answer.
    if (ngtcp2_level == NGTCP2_CRYPTO_LEVEL_INITIAL) {
        self->recording_ = true;
    }
    // Slot 0 holds Initial data, 1 Handshake data and 2 everything else.
    size_t slot = ngtcp2_level == NGTCP2_CRYPTO_LEVEL_INITIAL     ? 0
                  : ngtcp2_level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE ? 1
                                                                  : 2;
    // ngtcp2 does not copy crypto data and may need it again for a retransmission, so our copy has
    // to stay in place. It is kept until disconnect() clears it, after the connection is gone.
    Uint8Vector& copy = self->crypto_data_[slot].emplace_back(data, data + length);
    ngtcp2_conn_submit_crypto_data(self->conn_.get(), ngtcp2_level, copy.data(), copy.size());
    return 1;
}

// There is nothing to push out here: the data was already submitted to ngtcp2 and leaves with the
// next write_streams().
int DoqUpstream::flush_flight(SSL* /*ssl*/) {
    return 1;
}

// Sends no packet itself. It leaves the mapped value on the connection, where recv_crypto_data()
// picks it up once the handshake step has failed.
int DoqUpstream::send_alert(SSL* ssl, ssl_encryption_level_t /*level*/, uint8_t alert) {
    DoqUpstream* self = from_ssl(ssl);
    errlog(self->log_, "{}: SSL error ({}), sending alert", self->options_.address, alert);
    if (self->conn_ != nullptr) {
        if (int recorded = tls_error_for_alert(alert); recorded != 0) {
            ngtcp2_conn_set_tls_error(self->conn_.get(), recorded);
        }
    }
    return 0;
}

// Returns 1 to accept the chain and 0 to reject it. A missing verifier is a rejection, so no
// connection is made unverified.
int DoqUpstream::ssl_verify_callback(X509_STORE_CTX* ctx, void* arg) {
    auto* self = static_cast<DoqUpstream*>(arg);
    const CertificateVerifier* verifier =
        self->config_.socket_factory != nullptr ? self->config_.socket_factory->get_certificate_verifier() : nullptr;
    std::string_view host = self->url_hostname();
    if (verifier == nullptr) {
        warnlog(self->log_, "{}: Cannot verify certificate for '{}' due to verifier is not set", self->options_.address,
                host);
        return 0;
    }
    // The verifier returns a text when it fails; an empty optional is success.
    if (std::optional<std::string> error = verifier->verify(ctx, host, self->fingerprints_)) {
        warnlog(self->log_, "{}: Failed to verify certificate for '{}': {}", self->options_.address, host, *error);
        warnlog(self->log_, "{}:   {}", self->options_.address,
                tls::dump_certificate_chain(X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx)));
        return 0;
    }
    return 1;
}

int DoqUpstream::recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t /*offset*/,
                                  const uint8_t* data, size_t length, void* user_data) {
    auto* self = static_cast<DoqUpstream*>(user_data);
    if (ngtcp2_crypto_read_write_crypto_data(conn, level, data, length) == 0) {
        return 0;
    }
    // An alert recorded by send_alert() while the call above ran becomes the error that
    // disconnect() later hands to the waiting queries.
    if (Error<DnsError> error = handshake_failure(ngtcp2_conn_get_tls_error(conn))) {
        self->last_error_ = std::move(error);
    }
    return NGTCP2_ERR_CRYPTO;
}

// Version 1 is the only version offered, so the server's list merely has to contain it. Without it
// the callback fails; with it the version is stored, and on_socket_read() reconnects once the read
// has returned.
int DoqUpstream::version_negotiation(ngtcp2_conn* /*conn*/, const ngtcp2_pkt_hd* /*hd*/, const uint32_t* sv, size_t nsv,
                                     void* user_data) {
    auto* self = static_cast<DoqUpstream*>(user_data);
    std::string listed;
    bool has_v1 = false;
    for (size_t i = 0; i < nsv; ++i) {
        listed += fmt::format("{}{:#x}", i == 0 ? "" : ", ", sv[i]);
        has_v1 = has_v1 || sv[i] == NGTCP2_PROTO_VER_V1;
    }
    dbglog(self->log_,
           "{}: Version negotiation. Client supported versions: {:#x} to {:#x}, server supported versions: {}",
           self->options_.address, NGTCP2_PROTO_VER_V1, NGTCP2_PROTO_VER_V1, listed);
    if (!has_v1) {
        dbglog(self->log_, "{}: QUIC version can't be negotiated - no common supported QUIC versions with server.",
               self->options_.address);
        return -1;
    }
    dbglog(self->log_, "{}: Switching from QUIC version {:#x} to negotiated QUIC version {:#x}", self->options_.address,
           self->quic_version_, NGTCP2_PROTO_VER_V1);
    self->quic_version_ = NGTCP2_PROTO_VER_V1;
    return 0;
}

void DoqUpstream::rand_cb(uint8_t* dest, size_t length, const ngtcp2_rand_ctx* /*ctx*/) {
    RAND_bytes(dest, length);
}

int DoqUpstream::new_connection_id(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, uint8_t* token, size_t length,
                                   void* user_data) {
    auto* self = static_cast<DoqUpstream*>(user_data);
    RAND_bytes(cid->data, length);
    // The length has to be set before the token is generated, since the token is computed from the
    // id's bytes and its length.
    cid->datalen = length;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, self->static_secret_.data(), self->static_secret_.size(),
                                                     cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int DoqUpstream::update_key(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
                            ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                            uint8_t* tx_iv, const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                            size_t secretlen, void* user_data) {
    if (ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                                    current_rx_secret, current_tx_secret, secretlen, user_data) != 0) {
        return -1;
    }
    return 0;
}

int DoqUpstream::handshake_confirmed(ngtcp2_conn* /*conn*/, void* user_data) {
    auto* self = static_cast<DoqUpstream*>(user_data);
    tracelog(self->log_, "{}: {}", self->options_.address, "handshake_confirmed");
    // The handshake met its deadline; left running, this timer would tear down a working
    // connection.
    stop_timer(self->handshake_timer_);
    const uint8_t* alpn = nullptr;
    unsigned alpn_length = 0;
    SSL_get0_alpn_selected(self->ssl_.get(), &alpn, &alpn_length);
    dbglog(self->log_, "{}: Selected ALPN: {}", self->options_.address,
           std::string_view{reinterpret_cast<const char*>(alpn), alpn_length});  // NOLINT
    // Set before the call below, because the posted task sends nothing unless the state is RUN.
    self->state_ = RUN;
    // The keep-alive window counts from here until the first query. Zero would mean that no
    // activity has been seen yet.
    self->last_activity_ns_ = now_ns();
    // Posted to the loop and not called directly: this runs inside ngtcp2's own processing, where
    // packets must not be written.
    self->send_requests_soon();
    return 0;
}

// A closed stream frees no slot until the server raises its stream limit, which it may
// do after our stream closed: waiting queries go out when the new limit arrives.
int DoqUpstream::extend_max_local_streams_bidi(ngtcp2_conn* /*conn*/, uint64_t /*max_streams*/, void* user_data) {
    auto* self = static_cast<DoqUpstream*>(user_data);
    if (self->state_ != RUN) {
        return 0;
    }
    // Spares a trip through the loop when no query is waiting for a stream.
    bool waiting = std::any_of(self->requests_.begin(), self->requests_.end(),
                               [](const auto& entry) { return !entry.second->sent; });
    if (waiting) {
        self->send_requests_soon();
    }
    return 0;
}

void DoqUpstream::send_requests_soon() {
    config_.loop.submit([alive = std::weak_ptr<bool>(alive_), this] {
        // The order of the tests matters: state_ is a member and may be read only once the
        // upstream is known to exist.
        if (!alive.expired() && state_ == RUN) {
            send_requests();
        }
    });
}

int DoqUpstream::send_packet(SocketContext* context, const uint8_t* data, size_t length) {
    tracelog(log_, "{}: Sending {} bytes to {}", options_.address, length, context->address.str());
    Error<SocketError> error = context->socket->send(Uint8View{data, length});
    // Cleared even when the send fails. The datagram is not kept for another try here, as QUIC
    // itself recovers lost data.
    send_buffer_fill_ = 0;
    if (error) {
        dbglog(log_, "{}: Failed to send packet: {}", options_.address, error->str());
        return kSendFailed;
    }
    return 0;
}

int DoqUpstream::flush() {
    // A packet is left over when write_streams() built it but had no socket to send it on. It has
    // to go first, because the next write reuses the same buffer.
    if (send_buffer_fill_ > 0) {
        SocketContext* context = socket_of_moment();
        int rc = context != nullptr ? send_packet(context, send_buffer_.data(), send_buffer_fill_) : kSendFailed;
        if (rc != 0) {
            disconnect("Resending packet failed");
            return rc;
        }
    }
    std::weak_ptr<bool> alive = alive_;
    int rc = write_streams();
    if (!alive.expired() && state_ != STOP) {
        // Reading and writing both move ngtcp2's next deadline, so the timer is set anew after
        // each write. By then the upstream may be gone or stopped, and neither needs a timer.
        schedule_retransmit();
    }
    return rc;
}

// Passes one datagram to ngtcp2, which calls back into this class for handshake data, stream data
// and acknowledgements before it returns. The result is ngtcp2's own code, and on_socket_read()
// decides what it means for the connection.
int DoqUpstream::feed_data(const uint8_t* data, size_t length) {
    if (conn_ == nullptr) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    ngtcp2_path path{
        {const_cast<sockaddr*>(path_local_.c_sockaddr()), path_local_.c_socklen()},    // NOLINT
        {const_cast<sockaddr*>(path_remote_.c_sockaddr()), path_remote_.c_socklen()},  // NOLINT
        nullptr,
    };
    ngtcp2_pkt_info info{};
    std::weak_ptr<bool> alive = alive_;
    // While this is set, send_requests() only queues its data. A reply can resume an exchange that
    // issues a new query from inside the read, and ngtcp2 does not allow packets to be written
    // from its callbacks.
    reading_ = true;
    int rc = ngtcp2_conn_read_pkt(conn_.get(), &path, &info, data, length, now_ns());
    if (alive.expired()) {
        return rc;
    }
    reading_ = false;
    // Some server has answered, so the opening packets need not be offered to other candidates any
    // more.
    if (rc == 0 || rc == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
        initial_flight_.clear();
        recording_ = false;
    } else if (rc != NGTCP2_ERR_CALLBACK_FAILURE) {
        dbglog(log_, "{}: ngtcp2_conn_read_pkt: {}", options_.address, ngtcp2_strerror(rc));
    }
    return rc;
}

// One timer serves all of ngtcp2's deadlines, such as loss detection, keep-alive and idle timeout,
// because only the earliest is asked for. UINT64_MAX means that there is none. A deadline already
// past gives a delay of 0, which fires on the loop's next turn.
void DoqUpstream::schedule_retransmit() {
    if (conn_ == nullptr) {
        return;
    }
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
    if (expiry == UINT64_MAX) {
        return;
    }
    uint64_t now = now_ns();
    Millis delay = expiry > now ? ceil_millis(expiry - now) : Millis{0};
    tracelog(log_, "{}: Next retransmit in {}", options_.address, delay);
    start_timer(retransmit_timer_, delay, on_retransmit);
}

// True only for a confirmed connection with no open requests whose last activity is at least one
// window old. A window of 0 or less turns the check off. With a window of 30,000 ms, a connection
// last used 31 s ago qualifies and one used 29 s ago does not.
bool DoqUpstream::keepalive_window_passed() const {
    return state_ == RUN && requests_.empty() && keepalive_window_.count() > 0 && last_activity_ns_ != 0 &&
           now_ns() - last_activity_ns_ >= static_cast<uint64_t>(keepalive_window_.count()) * 1'000'000ULL;
}

void DoqUpstream::on_retransmit(uv_timer_t* handle) {
    auto* self = Uv<uv_timer_s>::parent_of<DoqUpstream>(handle);
    if (self == nullptr) {
        return;
    }
    tracelog(self->log_, "{}: {}(): ...", self->options_.address, "retransmit_cb");
    if (self->state_ == STOP) {
        return;
    }
    // Checked before ngtcp2 handles the expiry, so that an unused connection is closed here and
    // not kept going by more packets.
    if (self->keepalive_window_passed()) {
        self->disconnect("Keep-alive window expired");
        return;
    }
    std::weak_ptr<bool> alive = self->alive_;
    int rc = ngtcp2_conn_handle_expiry(self->conn_.get(), now_ns());
    if (alive.expired()) {
        return;
    }
    if (rc == NGTCP2_ERR_IDLE_CLOSE) {
        self->disconnect("Idle timeout");
        return;
    }
    if (rc != 0) {
        self->disconnect(fmt::format("Handling expiry error: {}", ngtcp2_strerror(rc)));
        return;
    }
    // Handling the expiry only updates ngtcp2's state; the retransmissions and probes it calls for
    // are written by this flush.
    if (rc = self->flush(); rc != 0 && !alive.expired()) {
        self->disconnect(fmt::format("Retransmission error ({})", rc));
    }
}

// Armed by connect_to_peers() for one timeout and stopped by handshake_confirmed(). Expiry fails
// the queries that were waiting for the connection.
void DoqUpstream::on_handshake_timer(uv_timer_t* handle) {
    if (auto* self = Uv<uv_timer_s>::parent_of<DoqUpstream>(handle)) {
        self->disconnect("Handshake timer expired");
    }
}

// Fires when requests were outstanding and none has been answered for twice the timeout. The
// connection is then taken to be dead, and the next query opens a new one.
void DoqUpstream::on_short_timeout(uv_timer_t* handle) {
    if (auto* self = Uv<uv_timer_s>::parent_of<DoqUpstream>(handle)) {
        self->disconnect("Short timeout timer expired");
    }
}

void DoqUpstream::on_keepalive_window(uv_timer_t* handle) {
    auto* self = Uv<uv_timer_s>::parent_of<DoqUpstream>(handle);
    // Tested again on firing, since a query may have been registered after the timer was set.
    if (self != nullptr && self->state_ == RUN && self->requests_.empty()) {
        self->disconnect("Keep-alive window expired");
    }
}

// Can be called in any state, also twice in a row: a second call finds nothing left to release.
// Completing the requests comes last, because it runs other code that may start a new connection
// or destroy this object.
void DoqUpstream::disconnect(std::string_view reason) {
    state_ = STOP;
    dbglog(log_, "{}: Disconnect reason: {}", options_.address, reason);
    // Goes before the SSL and the stored crypto data further down, since the connection holds
    // pointers to both.
    conn_.reset();
    initial_flight_.clear();
    recording_ = false;
    for (const Timer* timer :
         {&short_timeout_timer_, &handshake_timer_, &retransmit_timer_, &keepalive_window_timer_}) {
        stop_timer(*timer);
    }
    last_activity_ns_ = 0;
    // Sockets may be inside their own callbacks: they are released from the loop.
    auto peers = std::make_shared<std::variant<std::monostate, Candidates, Selected>>(std::exchange(peers_, {}));
    // Until then their sockets may still read: what they hear is no longer ours.
    if (auto* candidates = std::get_if<Candidates>(peers.get())) {
        for (const SocketContextPtr& context : candidates->list) {
            context->upstream = nullptr;
        }
    } else if (auto* selected = std::get_if<Selected>(peers.get())) {
        selected->peer->upstream = nullptr;
    }
    config_.loop.submit([peers] {});
    ssl_.reset();
    for (auto& level : crypto_data_) {
        level.clear();
    }
    // Moved to a local map because resumed exchanges erase from requests_ and may add to it. The
    // explicit clear() is there because a moved-from map has no guaranteed content.
    std::unordered_map<uint64_t, std::unique_ptr<Request>> requests = std::move(requests_);
    requests_.clear();
    // This loop only stores the errors, so no outside code runs while members are still in use.
    for (auto& [id, request] : requests) {
        tracelog(log_, "{}: Completing request, id: {}", options_.address, id);
        request->waiter->error = last_error_ != nullptr ? last_error_ : make_error(DE_CONNECTION_ERROR);
    }
    // This resumes the waiting exchanges one by one, through the Request destructor. No member is
    // touched after it, as the upstream may no longer exist.
    requests.clear();
}

}  // namespace hc::dns

namespace hc::dns {

namespace {

// Holds no ownership: the exchange's own reference keeps the waiter alive.
struct WaitForRequest {
    bool* done;
    std::coroutine_handle<>* slot;
    // A request can fail or finish before the exchange gets to wait. No one would resume it then,
    // so it must not suspend.
    bool await_ready() const { return *done; }
    void await_suspend(std::coroutine_handle<> handle) const { *slot = handle; }
    void await_resume() const {}
};

}  // namespace

// Results are tried in a fixed order at the end: upstream gone, timeout, reply, stored error. The
// timeout covers connecting as well as the query itself, but not the bootstrap lookup, which comes
// before it is scheduled.
coro::Task<Upstream::ExchangeResult> DoqUpstream::exchange(const ldns_pkt* request, const DnsMessageInfo* /*info*/) {
    std::weak_ptr<bool> alive = alive_;
    if (server_addresses_.empty() && bootstrapper_ != nullptr) {
        Bootstrapper::ResolveResult resolved = co_await bootstrapper_->get();
        if (alive.expired()) {
            co_return make_error(DE_SHUTTING_DOWN);
        }
        if (resolved.error != nullptr) {
            warnlog(log_, "{}: Bootstrapper hasn't results", options_.address);
            co_return Bootstrapper::make_bootstrap_error(std::move(resolved.error));
        }
        server_addresses_ = std::move(resolved.addresses);
    }
    Result<Uint8Vector, DnsError> encoded = encode_wire(*request);
    if (encoded.has_error()) {
        co_return encoded.error();
    }
    Uint8Vector wire = std::move(encoded.value());
    const uint16_t message_id = ldns_pkt_id(request);
    // DNS over QUIC requires a message id of 0 on the wire, because the stream already ties a
    // reply to its query. The caller's id was saved above and is put back into the reply.
    if (wire.size() >= 2) {
        wire[0] = 0;
        wire[1] = 0;
    }
    // Done before the new request is registered: keepalive_window_passed() needs an empty table,
    // and a later disconnect would fail the new query as well. The state is then STOP, so the code
    // below reconnects.
    if (keepalive_window_passed()) {
        disconnect("Keep-alive window expired");
    }
    const uint64_t id = g_next_request_id.fetch_add(1);
    auto waiter = std::make_shared<Waiter>();
    {
        auto entry = std::make_unique<Request>();
        entry->id = id;
        entry->query = std::move(wire);
        entry->waiter = waiter;
        requests_.emplace(id, std::move(entry));
    }
    tracelog(log_, "{}: [{}] Creation new request, id: {}, connection state: {}", options_.address, message_id, id,
             state_name(state_));
    // During HANDSHAKE there is nothing to do: handshake_confirmed() sends whatever is still
    // unsent.
    if (state_ == RUN) {
        send_requests();
    } else if (state_ == STOP) {
        // Only a negative result is a failure. The disconnect then completes this request too, so
        // the wait below is skipped.
        if (int rc = reinit(); rc < 0) {
            disconnect(fmt::format("Reinit failed ({})", rc));
        }
    }
    // Sending or reconnecting may have completed the request already. That includes destruction of
    // the upstream, which completes its requests, so config_ is not touched once it is gone.
    if (!waiter->done) {
        // The timeout task holds a weak reference, so it does not prolong the waiter's life and
        // does nothing if the exchange has ended.
        std::weak_ptr<Waiter> weak = waiter;
        // The upstream may be gone when the exchange resumes: the loop is not.
        EventLoop& loop = config_.loop;
        EventLoop::TaskId timeout_task = loop.schedule(std::chrono::duration_cast<Micros>(config_.timeout), [weak] {
            std::shared_ptr<Waiter> w = weak.lock();
            if (w == nullptr || w->done) {
                return;
            }
            w->done = true;
            w->timed_out = true;
            if (std::coroutine_handle<> handle = std::exchange(w->handle, {})) {
                handle.resume();
            }
        });
        co_await WaitForRequest{&waiter->done, &waiter->handle};
        // When the timeout is what resumed us, the task is the code now running and there is
        // nothing to cancel.
        if (!waiter->timed_out) {
            loop.cancel(timeout_task);
        }
    }
    if (alive.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    tracelog(log_, "{}: [{}] Erase request, id: {}, connection state: {}", options_.address, message_id, id,
             state_name(state_));
    // Needed after a timeout, when the request is still in the table; the other outcomes have
    // removed it already. The waiter is marked done, so destroying the request does not resume
    // this coroutine again.
    requests_.erase(id);
    if (waiter->timed_out) {
        // The connection stays up for the other queries, but if it remains silent this timer ends
        // it.
        start_req_idle_timer();
        co_return make_error(DE_TIMED_OUT);
    }
    if (waiter->reply != nullptr) {
        ldns_pkt_set_id(waiter->reply.get(), message_id);
        co_return std::move(waiter->reply);
    }
    if (waiter->error != nullptr) {
        co_return waiter->error;
    }
    // Neither a reply nor an error was stored, which is what process_reply() leaves behind when
    // the reply could not be parsed.
    co_return make_error(DE_RESPONSE_TOO_SHORT);
}

// Sends the requests that have no stream yet, opening one for each. It needs a live connection, so
// callers check for RUN first.
void DoqUpstream::send_requests() {
    std::weak_ptr<bool> alive = alive_;
    for (auto& [id, request] : requests_) {
        if (request->sent) {
            continue;
        }
        int64_t stream_id = -1;
        int rc = ngtcp2_conn_open_bidi_stream(conn_.get(), &stream_id, nullptr);
        // The server's stream limit has been reached. The remaining requests stay unsent and are
        // tried again when the limit is raised or a stream closes.
        if (rc == NGTCP2_ERR_STREAM_ID_BLOCKED) {
            dbglog(log_, "{}: Max streams exhausted: {}", options_.address, ngtcp2_strerror(rc));
            break;
        }
        if (rc != 0) {
            disconnect(fmt::format("Failed to open a new stream: {}", ngtcp2_strerror(rc)));
            return;
        }
        Stream& stream = streams_[stream_id];
        stream.request_id = id;
        const size_t length = request->query.size();
        stream.send.reserve(2 + length);
        // Each message is preceded by its length as two bytes, high byte first: 300 bytes give
        // 0x01 0x2c.
        stream.send.push_back(static_cast<uint8_t>(length >> 8));
        stream.send.push_back(static_cast<uint8_t>(length & 0xff));
        stream.send.insert(stream.send.end(), request->query.begin(), request->query.end());
        pending_writes_.push_back(stream_id);
        tracelog(log_, "{}: Sending request, id: {}", options_.address, id);
        // Copied because `id` refers into the table, whose entry may be gone after flush().
        const uint64_t request_id = id;
        Request* sent = request.get();
        if (reading_) {
            // The flush after the read sends it.
            sent->sent = true;
            last_activity_ns_ = now_ns();
            continue;
        }
        if (rc = flush(); rc != 0) {
            if (!alive.expired()) {
                disconnect(fmt::format("Sending request error: {}, id: {}", rc, request_id));
            }
            return;
        }
        if (alive.expired()) {
            return;
        }
        sent->sent = true;
        last_activity_ns_ = now_ns();
        // A reply may already have completed requests: the table may have changed.
        if (requests_.find(request_id) == requests_.end()) {
            break;
        }
    }
    if (!requests_.empty()) {
        start_req_idle_timer();
    } else {
        stop_timer(short_timeout_timer_);
    }
    update_keepalive_window_timer();
}

// Builds and sends packets until ngtcp2 has nothing more to write. One packet may take data from
// several streams, and packets are also built without stream data, for handshake messages,
// acknowledgements and probes.
int DoqUpstream::write_streams() {
    if (conn_ == nullptr) {
        return kSendFailed;
    }
    std::weak_ptr<bool> alive = alive_;
    for (;;) {
        int64_t stream_id = -1;
        ngtcp2_vec data{};
        size_t data_count = 0;
        Stream* stream = nullptr;
        // Finds the first queued stream with bytes not yet handed over, dropping entries that are
        // closed or finished. With no connection-level credit left the queue stays as it is, and
        // only packets without query data are written.
        while (!pending_writes_.empty() && ngtcp2_conn_get_max_data_left(conn_.get()) > 0) {
            auto it = streams_.find(pending_writes_.front());
            if (it != streams_.end()) {
                Stream& s = it->second;
                // read_position counts bytes that ngtcp2 has taken but the server has not
                // acknowledged, so this sum is the first byte not yet handed over. With 20 of 52
                // bytes taken it is 0 + 20; once those are acknowledged it is 20 + 0, the same
                // place.
                size_t offset = s.acked + static_cast<size_t>(s.read_position);
                if (s.send.size() > offset) {
                    stream_id = it->first;
                    stream = &s;
                    data.base = s.send.data() + offset;
                    data.len = s.send.size() - offset;
                    data_count = 1;
                    break;
                }
            }
            pending_writes_.pop_front();
        }
        // Lets ngtcp2 leave a packet open for data from another stream; it then returns
        // NGTCP2_ERR_WRITE_MORE and no finished packet.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (data_count > 0) {
            // The whole rest of the query is offered, so its end is the end of the stream. ngtcp2
            // sets the mark only if it takes all of it.
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        tracelog(log_, "{}: {}(): data={}, wpos={}, buf_size={}, size={}, left={}, max_pktlen={}", options_.address,
                 "write_streams", data_count > 0, stream != nullptr ? stream->read_position : 0,
                 stream != nullptr ? stream->send.size() : 0, data.len, data.len, max_packet_size_);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize taken = -1;
        ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn_.get(), &ps.path, &pi, send_buffer_.data(), max_packet_size_, &taken, flags,
                                      stream_id, data_count > 0 ? &data : nullptr, data_count, now_ns());
        if (alive.expired()) {
            return kSendFailed;
        }
        // The packet is still open. The position has to advance now, or the next pass would add
        // the same bytes again. That pass either adds another stream or, with none left, completes
        // the packet.
        if (n == NGTCP2_ERR_WRITE_MORE) {
            if (stream != nullptr && taken > 0) {
                stream->read_position += static_cast<int32_t>(taken);
            }
            continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            warnlog(log_, "{}: Can't write stream {} because: {}", options_.address, stream_id,
                    ngtcp2_strerror(static_cast<int>(n)));
            // The stream at the front cannot take data; taking it off the queue keeps the loop
            // from offering it again and again.
            if (!pending_writes_.empty()) {
                pending_writes_.pop_front();
            }
            continue;
        }
        if (n < 0) {
            errlog(log_, "{}: ngtcp2_conn_write_stream: {}", options_.address, ngtcp2_strerror(static_cast<int>(n)));
            return kWriteFailed;
        }
        // The normal end: nothing is left to send, or congestion control does not allow more for
        // now.
        if (n == 0) {
            return 0;
        }
        if (stream != nullptr && taken > 0) {
            stream->read_position += static_cast<int32_t>(taken);
        }
        send_buffer_fill_ += static_cast<size_t>(n);
        if (recording_) {
            initial_flight_.emplace_back(send_buffer_.data(), send_buffer_.data() + n);
        }
        SocketContext* context = socket_of_moment();
        // send_buffer_fill_ keeps its value here, which is how the next flush() knows that a
        // finished packet is still waiting.
        if (context == nullptr) {
            errlog(log_, "{}: {}(): no socket to send data on", options_.address, "send_packet");
            return kSendFailed;
        }
        if (int rc = send_packet(context, send_buffer_.data(), send_buffer_fill_); rc != 0) {
            return rc;
        }
    }
}

// Collects a reply until the server ends the stream. Even a complete message is held until then,
// while one longer than its prefix announces fails as soon as that shows.
int DoqUpstream::recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t /*offset*/,
                                  const uint8_t* data, size_t length, void* user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<DoqUpstream*>(user_data);
    // The bytes are ours now: the peer may send as many again.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
    ngtcp2_conn_extend_max_offset(conn, length);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) {
        warnlog(self->log_, "{}: Stream died", self->options_.address);
        return 0;
    }
    std::weak_ptr<bool> alive = self->alive_;
    Stream& stream = it->second;
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    const uint64_t request_id = stream.request_id;
    // The usual short reply arrives in one piece and is parsed in place without being copied.
    if (fin && stream.receive.empty()) {
        if (reply_framing(Uint8View{data, length}) == RF_OVERSIZE) {
            self->fail_request(request_id, make_error(DE_BAD_RESPONSE, "Reply longer than its length prefix"));
            ngtcp2_conn_shutdown_stream(conn, stream_id, NGTCP2_NO_ERROR);
        } else {
            self->process_reply(request_id, data, length);
        }
    } else {
        stream.receive.insert(stream.receive.end(), data, data + length);
        const Uint8Vector& got = stream.receive;
        // A reply is bounded by its own framing: more bytes than announced end the request.
        if (reply_framing(got) == RF_OVERSIZE) {
            self->fail_request(request_id, make_error(DE_BAD_RESPONSE, "Reply longer than its length prefix"));
            stream.receive.clear();
            ngtcp2_conn_shutdown_stream(conn, stream_id, NGTCP2_NO_ERROR);
        } else if (fin) {
            // Moved to a local because process_reply() may resume code that changes or destroys
            // the stream table while the bytes are still in use.
            Uint8Vector whole = std::move(stream.receive);
            self->process_reply(request_id, whole.data(), whole.size());
        }
    }
    return alive.expired() ? NGTCP2_ERR_DROP_CONN : 0;
}

int DoqUpstream::acked_stream_data_offset(ngtcp2_conn* /*conn*/, int64_t stream_id, uint64_t /*offset*/,
                                          uint64_t length, void* user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<DoqUpstream*>(user_data);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) {
        return 0;
    }
    Stream& stream = it->second;
    // Acknowledged bytes move from read_position to acked, which leaves their sum unchanged. For a
    // 52-byte query sent in full, an acknowledgement of 30 gives 30 and 22, and one for the other
    // 22 gives 52 and 0, after which the buffer is released.
    stream.acked = std::min(stream.send.size(), stream.acked + length);
    stream.read_position -= static_cast<int32_t>(length);
    if (stream.read_position < 0) {
        errlog(self->log_, "{}: read_position={} datalen={}", self->options_.address, stream.read_position, length);
    }
    if (stream.acked == stream.send.size()) {
        // Fully acknowledged: the query's bytes are no longer needed.
        stream.send = {};
        // Reset together with the buffer, so that write_streams() compares an offset of 0 with a
        // size of 0 and drops the stream from its queue.
        stream.acked = 0;
    }
    return 0;
}

int DoqUpstream::stream_close(ngtcp2_conn* /*conn*/, uint32_t /*flags*/, int64_t stream_id, uint64_t /*app_error_code*/,
                              void* user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<DoqUpstream*>(user_data);
    self->streams_.erase(stream_id);
    // Requests left over when the stream limit was hit may now be able to go out. This is posted
    // because the callback runs inside ngtcp2.
    self->send_requests_soon();
    return 0;
}

void DoqUpstream::fail_request(uint64_t request_id, Error<DnsError> error) {
    auto it = requests_.find(request_id);
    if (it == requests_.end()) {
        return;
    }
    // Removed from the table before the timers are updated, since both look at whether requests
    // remain. The exchange resumes only when the local pointer is destroyed on return, by which
    // time the error is stored and the members are no longer needed.
    std::unique_ptr<Request> request = std::move(it->second);
    requests_.erase(it);
    last_activity_ns_ = now_ns();
    update_req_idle_timer();
    update_keepalive_window_timer();
    request->waiter->error = std::move(error);
}

// A reply to a request that has timed out finds no entry: the timers are refreshed and the data is
// dropped. Otherwise the result is stored in the waiter and the exchange resumes when `request` is
// destroyed on return.
void DoqUpstream::process_reply(uint64_t request_id, const uint8_t* data, size_t length) {
    std::unique_ptr<Request> request;
    if (auto it = requests_.find(request_id); it != requests_.end()) {
        request = std::move(it->second);
        requests_.erase(it);
        last_activity_ns_ = now_ns();
    }
    update_req_idle_timer();
    update_keepalive_window_timer();
    if (request == nullptr) {
        return;
    }
    ldns_status status = LDNS_STATUS_OK;
    request->waiter->reply = parse_reply(Uint8View{data, length}, &status);
    if (request->waiter->reply == nullptr) {
        dbglog(log_, "{}: Failed to parse reply for [{}]: {}", options_.address, request_id, ldns_status_name(status));
    }
}

// Compares what has arrived with the two-byte prefix. Bytes 0x01 0x2c announce 300, so 302 bytes
// are complete, 301 need more and 303 are too many. With fewer than two bytes the length is not
// known yet.
DoqUpstream::ReplyFraming DoqUpstream::reply_framing(Uint8View received) {
    if (received.size() < 2) {
        return RF_MORE;
    }
    const size_t announced = 2 + ((size_t{received[0]} << 8) | received[1]);
    if (received.size() > announced) {
        return RF_OVERSIZE;
    }
    return received.size() == announced ? RF_COMPLETE : RF_MORE;
}

// Skips the length prefix. Input too short to have one is passed on whole and fails to parse,
// which gives null and leaves the reason in `status`. The packet that ldns allocates is owned by
// the returned pointer.
ldns_pkt_ptr DoqUpstream::parse_reply(Uint8View data, ldns_status* status) {
    Uint8View message = data.size() >= 2 ? data.subspan(2) : data;
    ldns_pkt* packet = nullptr;
    *status = ldns_wire2pkt(&packet, message.data(), message.size());
    return *status == LDNS_STATUS_OK ? ldns_pkt_ptr{packet} : nullptr;
}

// Leaves a running timer alone, so a steady flow of new queries cannot keep putting off the moment
// when a silent connection is given up.
void DoqUpstream::start_req_idle_timer() {
    if (state_ != RUN || uv_is_active(reinterpret_cast<uv_handle_t*>(short_timeout_timer_->raw())) != 0) {  // NOLINT
        return;
    }
    start_timer(short_timeout_timer_, config_.timeout * 2, on_short_timeout);
    dbglog(log_, "{}: Short timeout timer set to {}", options_.address, config_.timeout * 2);
}

// Called when a reply arrives or a request is failed. Unlike start_req_idle_timer() it begins the
// period anew, because the server has shown that it is alive; with a timeout of 5 s the connection
// gets another 10 s.
void DoqUpstream::update_req_idle_timer() {
    stop_timer(short_timeout_timer_);
    if (!requests_.empty()) {
        start_timer(short_timeout_timer_, config_.timeout * 2, on_short_timeout);
        dbglog(log_, "{}: Short timeout timer reset to {}", options_.address, config_.timeout * 2);
    } else {
        dbglog(log_, "{}: Short timeout timer stopped", options_.address);
    }
}

// Runs the timer only while a confirmed connection has no requests; in other cases it is stopped.
void DoqUpstream::update_keepalive_window_timer() {
    if (state_ != RUN || !requests_.empty() || keepalive_window_.count() <= 0) {
        stop_timer(keepalive_window_timer_);
        return;
    }
    const uint64_t window_ns = static_cast<uint64_t>(keepalive_window_.count()) * 1'000'000ULL;
    uint64_t delay_ns = window_ns;
    const uint64_t now = now_ns();
    // Counts from the last activity, not from now. With a window of 10 s and activity 4 s ago the
    // timer gets 6 s; after 12 s it gets 0 and fires on the next turn. With no activity recorded,
    // the full window applies.
    if (last_activity_ns_ != 0 && last_activity_ns_ < now) {
        const uint64_t since = now - last_activity_ns_;
        delay_ns = since >= window_ns ? 0 : window_ns - since;
    }
    Millis delay = ceil_millis(delay_ns);
    start_timer(keepalive_window_timer_, delay, on_keepalive_window);
    tracelog(log_, "{}: Keep-alive window timer set to {} ms", options_.address, delay.count());
}

}  // namespace hc::dns
