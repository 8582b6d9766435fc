/*
 * Sends DNS queries to one server over UDP or TCP from a libevent loop and hands each answer, or
 * its failure, to the owner's handler. A query leaves with an id of the client's own, and the
 * caller's id is put back when the answer comes. What cannot go out yet waits, TCP queries for a
 * writable connection and UDP ones for room in a window, with its deadline already running. A
 * single timer serves the earliest deadline. The owner's handler may send again from inside a
 * callback, so bookkeeping is settled before it runs.
 */
#include "keelway/vpn/dns/dns_client.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <event2/event.h>

namespace hc {

namespace {

// The sockets never time out by themselves (0 is none): the client keeps its own deadlines.
constexpr std::chrono::milliseconds kNoTimeout{0};

// Deadlines are compared on the steady clock, so a change of the wall clock neither expires nor
// prolongs a request.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Big-endian, as DNS puts numbers on the wire: bytes 0x12 0x34 read as 0x1234. The caller makes
// sure that two bytes are there.
uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void write16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xff);
}

// Room for a window of answers that arrive while the VPN loop is busy elsewhere: 4 MiB,
// beyond the system's limit only with the privilege to pass it.
void reserve_udp_receive_room(int fd) {
    constexpr int kBytes = 4 << 20;
    // SO_RCVBUFFORCE passes the system limit but needs CAP_NET_ADMIN. Without it the plain option
    // is tried, which the kernel caps at its limit; a failure there is ignored, since the socket
    // still works with a smaller buffer.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kBytes, sizeof(kBytes)) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBytes, sizeof(kBytes));
    }
}

}  // namespace

DnsClient::DnsClient(Parameters&& parameters) : parameters_(std::move(parameters)) {}

DnsClient::~DnsClient() {
    // Sockets close without any event reaching the owner.
    udp_socket_.reset();
    tcp_.reset();
    dropped_tcp_.clear();
    // The pending task captures this and touches dropped_tcp_, so its handle is reset here, before
    // the members go away.
    destroy_dropped_task_.reset();
    timer_.reset();
}

// Has to succeed before the first UDP send(), because write_request() uses the UDP socket without
// a null check. The TCP socket is not made here: the first TCP query opens it.
bool DnsClient::init() {
    timer_.reset(evtimer_new(vpn_event_loop_get_base(parameters_.ev_loop), &DnsClient::timer_handler, this));
    if (timer_ == nullptr) {
        infolog(log_, "[{}]: evtimer_new failed", parameters_.name);
        return false;
    }
    UdpSocketParameters udp{
        .ev_loop = parameters_.ev_loop,
        .handler = {&DnsClient::udp_socket_handler, this},
        .timeout = kNoTimeout,
        .peer = parameters_.udp_server,
        .socket_manager = parameters_.socket_manager,
        .tag = {},
    };
    udp_socket_.reset(udp_socket_create(udp));
    if (udp_socket_ == nullptr) {
        infolog(log_, "[{}]: udp_socket_create failed", parameters_.name);
        return false;
    }
    reserve_udp_receive_room(udp_socket_get_fd(udp_socket_.get()));
    udp_receive_buffer_.resize(MAX_UDP_MESSAGE);
    return true;
}

