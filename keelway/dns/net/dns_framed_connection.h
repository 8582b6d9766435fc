// Many DNS queries over one stream connection: each query gets a message id of its own
// on the wire, replies are matched by that id and carry the caller's id again. The
// connection opens its socket only when the first request has to wait for it.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/deadline_list.h"
#include "keelway/dns/common/dns_error.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/dns_framing.h"
#include "keelway/dns/net/socket.h"

namespace hc::dns {

class ConnectionPoolBase;

class Connection {
public:
    enum State : uint32_t {
        CS_NOT_STARTED = 0,
        CS_CONNECTING = 1,
        CS_CONNECTED = 2,
        CS_CLOSED = 3,
    };

    using Reply = Result<Uint8Vector, DnsError>;

    // One query in flight; it lives in the frame of perform_request.
    struct Request {
        uint16_t id = 0;
        uint16_t caller_id = 0;
        std::weak_ptr<Connection> connection;
        Millis timeout{0};
        std::optional<Reply> reply;
        bool finished = false;
        std::coroutine_handle<> handle;
        // Its place in the connection's deadline list: one sweep task per connection ends
        // the requests whose time ran out (a task scheduled and cancelled per request cost
        // three allocations and two map updates each).
        DeadlineLink<Request> deadline_link;

        Request() = default;
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;
        ~Request();
    };

    Connection(EventLoop& loop, std::weak_ptr<ConnectionPoolBase> pool, std::string address)
        : loop_(loop), pool_(std::move(pool)), address_(std::move(address)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    virtual ~Connection() = default;

    // Sends one complete DNS message (without length prefix); the reply carries the
    // caller's id. A query that the server leaves unanswered when the connection ends
    // goes once more over a fresh connection of the pool, within what is left of the
    // timeout (RFC 7766 6.2.1). The message must stay readable until the task ends.
    coro::Task<Reply> perform_request(Uint8View request, Millis timeout);

    State state() const { return state_; }
    const std::string& address() const { return address_; }

protected:
    friend struct Request;
    // One attempt on this connection. `unanswered` is set when the query went out (or
    // could not be sent on the connection) and the connection failed before its reply.
    virtual coro::Task<Reply> send_request(Uint8View request, Millis timeout, bool& unanswered) = 0;
    // A request that ends takes its own map entry and its deadline out (when still there).
    virtual void withdraw_request(Request* request) = 0;

    State state_ = CS_NOT_STARTED;
    EventLoop& loop_;
    std::weak_ptr<ConnectionPoolBase> pool_;
    std::string address_;
};

class DnsFramedConnection : public Connection, public std::enable_shared_from_this<DnsFramedConnection> {
public:
    static constexpr Millis kIdleTimeout{30000};

    DnsFramedConnection(EventLoop& loop, std::weak_ptr<ConnectionPoolBase> pool, std::string address);
    ~DnsFramedConnection() override;

    // The process-wide request-id counter: the value the next request starts from. For
    // tests that place it just below an id in flight or at the wrap.
    static void set_next_request_id(uint16_t id);
    static uint16_t next_request_id();

    const AddressVariant& peer() const { return peer_; }
    size_t requests_in_flight() const { return requests_.size(); }

protected:
    class ConnectedAwaitable;
    class ReplyAwaitable;

    coro::Task<Reply> send_request(Uint8View request, Millis timeout, bool& unanswered) override;
    virtual void connect();
    virtual void resume_request(uint16_t request_id);
    virtual void finish_request(uint16_t request_id, Reply reply);
    void withdraw_request(Request* request) override;

    static void on_connected(void* arg);
    static void on_read(void* arg, Uint8View data);
    static void on_close(void* arg, Error<SocketError> error);
    void on_close(Error<DnsError> error);

    Socket::Callbacks socket_callbacks() { return {&on_connected, &on_read, &on_close, this}; }
    // Starts connecting socket_ (null: a protocol without a socket) to peer_ with this
    // connection's callbacks; a failure to start closes the connection, logged as `caller`'s.
    void connect_socket(Millis timeout, std::string_view caller);
    // "<address>(<peer>)" for log lines, credentials masked.
    std::string log_address() const;
    std::shared_ptr<ConnectionPoolBase> pool() const;

    Logger log_{"DnsFramedConnection"};
    uint32_t id_ = 0;
    AddressVariant peer_;
    TcpDnsBuffer input_;
    SocketPtr socket_;
    Millis idle_timeout_ = kIdleTimeout;
    std::unordered_map<uint16_t, Request*> requests_;

private:
    uint16_t take_request_id() const;
    // The requests by deadline, and the one sweep task scheduled at the earliest (none
    // while the list is empty).
    void link_deadline(Request& request, Millis remaining);
    void unlink_deadline(Request& request);
    void arm_sweep();
    void sweep_deadlines();
    SweptDeadlines<Request> deadlines_{loop_};
};

// Log lines of framed connections: "<function>: [id=<id> addr=<address>(<peer>)] ...".
#define HC_CONN_LOG(level_, format_, ...) \
    HC_LOG(log_, level_, "[id={} addr={}] " format_, id_, log_address() __VA_OPT__(, ) __VA_ARGS__)

}  // namespace hc::dns
