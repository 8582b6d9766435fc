// A small datagram dispatcher for HTTP/3 server sessions (tests only): one UDP
// socket, sessions found by destination connection id and peer address, a first
// Initial handed to `accept`, Retry packets when enabled (tokens checked with the
// crypto helper), a timer per session from `on_expiry_update`, and, when asked, closed
// connections freed after their draining period.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keelway/http/http3_session.h"
#include "quic_test_peer.h"

namespace hc::test {

class QuicDispatcher;

// One accepted connection as the dispatcher keeps it.
struct ServerConnection {
    ServerConnection() = default;
    // The session reports its last events into the records below.
    ~ServerConnection() { session.reset(); }
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    QuicDispatcher* owner = nullptr;
    std::unique_ptr<http::Http3Server> session;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    uint64_t deadline_ns = 0;  // the session's next deadline, while it is open
    uint64_t release_ns = 0;   // with Options::release_closed: when a closed connection goes
    // Datagrams of one flush, sent together once it ends.
    bool gathering = false;
    std::unique_ptr<DatagramRun> output = std::make_unique<DatagramRun>();
    sockaddr_storage output_to{};
    socklen_t output_to_len = 0;
    bool closed = false;    // the peer closed, or input failed
    bool released = false;  // with Options::release_closed: going, nothing more is sent
    int close_code = -1;
    std::map<uint64_t, http::Request> requests;
    std::map<uint64_t, std::string> bodies;
    std::map<uint64_t, http::Headers> trailers;
    std::vector<std::string> order;  // "body:<id>", "trailers:<id>", "finished:<id>", "closed:<id>:<code>"
};

// Server side behaviour, called inside the session's callbacks.
struct ServerHandler {
    // Answers a complete request head; the default answers "/<n>" with n bytes
    // ("a" to "z" repeated) and anything else with 404, once the request ends.
    std::function<void(ServerConnection& conn, uint64_t stream_id, const http::Request& request)> on_request;
    std::function<void(ServerConnection& conn, uint64_t stream_id)> on_stream_finished;
    // A streaming handler: with on_body set, every request head goes to on_request at
    // once and body bytes come here, neither recorded nor consumed (the handler
    // consumes them).
    std::function<void(ServerConnection& conn, uint64_t stream_id, const uint8_t* data, size_t length)> on_body;
    std::function<void(ServerConnection& conn, uint64_t stream_id, uint32_t code)> on_stream_closed;
    std::function<void(ServerConnection& conn, uint64_t stream_id)> on_data_acked;
    // With Options::release_closed: the connection goes once this returns (its session is
    // gone already, its open streams reported closed).
    std::function<void(ServerConnection& conn)> on_released;
};

// The sending thread of Options::send_thread: runs go out in the order posted, handed
// over together at each `hand_over` (a lone datagram handed over while the thread waits
// idle leaves from the caller at once); a run handed over while too many wait is dropped, as
// a full socket buffer would drop it. Used from one thread besides its own.
class RunSender {
public:
    explicit RunSender(int fd);
    ~RunSender();  // sends what waits, then joins the thread
    RunSender(const RunSender&) = delete;
    RunSender& operator=(const RunSender&) = delete;

    // An empty run to gather the next one into.
    std::unique_ptr<DatagramRun> spare();
    void post(const sockaddr* to, socklen_t to_len, std::unique_ptr<DatagramRun> run);
    // The runs posted since the last call go to the thread.
    void hand_over();

private:
    struct Item {
        sockaddr_storage to{};
        socklen_t to_len = 0;
        std::unique_ptr<DatagramRun> run;
    };
    void run();

    int fd_;
    std::deque<Item> posted_;                          // the poster's, not handed over yet
    std::vector<std::unique_ptr<DatagramRun>> taken_;  // the poster's spares
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    std::vector<std::unique_ptr<DatagramRun>> spares_;  // sent runs
    bool waiting_ = false;
    bool stop_ = false;
    std::thread thread_;
};

class QuicDispatcher {
public:
    struct Options {
        http::Http3Settings settings;
        bool retry = false;
        ServerHandler handler;
        uint16_t port = 0;  // 0: any free one
        // The certificate, key and extra chain member to serve instead of the built-in
        // "localhost" one (they must outlive the dispatcher).
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        X509* chain = nullptr;
        // A closed connection is freed once its draining period (three probe timeouts) is
        // over, for servers that outlive many clients; by default it stays in connections()
        // for the tests to read.
        bool release_closed = false;
        // Runs of datagrams leave from a thread of their own, in the order the sessions wrote
        // them, so that a busy server's one thread spends itself on the sessions (the kernel's
        // send, on loopback the receiver's side of it too, goes elsewhere).
        bool send_thread = false;
    };

    explicit QuicDispatcher(Options options);
    ~QuicDispatcher();
    QuicDispatcher(const QuicDispatcher&) = delete;
    QuicDispatcher& operator=(const QuicDispatcher&) = delete;

    uint16_t port() const { return socket_.port(); }
    int fd() const { return socket_.fd(); }
    uint64_t deadline_ns() const;
    // Reads every waiting datagram, runs due timers and flushes the sessions it touched.
    void process();

    std::vector<std::unique_ptr<ServerConnection>>& connections() { return connections_; }
    size_t retries_sent() const { return retries_sent_; }
    size_t tokens_refused() const { return tokens_refused_; }
    size_t accept_failures() const { return accept_failures_; }

    // The default answer of the handler, for handlers that add to it.
    static void answer(ServerConnection& conn, uint64_t stream_id, const http::Request& request);
    void flush(ServerConnection& conn);

private:
    void send_output(ServerConnection& conn);
    // A closed connection is turned no more: its deadline goes, and its release is due
    // after the draining period.
    void note_closed(ServerConnection& conn);
    void release_drained();
    void flush_touched(std::vector<ServerConnection*>& touched);
    ServerConnection* find(const uint8_t* dcid, size_t dcid_len, bool long_header, const sockaddr_storage& from);
    void accept(const std::vector<uint8_t>& datagram, const sockaddr_storage& from, socklen_t from_len);
    void input(ServerConnection& conn, const std::vector<uint8_t>& datagram, const sockaddr_storage& from,
               socklen_t from_len);
    http::Http3ServerCallbacks callbacks(ServerConnection* conn);

    Options options_;
    UdpSocket socket_;
    TestCert cert_;
    bssl::UniquePtr<SSL_CTX> ctx_;
    std::array<uint8_t, 32> retry_secret_{};
    std::vector<std::unique_ptr<ServerConnection>> connections_;
    std::map<std::string, ServerConnection*> by_cid_;
    size_t retries_sent_ = 0;
    size_t tokens_refused_ = 0;
    size_t accept_failures_ = 0;
    std::unique_ptr<RunSender> sender_;  // with Options::send_thread; goes before the socket
};

// Anything the pump can drive: a descriptor to wait on, a deadline, a step.
struct Pumped {
    int fd;
    std::function<uint64_t()> deadline_ns;
    std::function<void()> process;
};
Pumped pumped(QuicDispatcher& d);
Pumped pumped(ClientDriver& c);

// Turns all of them until `done` holds or the time is up.
bool pump(const std::vector<Pumped>& parts, const std::function<bool()>& done,
          std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace hc::test