// The returned id is the client's own, the one the handler later sees in the response, not the one
// inside the query. With false the request was not accepted and no response follows for it. With
// true it was either written or stored for later.
DnsClient::SendResult DnsClient::send(const uint8_t* query, size_t length, bool tcp) {
    uint16_t id = next_id_++;
    // The first two bytes are the DNS id, which is read and replaced below, so anything shorter
    // cannot be handled.
    if (length < 2) {
        warnlog(log_, "[{}]: Request is malformed", parameters_.name);
        return {id, false};
    }
    // Neither the TCP length prefix nor a UDP datagram can carry more; a cut query
    // would leave corrupted.
    if (length > MAX_UDP_MESSAGE) {
        warnlog(log_, "[{}]: Request is too long: {} bytes", parameters_.name, length);
        return {id, false};
    }
    // The 16-bit id wraps from 65535 to 0, so a long-lived request may still hold it. Reusing it
    // would mix up two answers. The counter has already moved on, so the next call tries another
    // id.
    if (in_flight_requests_.contains(id) || deferred_requests_.contains(id)) {
        dbglog(log_, "[{}]: Request with the same id is already in-flight", parameters_.name);
        return {id, false};
    }
    // Widened to 64 bits before multiplying: 5000 ms is 5,000,000,000 ns, which no longer fits in
    // 32 bits.
    int64_t deadline = now_ns() + static_cast<int64_t>(parameters_.timeout_ms) * 1'000'000;
    // A new UDP query also queues when others are waiting, even if the window has room, so that it
    // cannot overtake them. This keeps waiting_udp_ ordered by deadline, as the timeout is the
    // same for all, and timer_handler() relies on that by looking at the front alone.
    if (!tcp && (udp_in_flight_ >= UDP_WINDOW || !waiting_udp_.empty())) {
        dbglog(log_, "[{}]: Waiting for room among the UDP requests, id={}", parameters_.name, id);
        waiting_udp_.push_back({id, deadline});
        // deferred_requests_ holds the bytes of waiting UDP and TCP queries alike. What tells them
        // apart is where the deadline sits: in waiting_udp_ for UDP, in deferred_deadlines_ for
        // TCP.
        deferred_requests_.emplace(id, Uint8Vector(query, query + length));
    } else if (write_request(query, length, id, tcp)) {
        add_in_flight(id, read16(query), deadline, tcp);
    } else {
        // Reached for TCP alone, since write_request() returns true for UDP. The query goes out
        // from send_deferred_requests() once the connection is up or writable again.
        deferred_deadlines_.emplace(deadline, id);
        deferred_requests_.emplace(id, Uint8Vector(query, query + length));
    }
    // A timer already pending was set for an earlier request, which with an equal timeout expires
    // no later than this one, so it is left as it is.
    if (timer_ != nullptr && evtimer_pending(timer_.get(), nullptr) == 0) {
        dbglog(log_, "[{}]: Next timeout in {} s, {} us", parameters_.name, parameters_.timeout_ms / 1000,
               (parameters_.timeout_ms % 1000) * 1000);
        arm_timer(static_cast<int64_t>(parameters_.timeout_ms) * 1'000'000);
    }
    return {id, true};
}

// Keeps three things in step: the request, its deadline entry and the count of UDP requests. The
// stored multimap iterator lets raise_response() erase exactly this entry, even when several share
// a deadline; it stays valid while other entries come and go.
void DnsClient::add_in_flight(uint16_t id, uint16_t caller_id, Clock deadline, bool tcp) {
    in_flight_requests_[id] = InFlight{caller_id, in_flight_deadlines_.emplace(deadline, id), tcp};
    if (!tcp) {
        ++udp_in_flight_;
    }
}

// Fills the window from the front of the queue. It is called wherever slots may have come free:
// after a UDP datagram, after time-outs and after a disconnect.
void DnsClient::send_waiting_udp() {
    while (udp_in_flight_ < UDP_WINDOW && !waiting_udp_.empty()) {
        WaitingUdp next = waiting_udp_.front();
        waiting_udp_.pop_front();
        auto it = deferred_requests_.find(next.id);
        if (it == deferred_requests_.end()) {
            continue;
        }
        write_request(it->second.data(), it->second.size(), next.id, false);
        // The deadline is the one given in send(), so time spent waiting for room counts towards
        // the timeout.
        add_in_flight(next.id, read16(it->second.data()), next.deadline, false);
        deferred_requests_.erase(it);
    }
}

// Returns false when a TCP query could not be written now; the caller then keeps its bytes. With
// no connection and no attempt under way it also starts one, so a stored query has something to
// wait for.
bool DnsClient::write_request(const uint8_t* query, size_t length, uint16_t id, bool tcp) {
    if (tcp) {
        if (tcp_ == nullptr || connecting_) {
            dbglog(log_, "[{}]: Not connected, id={}", parameters_.name, id);
            if (!connecting_) {
                connect_socket();
            }
            return false;
        }
        // No room to write: TCP_SOCKET_EVENT_WRITE_FLUSH later brings the stored queries back
        // through send_deferred_requests().
        if (tcp_socket_available_to_write(tcp_->socket.get()) == 0) {
            dbglog(log_, "[{}]: Socket write blocked, id={}", parameters_.name, id);
            return false;
        }
        // DNS over TCP puts a two-byte length before the message. The prefix also carries the new
        // id in place of the query's first two bytes, so a 40-byte query goes out as 0x00 0x28,
        // the id, then the 38 bytes from query + 2.
        uint8_t prefix[4];
        write16(prefix, static_cast<uint16_t>(length));
        write16(prefix + 2, id);
        tcp_socket_write(tcp_->socket.get(), prefix, sizeof(prefix));
        tcp_socket_write(tcp_->socket.get(), query + 2, length - 2);
    } else {
        // Copied because the id is overwritten and the caller's query is const.
        udp_send_buffer_.assign(query, query + length);
        write16(udp_send_buffer_.data(), id);
        // A datagram the system drops shows up as a time-out.
        udp_socket_write(udp_socket_.get(), udp_send_buffer_.data(), udp_send_buffer_.size());
    }
    dbglog(log_, "[{}]: Request sent over {}, id={}", parameters_.name, tcp ? "TCP" : "UDP", id);
    return true;
}

