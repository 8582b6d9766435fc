// The engine side of the TUN download benchmark in the form a real engine has: the far server's
// socket is read on a thread of its own per connection (a real engine's data comes from its upstream
// sessions, not from reads of the far server on the stack's thread), and whole buffers are handed to
// the listener's loop thread, which does nothing but drive the listener. Requests are relayed to one
// mapped TCP target over blocking kernel sockets; flow control keeps at most a few buffers queued per
// connection and takes them again on DATA_SENT. Benchmark use only: TCP, one target, no rules.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/vpn_client.h"
#include "listener_test_engine.h"
#include "net_test_support.h"

namespace bench {

class ThreadedRelayEngine : public hc::test::ListenerHost {
public:
    // Bytes of one read of the far server's socket, and how many of them may wait for the listener.
    static constexpr size_t kChunk = 256 * 1024;
    static constexpr size_t kQueuedChunks = 8;

    explicit ThreadedRelayEngine(const hc::SocketAddress& target) : target_(target) {}
    ~ThreadedRelayEngine() { stop(); }

    hc::ClientListener::InitResult start(hc::ClientListener& listener) {
        return init_listener(listener, {handler, this});
    }
    void stop() {
        deinit_listener([this] { flows_.clear(); });
    }

private:
    // One read of the server: the buffer is neither cleared nor freed between reads (the loop
    // gives it back through spare once the listener has taken all of it).
    struct Chunk {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
        size_t offset = 0;
    };

    // One relayed connection. The reader thread owns the reading side of the socket; the loop
    // thread writes the client's bytes to it. The queue is shared under the mutex.
    struct Flow {
        ThreadedRelayEngine* engine = nullptr;
        uint64_t id = 0;
        int fd = -1;
        std::mutex mutex;
        std::condition_variable room;
        std::deque<Chunk> queue;                        // under mutex
        std::vector<std::unique_ptr<uint8_t[]>> spare;  // under mutex
        bool eof = false;                               // under mutex: the server ended (or failed) after the queue
        bool stop = false;                              // under mutex
        bool wake_posted = false;                       // under mutex: a pump task is on its way to the loop
        bool closing = false;                           // loop thread: the close towards the client is issued
        std::thread reader;

        ~Flow() {
            {
                std::lock_guard lock(mutex);
                stop = true;
            }
            room.notify_one();
            if (fd >= 0) {
                shutdown(fd, SHUT_RDWR);  // wakes a reader blocked in recv or connect
            }
            if (reader.joinable()) {
                reader.join();
            }
            if (fd >= 0) {
                close(fd);
            }
        }
    };

    static void handler(void* arg, hc::ClientEvent what, void* data) {
        static_cast<ThreadedRelayEngine*>(arg)->on_event(what, data);
    }

    Flow* find(uint64_t id) {
        auto it = flows_.find(id);
        return it != flows_.end() ? it->second.get() : nullptr;
    }

