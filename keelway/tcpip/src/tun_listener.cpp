/*
 * Joins the TCP/IP stack to the VPN engine. Stack events enter through tcpip_handler and are
 * raised to the engine as client events, while the engine's calls go back to the stack under the
 * same connection id. init opens the stack before that traffic can flow, and deinit closes it.
 * connections_ keeps, per id, the TCP bytes the engine has not taken yet, the bytes handed to the
 * stack but not yet reported sent, and the posted close and read tasks. A handler may close a
 * connection while its event is being raised, so entries are looked up again by id afterwards
 * instead of being kept by pointer.
 */
#include "keelway/tcpip/tun_listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "keelway/net/vpn_client.h"

namespace hc {

namespace {

constexpr uint32_t kDefaultMtu = 1500;

// A value outside the four cases leaves the switch and becomes a plain reject, so the stack still
// gets a definite answer.
TcpipAction action_of(ClientConnectResult result) {
    switch (result) {
        case CCR_PASS:
            return TCPIP_ACT_FORWARD;
        case CCR_DROP:
            return TCPIP_ACT_DROP;
        case CCR_REJECT:
            return TCPIP_ACT_REJECT;
        case CCR_UNREACH:
            return TCPIP_ACT_REJECT_UNREACHABLE;
    }
    return TCPIP_ACT_REJECT;
}

// Release callback for the copies made in process_client_packets; it has to be free() because
// those buffers come from malloc(). The first argument is the packet's context, passed as null
// there.
void free_packet(void*, uint8_t* data) {
    std::free(data);
}

}  // namespace

TunListener::TunListener(const VpnTunListenerConfig& config)
    : config_(config), mtu_(config.mtu == 0 ? kDefaultMtu : config.mtu) {
    // The path is copied into pcap_file_, so the caller's string does not have to outlive the
    // constructor. Clearing the pointer in config_ keeps a possibly dangling address from being
    // used later.
    if (config.pcap_file != nullptr) {
        pcap_file_ = config.pcap_file;
    }
    config_.pcap_file = nullptr;  // the listener's own copy is used
}

TunListener::~TunListener() = default;

// fd and tunnel exclude each other. With a descriptor the stack gets a duplicate of it; with fd at
// -1 the stack opens without one and is fed through process_client_packets. A failed init leaves
// stack_ null.
ClientListener::InitResult TunListener::init(VpnClient* engine, ClientHandler handler) {
    engine_ = engine;
    handler_ = handler;
    if (config_.fd != -1 && config_.tunnel != nullptr) {
        errlog(log_, "Passed both fd and tunnel to TUN listener");
        return InitResult_FAILURE;
    }
    // The stack closes the descriptor it reads; it gets a duplicate, so the device's own
    // descriptor is closed once, by the device.
    int fd = -1;
    if (config_.fd >= 0) {
        fd = fcntl(config_.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            // errno is saved first because the logging below may overwrite it.
            int error = errno;
            errlog(log_, "Failed to duplicate the TUN descriptor: ({}) {}", error, std::strerror(error));
            return InitResult_FAILURE;
        }
    }
    TcpipParameters params;
    params.tun_fd = fd;
    params.event_loop = engine_->ev_loop;
    params.mtu = mtu_;
    params.tcp_receive_buffer_size = config_.tcp_receive_buffer_size;
    params.tcp_send_buffer_size = config_.tcp_send_buffer_size;
    params.pcap_file = pcap_file_.has_value() ? pcap_file_->c_str() : nullptr;
    params.handler = &TunListener::tcpip_handler;
    params.handler_arg = this;
    stack_ = tcpip_open(&params);
    if (stack_ == nullptr) {
        if (fd >= 0) {
            close(fd);  // a stack that did not open took nothing over
        }
        errlog(log_, "Failed to initialize TCP/IP stack");
        deinit();
        return InitResult_FAILURE;
    }
    return InitResult_SUCCESS;
}

// stack_ is cleared after tcpip_close returns, since the close events raised on the way still
// reach the engine, which may call back into the listener. Clearing connections_ then destroys
// leftover entries together with their task handles, which cancels tasks that capture this.
void TunListener::deinit() {
    if (stack_ != nullptr) {
        // Reports every connection closed while the stack still exists.
        tcpip_close(stack_);
        stack_ = nullptr;
    }
    connections_.clear();
}

// The pointer holds until the entry is erased, which happens on the stack's closed event. Look the
// id up again after raising an event or calling into the stack.
TunListener::Connection* TunListener::find(uint64_t id) {
    auto it = connections_.find(id);
    return it != connections_.end() ? &it->second : nullptr;
}

void TunListener::complete_connect_request(uint64_t id, ClientConnectResult result) {
    tcpip_complete_connect_request(stack_, id, action_of(result));
}

// Closes from the event loop instead of from the current call, which may be running inside a stack
// callback. The task captures the id and not the entry, as the entry can be gone by then. The
// handle is released before the stack call, because the resulting closed event erases the entry
// that holds it.
void TunListener::post_close(uint64_t id, Connection& connection, bool graceful) {
    connection.close_task = event_loop::submit(engine_->ev_loop, [this, id, graceful] {
        if (Connection* c = find(id); c != nullptr) {
            c->close_task.release();  // running: its handle must not cancel it
        }
        tcpip_close_connection(stack_, id, graceful);
    });
}

// A graceful close waits while bytes are in flight: it only sets close_pending, and the DATA_SENT
// case in tcpip_handler posts the real close. With 3000 bytes in flight, reports of 2000 and 1000
// bring the count to 0 and the second one triggers it. An abortive close does not wait. The async
// flag matters just for closes that start here, as the delayed one is posted anyway.
void TunListener::close_connection(uint64_t id, bool graceful, bool async) {
    Connection* connection = find(id);
    if (connection == nullptr) {
        return;
    }
    if (graceful && connection->in_flight > 0) {
        connection->close_pending = true;
        return;
    }
    if (connection->in_flight > 0 || !connection->unread.empty()) {
        dbglog(log_, "[L:{}] Remaining unsent={} unread={}", id, connection->in_flight, connection->unread.size());
    }
    if (async) {
        // An abortive close stays abortive: a stream cut short must not look complete.
        post_close(id, *connection, graceful);
    } else {
        // The closed event erases the entry, so connection must not be used after this call.
        tcpip_close_connection(stack_, id, graceful);
    }
}

// Shares close_task with post_close, so a connection has one pending close at a time and the later
// request takes the slot.
void TunListener::close_connection_unreachable(uint64_t id) {
    Connection* connection = find(id);
    if (connection == nullptr) {
        return;
    }
    connection->close_task = event_loop::submit(engine_->ev_loop, [this, id] {
        if (Connection* c = find(id); c != nullptr) {
            c->close_task.release();
        }
        tcpip_reject_unreachable(stack_, id);
    });
}

ssize_t TunListener::send(uint64_t id, const uint8_t* data, size_t length) {
    Connection* connection = find(id);
    if (connection == nullptr) {
        return -1;
    }
    // New data would keep in_flight from draining and so hold back the close that is waiting for
    // it.
    if (connection->close_pending) {
        return 0;
    }
    int sent = tcpip_send(stack_, id, data, length);
    // A UDP send reports DATA_SENT from inside; the entry may be looked up again.
    if (sent >= 0) {
        if (Connection* c = find(id); c != nullptr) {
            // For UDP the DATA_SENT event has already subtracted the bytes: sending 100 takes
            // in_flight from 0 to -100 inside tcpip_send and back to 0 here. The count must
            // therefore stay signed.
            c->in_flight += sent;
        }
    }
    return sent;
}

void TunListener::consume(uint64_t id, size_t n) {
    if (n > 0) {
        tracelog(log_, "[L:{}] {}", id, n);
    }
    tcpip_consume(stack_, id, n);
}

TcpFlowCtrlInfo TunListener::flow_control_info(uint64_t id) {
    return tcpip_get_flow_control_info(stack_, id);
}

// Switching reading on does not deliver queued bytes from inside this call; it posts a task, so
// the caller is not re-entered by READ events. Repeating the current setting does nothing.
void TunListener::turn_read(uint64_t id, bool on) {
    Connection* connection = find(id);
    if (connection == nullptr || connection->read_enabled == on) {
        return;
    }
    tracelog(log_, "[L:{}] {}", id, on ? "on" : "off");
    connection->read_enabled = on;
    // One posted task is enough, since it drains as much of the queue as the handler accepts. With
    // an empty queue the next on_read delivers directly.
    if (!on || connection->read_task.has_value() || connection->unread.empty()) {
        return;
    }
    connection->read_task = event_loop::submit(engine_->ev_loop, [this, id] {
        Connection* c = find(id);
        if (c == nullptr) {
            return;
        }
        // Released before any event is raised, because a close from inside would destroy the
        // handle of the running task. If reading was switched off again meanwhile, read_out_queue
        // sees that and offers nothing.
        c->read_task.release();
        if (read_out_pending_data(id, *c) < 0) {
            close_connection(id, false, false);
        }
    });
}

// Drains the queue and then raises a read shutdown that was held back behind it. The flag is
// cleared before raising so that the shutdown is reported once, even if the handler comes back
// here.
int TunListener::read_out_pending_data(uint64_t id, Connection& connection) {
    int result = read_out_queue(id, connection);
    // The end of the client's sending follows the last of its data.
    if (Connection* still = find(id);
        result >= 0 && still != nullptr && still->read_shutdown_pending && still->unread.empty()) {
        still->read_shutdown_pending = false;
        raise(CLIENT_EVENT_READ_SHUTDOWN, &id);
    }
    return result;
}

// Returns 0 or the handler's negative result, not a byte count: on_read starts from this value to
// count the bytes of its own event, and bytes from earlier events must not be added to it.
int TunListener::read_out_queue(uint64_t id, Connection& connection) {
    while (connection.read_enabled && !connection.unread.empty()) {
        std::vector<uint8_t>& front = connection.unread.front();
        ClientReadEvent event{id, front.data(), front.size(), 0};
        raise(CLIENT_EVENT_READ, &event);
        if (event.result < 0) {
            return event.result;
        }
        // The handler may have closed the connection; the entry is then gone.
        Connection* still = find(id);
        if (still == nullptr) {
            return 0;
        }
        // A result larger than the buffer counts as all of it. If 400 of 1000 bytes are taken, the
        // other 600 are offered again at once, and the loop stops when an offer takes nothing.
        size_t taken = std::min(size_t(event.result), front.size());
        front.erase(front.begin(), front.begin() + ptrdiff_t(taken));
        if (front.empty()) {
            connection.unread.pop_front();
        } else if (taken == 0) {
            // Nothing taken: the rest waits for the next read or turn_read.
            break;
        }
    }
    return 0;
}

// Delivers stream data in order and queues what the engine does not take. With chunks of 1000 and
// 500 bytes and a handler that takes 600 and then 0, the result is 600, and pieces of 400 and 500
// bytes are queued. A negative result is passed to the stack and nothing of this event is queued.
void TunListener::on_read(TcpipReadEvent& event) {
    const uint64_t id = event.id;
    Connection* connection = find(id);
    if (connection == nullptr) {
        event.result = -1;
        return;
    }
    // 17 is UDP. Datagrams skip the queue, since their boundaries would be lost in a byte stream.
    if (connection->protocol == 17) {
        on_datagram(event, connection->read_enabled);
        return;
    }
    // Older bytes go first, or the stream would reach the engine out of order.
    int result = read_out_pending_data(id, *connection);
    if (result < 0) {
        event.result = result;
        return;
    }
    connection = find(id);
    if (connection == nullptr) {
        event.result = -1;
        return;
    }
    size_t chunk = 0;
    size_t offset = 0;  // bytes of the current chunk already taken
    // If reading is off or older bytes are still queued, the loop is skipped with chunk and offset
    // at 0, so the whole event is queued behind them.
    if (connection->read_enabled && connection->unread.empty()) {
        while (chunk < event.count) {
            const auto* base = static_cast<const uint8_t*>(event.chunks[chunk].iov_base);
            size_t length = event.chunks[chunk].iov_len - offset;
            if (length == 0) {
                ++chunk;
                offset = 0;
                continue;
            }
            ClientReadEvent read{id, base + offset, length, 0};
            raise(CLIENT_EVENT_READ, &read);
            if (read.result < 0) {
                result = read.result;
                break;
            }
            connection = find(id);
            if (connection == nullptr) {
                // Closed from inside the event: nothing is left to queue.
                event.result = result + read.result;
                return;
            }
            size_t taken = std::min(size_t(read.result), length);
            result += int(taken);
            offset += taken;
            // The handler may have switched reading off through turn_read. If that happens just as
            // a chunk is used up, offset equals its length and the queueing loop below skips it.
            if (!connection->read_enabled) {
                break;
            }
            if (offset == event.chunks[chunk].iov_len) {
                ++chunk;
                offset = 0;
            } else if (taken == 0) {
                // Nothing taken and reading left on: keep the rest rather than offer it forever.
                break;
            }
        }
    }
    if (result < 0) {
        event.result = result;
        return;
    }
    for (size_t i = chunk; i < event.count; ++i) {
        size_t skip = i == chunk ? offset : 0;
        const auto* base = static_cast<const uint8_t*>(event.chunks[i].iov_base);
        // Empty pieces are left out, because read_out_queue would otherwise raise a read of zero
        // bytes for them.
        if (event.chunks[i].iov_len > skip) {
            connection->unread.emplace_back(base + skip, base + event.chunks[i].iov_len);
        }
    }
    event.result = result;
}

// Offers the datagram once and reports its full length to the stack unless the handler fails. If
// 1000 of 1200 bytes are taken, 200 are dropped and the result is still 1200. With reading off the
// whole datagram is dropped the same way.
void TunListener::on_datagram(TcpipReadEvent& event, bool read_enabled) {
    const uint64_t id = event.id;
    // A reassembled datagram comes as a chain of chunks; the engine takes a datagram as one read.
    // Most are one chunk, offered where they lie.
    size_t total = 0;
    for (size_t i = 0; i < event.count; ++i) {
        total += event.chunks[i].iov_len;
    }
    // Taken out while the event runs, so that a datagram delivered from inside it gathers elsewhere.
    std::vector<uint8_t> gathered = std::move(datagram_);
    const uint8_t* data = event.count > 0 ? static_cast<const uint8_t*>(event.chunks[0].iov_base) : nullptr;
    if (event.count > 1) {
        gathered.clear();
        for (size_t i = 0; i < event.count; ++i) {
            const auto* base = static_cast<const uint8_t*>(event.chunks[i].iov_base);
            gathered.insert(gathered.end(), base, base + event.chunks[i].iov_len);
        }
        data = gathered.data();
    }
    int result = int(total);
    size_t taken = 0;
    if (read_enabled) {
        // An empty datagram is a datagram too (keepalives): it is offered like any other.
        ClientReadEvent read{id, data, total, 0};
        raise(CLIENT_EVENT_READ, &read);
        if (read.result < 0) {
            result = read.result;
        }
        // The negative case is clamped to 0 before the cast, which would otherwise turn it into a
        // huge size.
        taken = std::min(size_t(std::max(read.result, 0)), total);
    }
    // Handing the buffer back keeps its capacity for the next chained datagram. This comes before
    // the error return so that both paths do it.
    datagram_ = std::move(gathered);
    if (result < 0) {
        event.result = result;
        return;
    }
    if (!read_enabled || taken != total) {
        dbglog(log_, "[L:{}] UDP packet sent partially, dropping unsent: total={}, unsent={}", id, total,
               total - taken);
    }
    // The flow stays whatever part of the datagram was taken.
    event.result = result;
}

// The stack's single callback; arg is the listener passed as handler_arg in init. Event structures
// built here live on the stack frame, so they are valid just while the event is raised.
void TunListener::tcpip_handler(void* arg, TcpipEvent event, void* data) {
    auto* self = static_cast<TunListener*>(arg);
    switch (event) {
        case TCPIP_EVENT_GENERATE_CONN_ID:
            static_cast<TcpipConnDescriptor*>(data)->id = self->engine_->listener_client_id.take();
            break;
        case TCPIP_EVENT_CONNECT_REQUEST: {
            const auto* request = static_cast<const TcpipConnectRequest*>(data);
            // The entry is created before the event is raised, so a call the engine makes from
            // inside its handler already finds the connection.
            Connection& connection = self->connections_[request->id];
            connection.protocol = request->protocol;
            TunnelAddress destination{*request->destination};
            ClientConnectRequestEvent out{request->id, request->protocol, request->source, &destination, {}, false};
            self->raise(CLIENT_EVENT_CONNECT_REQUEST, &out);
            break;
        }
        case TCPIP_EVENT_CONNECTION_ACCEPTED: {
            uint64_t id = static_cast<TcpipConnDescriptor*>(data)->id;
            self->raise(CLIENT_EVENT_CONNECTION_ACCEPTED, &id);
            break;
        }
        case TCPIP_EVENT_READ:
            self->on_read(*static_cast<TcpipReadEvent*>(data));
            break;
        case TCPIP_EVENT_DATA_SENT: {
            const auto* sent = static_cast<const TcpipDataSentEvent*>(data);
            Connection* connection = self->find(sent->id);
            if (connection == nullptr) {
                break;
            }
            // Subtracted before raising, so that a close requested from inside the event sees the
            // current count.
            connection->in_flight -= int64_t(sent->length);
            ClientDataSentEvent out{sent->id, sent->length};
            self->raise(CLIENT_EVENT_DATA_SENT, &out);
            connection = self->find(sent->id);
            // The count can be below zero here for UDP, whose report arrives before send has added
            // the bytes. The close is posted because this code runs inside a stack callback.
            if (connection != nullptr && connection->close_pending && connection->in_flight <= 0) {
                self->post_close(sent->id, *connection, true);
            }
            break;
        }
        case TCPIP_EVENT_CONNECTION_CLOSED: {
            uint64_t id = static_cast<TcpipConnDescriptor*>(data)->id;
            ClientConnectionClosedEvent out{id, 0, nullptr};
            // Raised while the entry still exists, then looked up afresh for erasing. Erasing also
            // drops the pending close and read tasks.
            self->raise(CLIENT_EVENT_CONNECTION_CLOSED, &out);
            if (auto it = self->connections_.find(id); it != self->connections_.end()) {
                dbglog(self->log_, "[L:{}] Remaining unsent={} unread={}", id, it->second.in_flight,
                       it->second.unread.size());
                self->connections_.erase(it);
                dbglog(self->log_, "Remaining connections: {}", self->connections_.size());
            }
            break;
        }
        case TCPIP_EVENT_TUN_OUTPUT: {
            const auto* output = static_cast<const TcpipTunOutputEvent*>(data);
            ClientOutputEvent out{output->family, output->count, output->chunks};
            self->raise(CLIENT_EVENT_OUTPUT, &out);
            break;
        }
        case TCPIP_EVENT_ICMP_ECHO_REQUEST:
            self->raise(CLIENT_EVENT_ICMP_ECHO_REQUEST, data);
            break;
        case TCPIP_EVENT_READ_SHUTDOWN: {
            // The entry stays: the engine closes the connection when its answer is done.
            uint64_t id = *static_cast<uint64_t*>(data);
            // Queued bytes came before the shutdown, so the engine must see them first;
            // read_out_pending_data raises it once the queue is empty.
            if (Connection* connection = self->find(id); connection != nullptr && !connection->unread.empty()) {
                connection->read_shutdown_pending = true;
                break;
            }
            self->raise(CLIENT_EVENT_READ_SHUTDOWN, &id);
            break;
        }
        default:
            break;
    }
}

// Packets that are too long or cannot be copied are skipped, the rest still go in, and the return
// value is 0 either way.
int TunListener::process_client_packets(ClientPackets packets) {
    // The stack keeps packets past this call and may change them in place: each gets a
    // copy of its own, which the stack releases.
    std::vector<TcpipPacket> list;
    list.reserve(packets.size);
    for (size_t i = 0; i < packets.size; ++i) {
        const ClientPacket& packet = packets.data[i];
        if (packet.size > std::numeric_limits<uint16_t>::max()) {
            // Just the first oversized packet is logged, while the counter goes on, so a stream of
            // them does not flood the log.
            if (oversized_packets_++ == 0) {
                warnlog(log_, "Dropping a client packet of {} bytes: longer than an IP packet", packet.size);
            }
            continue;
        }
        // malloc(0) may return null, which would look like a failed allocation, so at least one
        // byte is requested.
        auto* copy = static_cast<uint8_t*>(std::malloc(std::max<size_t>(packet.size, 1)));
        if (copy == nullptr) {
            continue;
        }
        std::memcpy(copy, packet.data, packet.size);
        list.push_back(TcpipPacket{copy, uint16_t(packet.size), free_packet, nullptr});
    }
    TcpipPacketList input{list.data(), list.size()};
    tcpip_tun_input(stack_, &input);
    return 0;
}

void TunListener::handle_icmp_echo_reply(const IcmpEchoReply& reply) {
    tcpip_process_icmp_reply(stack_, &reply);
}

}  // namespace hc