void DnsClient::connect_socket() {
    infolog(log_, "[{}]: Connecting TCP socket to {}", parameters_.name, parameters_.tcp_server.str());
    drop_tcp_connection();
    auto connection = std::make_unique<TcpConnection>();
    // The handler argument is the connection, not the client, so that an event can be matched to
    // the connection it came from.
    connection->client = this;
    TcpSocketParameters params{
        .ev_loop = parameters_.ev_loop,
        .handler = {&DnsClient::tcp_socket_handler, connection.get()},
        .timeout = kNoTimeout,
        .socket_manager = parameters_.socket_manager,
        .read_threshold = 0,
        .tag = {},
    };
    connection->socket.reset(tcp_socket_create(params));
    if (connection->socket == nullptr) {
        warnlog(log_, "[{}]: tcp_socket_connect(): ({}) {}", parameters_.name, -1, "tcp_socket_create failed");
        return;
    }
    // Stored before connecting, so that drop_tcp_connection() can dispose of it if the call fails
    // at once. Stored queries then stay until their deadline or until a later TCP send() starts
    // another attempt.
    tcp_ = std::move(connection);
    TcpSocketConnectParameters connect{.peer = &parameters_.tcp_server};
    VpnError error = tcp_socket_connect(tcp_->socket.get(), connect);
    if (error.code != 0) {
        warnlog(log_, "[{}]: tcp_socket_connect(): ({}) {}", parameters_.name, error.code,
                error.text != nullptr ? error.text : "");
        drop_tcp_connection();
        return;
    }
    connecting_ = true;
}

// Retires the connection without destroying it, since this may run inside a callback of that very
// socket. Clearing alive mutes its further events, and a task on the loop frees it later. The
// reader is replaced so that half a message from the old stream is not joined to the start of a
// new one. connecting_ is left to the callers.
void DnsClient::drop_tcp_connection() {
    tcp_reader_ = dns::TcpDnsBuffer{};
    ++tcp_generation_;
    if (tcp_ == nullptr) {
        return;
    }
    tcp_->alive = false;
    dropped_tcp_.push_back(std::move(tcp_));
    // Several connections dropped before the task runs share that one task.
    if (!destroy_dropped_task_.has_value()) {
        destroy_dropped_task_ = event_loop::submit(parameters_.ev_loop, [this] {
            destroy_dropped_task_.release();
            dropped_tcp_.clear();
        });
    }
}

void DnsClient::on_connected() {
    connecting_ = false;
    dbglog(log_, "[{}]: Connected", parameters_.name);
    tcp_socket_set_read_enabled(tcp_->socket.get(), true);
    send_deferred_requests();
}

void DnsClient::on_connect_failed(int code, std::string_view text) {
    // Cleared before the handlers run, so that a TCP query sent from one of them starts a new
    // connection attempt.
    connecting_ = false;
    drop_tcp_connection();
    dbglog(log_, "[{}]: Failed to connect: ({}) {}", parameters_.name, code, text);
    // Moved into locals because a handler may call send(), which inserts into these maps while the
    // loop is still walking them. The clear() calls are needed as a moved-from container has no
    // guaranteed content.
    std::multimap<Clock, uint16_t> deadlines = std::move(deferred_deadlines_);
    deferred_deadlines_.clear();
    std::unordered_map<uint16_t, Uint8Vector> requests = std::move(deferred_requests_);
    deferred_requests_.clear();
    for (const auto& [deadline, id] : deadlines) {
        if (requests.erase(id) != 0) {
            raise_response(id, nullptr, 0);
        }
    }
}