    void on_event(hc::ClientEvent what, void* data) {
        switch (what) {
            case hc::CLIENT_EVENT_CONNECT_REQUEST:
                on_request(*static_cast<hc::ClientConnectRequestEvent*>(data));
                break;
            case hc::CLIENT_EVENT_CONNECTION_ACCEPTED:
                listener_->turn_read(*static_cast<uint64_t*>(data), true);
                break;
            case hc::CLIENT_EVENT_READ: {
                auto& event = *static_cast<hc::ClientReadEvent*>(data);
                Flow* flow = find(event.id);
                // The client's request is small: one blocking send of it is the whole upload.
                size_t done = 0;
                while (flow != nullptr && done < event.length) {
                    ssize_t n = ::send(flow->fd, event.data + done, event.length - done, MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    done += size_t(n);
                }
                event.result = done == event.length ? int(done) : -1;
                if (event.result > 0) {
                    listener_->consume(event.id, done);
                }
                break;
            }
            case hc::CLIENT_EVENT_DATA_SENT:
                if (Flow* flow = find(static_cast<hc::ClientDataSentEvent*>(data)->id); flow != nullptr) {
                    pump(*flow);
                }
                break;
            case hc::CLIENT_EVENT_READ_SHUTDOWN:
                if (Flow* flow = find(*static_cast<uint64_t*>(data)); flow != nullptr) {
                    shutdown(flow->fd, SHUT_WR);
                }
                break;
            case hc::CLIENT_EVENT_CONNECTION_CLOSED:
                flows_.erase(static_cast<hc::ClientConnectionClosedEvent*>(data)->id);
                break;
            default:
                break;
        }
    }

    void on_request(const hc::ClientConnectRequestEvent& event) {
        if (event.protocol != 6) {
            listener_->complete_connect_request(event.id, hc::CCR_REJECT);
            return;
        }
        auto flow = std::make_unique<Flow>();
        flow->engine = this;
        flow->id = event.id;
        flow->fd = socket(target_.c_sockaddr()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Flow* f = flow.get();
        flows_[event.id] = std::move(flow);
        f->reader = std::thread([f] { f->engine->read_server(*f); });
    }

    // Reader thread: connects, answers the request through the loop, then reads the server into
    // whole buffers until it ends.
    void read_server(Flow& flow) {
        const uint64_t id = flow.id;
        const bool connected =
            flow.fd >= 0 && connect(flow.fd, target_.c_sockaddr(), socklen_t(target_.c_socklen())) == 0;
        hc::event_loop::submit(loop_.get(), [this, id, connected] {
            if (find(id) != nullptr) {
                listener_->complete_connect_request(id, connected ? hc::CCR_PASS : hc::CCR_REJECT);
            }
        }).release();
        if (!connected) {
            return;
        }
        std::unique_ptr<uint8_t[]> buffer;
        for (;;) {
            if (buffer == nullptr) {
                buffer.reset(new uint8_t[kChunk]);
            }
            ssize_t n = recv(flow.fd, buffer.get(), kChunk, 0);
            std::unique_lock lock(flow.mutex);
            if (n > 0) {
                flow.queue.push_back(Chunk{std::move(buffer), size_t(n), 0});
                if (!flow.spare.empty()) {
                    buffer = std::move(flow.spare.back());
                    flow.spare.pop_back();
                }
            } else {
                flow.eof = true;
            }
            if (!flow.wake_posted) {
                flow.wake_posted = true;
                hc::event_loop::submit(loop_.get(), [this, id] {
                    if (Flow* f = find(id); f != nullptr) {
                        {
                            std::lock_guard l(f->mutex);
                            f->wake_posted = false;
                        }
                        pump(*f);
                    }
                }).release();
            }
            if (n <= 0) {
                return;
            }
            flow.room.wait(lock, [&] { return flow.stop || flow.queue.size() < kQueuedChunks; });
            if (flow.stop) {
                return;
            }
        }
    }

    // Loop thread: hands the queued buffers to the listener while it has room.
    void pump(Flow& flow) {
        std::unique_lock lock(flow.mutex);
        while (!flow.queue.empty()) {
            Chunk& chunk = flow.queue.front();
            // The buffer stays put while the lock is released: only this thread pops the queue.
            lock.unlock();
            const size_t room = listener_->flow_control_info(flow.id).send_buffer_size;
            const size_t n = std::min(room, chunk.size - chunk.offset);
            const ssize_t sent = n > 0 ? listener_->send(flow.id, chunk.bytes.get() + chunk.offset, n) : 0;
            if (sent < 0) {
                listener_->close_connection(flow.id, false, true);
                flow.closing = true;
                return;
            }
            chunk.offset += size_t(sent);
            lock.lock();
            if (chunk.offset == chunk.size) {
                flow.spare.push_back(std::move(chunk.bytes));
                flow.queue.pop_front();
                flow.room.notify_one();
                continue;
            }
            if (size_t(sent) < n || n == 0) {
                return;  // full: DATA_SENT pumps again
            }
        }
        if (flow.eof && !flow.closing) {
            flow.closing = true;
            lock.unlock();
            listener_->close_connection(flow.id, true, true);
        }
    }

    hc::SocketAddress target_;
    std::unordered_map<uint64_t, std::unique_ptr<Flow>> flows_;  // loop thread only
};

}  // namespace bench