void DnsClient::on_tcp_disconnected() {
    dbglog(log_, "[{}]: Socket disconnected", parameters_.name);
    drop_tcp_connection();
    // Every in-flight request fails: the UDP ones as well, since the proxy behind both
    // listeners is evidently gone.
    std::unordered_map<uint16_t, InFlight> in_flight = std::move(in_flight_requests_);
    in_flight_requests_.clear();
    in_flight_deadlines_.clear();
    udp_in_flight_ = 0;
    // The maps are already empty here, which is fine: with null data raise_response() does not
    // look the id up, it just reports the failure.
    for (const auto& [id, request] : in_flight) {
        raise_response(id, nullptr, 0);
    }
    send_waiting_udp();
    // TCP queries that were never written survive the disconnect with their old deadlines and need
    // a new connection. A handler above may have started one by sending, hence the checks.
    if (!deferred_deadlines_.empty() && tcp_ == nullptr && !connecting_) {
        connect_socket();
    }
}

void DnsClient::on_tcp_read(Uint8View bytes) {
    // Remembered as a number, because tcp_ being set proves nothing: a new connection may already
    // stand in place of the one these bytes came from.
    uint64_t generation = tcp_generation_;
    do {
        bytes = tcp_reader_.store(bytes);
        std::optional<Uint8Vector> answer = tcp_reader_.extract_packet();
        if (!answer.has_value()) {
            // In a do-while, continue goes to the condition, so an incomplete message ends the
            // loop once the input is used up. The part received so far stays in tcp_reader_ for
            // the next read.
            continue;
        }
        if (answer->size() <= 1) {
            dbglog(log_, "[{}]: Response is too short, skipping", parameters_.name);
            continue;
        }
        raise_response(read16(answer->data()), answer->data(), answer->size());
        if (generation != tcp_generation_) {
            // The owner's handler made the client drop this connection: the rest of its
            // bytes belong to nobody.
            return;
        }
    } while (!bytes.empty());
}

void DnsClient::on_udp_read(uint8_t* datagram, size_t size) {
    if (size <= 1) {
        dbglog(log_, "[{}]: Response is too short: {}", parameters_.name, size);
        return;
    }
    raise_response(read16(datagram), datagram, size);
    // Runs after the handler, so a UDP query sent from it joins the queue behind those already
    // waiting.
    send_waiting_udp();
}

// With data this is an answer: the request is looked up and removed from the bookkeeping here.
// With null data it is a failure, and the caller must have removed the request beforehand. An
// answer to an unknown id, such as one arriving after its time-out or a duplicate, is dropped.
void DnsClient::raise_response(uint16_t id, uint8_t* data, size_t length) {
    if (data != nullptr) {
        auto it = in_flight_requests_.find(id);
        if (it == in_flight_requests_.end()) {
            dbglog(log_, "[{}]: Request not found, id={}", parameters_.name, id);
            return;
        }
        // If the caller's id was 0x1234 and the client sent the query as 7, the answer arrives
        // with 0x0007, gets 0x1234 written back in place, and the handler is told id 7. This must
        // come before the entry is erased below.
        write16(data, it->second.caller_id);
        in_flight_deadlines_.erase(it->second.deadline);
        if (!it->second.tcp) {
            --udp_in_flight_;
        }
        in_flight_requests_.erase(it);
        dbglog(log_, "[{}]: Read DNS response, id={}, size={}", parameters_.name, id, length);
    }
    if (parameters_.handler.func != nullptr) {
        DnsClientResponse response{id, data, data != nullptr ? length : 0};
        parameters_.handler.func(parameters_.handler.arg, DNS_CLIENT_EVENT_RESPONSE, &response);
    }
}

void DnsClient::raise_protect(void* record) {
    if (parameters_.handler.func != nullptr) {
        parameters_.handler.func(parameters_.handler.arg, DNS_CLIENT_EVENT_PROTECT_SOCKET, record);
    }
}

void DnsClient::send_deferred_requests() {
    // Works on a copy, earliest deadline first, since the loop erases from deferred_deadlines_ as
    // it goes.
    std::vector<std::pair<Clock, uint16_t>> order(deferred_deadlines_.begin(), deferred_deadlines_.end());
    for (const auto& [deadline, id] : order) {
        auto it = deferred_requests_.find(id);
        if (it == deferred_requests_.end()) {
            continue;
        }
        if (!write_request(it->second.data(), it->second.size(), id, true)) {
            // If this query cannot be written, the later ones would not fit either. They keep
            // their place and deadlines until the next flush or connect event.
            break;
        }
        add_in_flight(id, read16(it->second.data()), deadline, true);
        deferred_requests_.erase(it);
        // Several queries may share a deadline, so the entries with this key are searched for the
        // one with this id; erasing by key would drop the others' deadlines too.
        for (auto d = deferred_deadlines_.lower_bound(deadline); d != deferred_deadlines_.end() && d->first == deadline;
             ++d) {
            if (d->second == id) {
                deferred_deadlines_.erase(d);
                break;
            }
        }
    }
    dbglog(log_, "[{}]: Remaining unsent: {}", parameters_.name, deferred_requests_.size());
}

void DnsClient::arm_timer(int64_t delay_ns) {
    if (delay_ns < 0) {
        delay_ns = 0;
    }
    // 1,500,000,000 ns becomes 1 s and 500,000 us. The rest below a microsecond is cut off; should
    // the timer fire that much early, timer_handler() finds nothing expired and arms it again.
    timeval tv{static_cast<time_t>(delay_ns / 1'000'000'000),
               static_cast<suseconds_t>((delay_ns % 1'000'000'000) / 1000)};
    evtimer_add(timer_.get(), &tv);
}

void DnsClient::timer_handler(int /*fd*/, short /*what*/, void* arg) {
    auto* self = static_cast<DnsClient*>(arg);
    int64_t now = now_ns();

    // Every deadline entry belongs to a request still in flight: both leave together
    // before any handler runs.
    std::vector<uint16_t> expired;
    // upper_bound() takes in deadlines equal to now, matching the <= used for waiting_udp_ below.
    auto end = self->in_flight_deadlines_.upper_bound(now);
    for (auto it = self->in_flight_deadlines_.begin(); it != end; ++it) {
        expired.push_back(it->second);
        auto request = self->in_flight_requests_.find(it->second);
        if (!request->second.tcp) {
            --self->udp_in_flight_;
        }
        self->in_flight_requests_.erase(request);
    }
    self->in_flight_deadlines_.erase(self->in_flight_deadlines_.begin(), end);
    std::vector<uint16_t> expired_deferred;
    auto deferred_end = self->deferred_deadlines_.upper_bound(now);
    for (auto it = self->deferred_deadlines_.begin(); it != deferred_end; ++it) {
        expired_deferred.push_back(it->second);
    }
    // With the deadline entries gone, a handler run below cannot cause an expired query to be sent
    // after all. The bytes stay in deferred_requests_ until its turn, which keeps the id taken.
    self->deferred_deadlines_.erase(self->deferred_deadlines_.begin(), deferred_end);
    while (!self->waiting_udp_.empty() && self->waiting_udp_.front().deadline <= now) {
        expired_deferred.push_back(self->waiting_udp_.front().id);
        self->waiting_udp_.pop_front();
    }

    // The handler may send new queries from here; each keeps the deadline it gets.
    for (uint16_t id : expired) {
        dbglog(self->log_, "[{}]: Request timed out, id={}", self->parameters_.name, id);
        self->raise_response(id, nullptr, 0);
    }
    for (uint16_t id : expired_deferred) {
        if (self->deferred_requests_.erase(id) != 0) {
            dbglog(self->log_, "[{}]: Deferred request timed out, id={}", self->parameters_.name, id);
            self->raise_response(id, nullptr, 0);
        }
    }
    // The time-outs may have freed window slots. This comes before the next deadline is chosen, so
    // that moved requests are counted where they now are.
    self->send_waiting_udp();

    std::optional<int64_t> next;
    for (const Deadlines* deadlines : {&self->in_flight_deadlines_, &self->deferred_deadlines_}) {
        if (!deadlines->empty() && (!next.has_value() || deadlines->begin()->first < *next)) {
            next = deadlines->begin()->first;
        }
    }
    if (!self->waiting_udp_.empty() && (!next.has_value() || self->waiting_udp_.front().deadline < *next)) {
        next = self->waiting_udp_.front().deadline;
    }
    // Nothing is outstanding, so the timer stays idle until send() finds it not pending and arms
    // it.
    if (!next.has_value()) {
        return;
    }
    // A send from one of the handlers above may have armed the timer for its own, later
    // deadline; the earliest one decides.
    int64_t ms = (*next - now) / 1'000'000;
    dbglog(self->log_, "[{}]: Next timeout in {} s, {} us", self->parameters_.name, ms / 1000, (ms % 1000) * 1000);
    self->arm_timer(*next - now);
}

void DnsClient::tcp_socket_handler(void* arg, int what, void* data) {
    auto* connection = static_cast<TcpConnection*>(arg);
    // A dropped connection can still deliver events until it is destroyed. Its requests were dealt
    // with when it was dropped, so they are ignored.
    if (!connection->alive) {
        return;
    }
    DnsClient* self = connection->client;
    switch (what) {
        case TCP_SOCKET_EVENT_CONNECTED:
            self->on_connected();
            break;
        case TCP_SOCKET_EVENT_READABLE:
            // One event may stand for several chunks, so reading goes on until no data is left.
            // The connection object outlives this loop even when dropped inside it, because the
            // loop task frees it later; alive is therefore valid to test.
            while (connection->alive) {
                TcpSocketPeekResult chunk = tcp_socket_peek(connection->socket.get());
                if (chunk.status == TCP_SOCKET_PEEK_DATA) {
                    size_t size = chunk.size;
                    self->on_tcp_read({chunk.data, size});
                    // Drained after processing, as on_tcp_read() reads straight from the peeked
                    // chunk. If a handler caused a drop, the old socket is left alone.
                    if (connection->alive) {
                        tcp_socket_drain(connection->socket.get(), size);
                    }
                } else if (chunk.status == TCP_SOCKET_PEEK_EOF) {
                    self->on_tcp_disconnected();
                } else {
                    break;
                }
            }
            break;
        case TCP_SOCKET_EVENT_ERROR: {
            const auto* error = static_cast<const VpnError*>(data);
            std::string_view text = error->text != nullptr ? error->text : "";
            dbglog(self->log_, "[{}]: {}: ({}) {}", self->parameters_.name, "TCP_SOCKET_EVENT_ERROR", error->code,
                   text);
            // The same event reports both cases: a failed attempt fails the stored queries, while
            // the loss of a working connection fails those in flight.
            if (self->connecting_) {
                self->on_connect_failed(error->code, text);
            } else {
                self->on_tcp_disconnected();
            }
            break;
        }
        case TCP_SOCKET_EVENT_WRITE_FLUSH:
            self->send_deferred_requests();
            break;
        case TCP_SOCKET_EVENT_PROTECT:
            self->raise_protect(data);
            break;
        default:
            break;
    }
}

void DnsClient::udp_socket_handler(void* arg, int what, void* data) {
    auto* self = static_cast<DnsClient*>(arg);
    switch (what) {
        case UDP_SOCKET_EVENT_PROTECT:
            self->raise_protect(data);
            break;
        case UDP_SOCKET_EVENT_READABLE: {
            // Cleared so that the check after the loop does not report an error left over from
            // earlier code.
            errno = 0;
            while (self->udp_socket_ != nullptr) {
                ssize_t n = udp_socket_recv(self->udp_socket_.get(), self->udp_receive_buffer_.data(),
                                            self->udp_receive_buffer_.size());
                if (n < 0) {
                    break;
                }
                if (static_cast<size_t>(n) >= self->udp_receive_buffer_.size()) {
                    // The datagram filled the buffer, so it may have been cut: lost.
                    dbglog(self->log_, "[{}]: Response fills the {}-byte buffer, dropped", self->parameters_.name,
                           self->udp_receive_buffer_.size());
                    continue;
                }
                // An empty datagram gives n = 0, which is not an error here: on_udp_read() skips
                // it as too short and the loop goes on.
                self->on_udp_read(self->udp_receive_buffer_.data(), static_cast<size_t>(n));
            }
            int e = errno;
            // EAGAIN or EWOULDBLOCK is the normal end, meaning that the socket has been read
            // empty. Other errors are logged and the requests are left to their deadlines.
            if (e != 0 && e != EAGAIN && e != EWOULDBLOCK) {
                dbglog(self->log_, "[{}]: recv(): ({}) {}", self->parameters_.name, e, std::strerror(e));
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace hc
