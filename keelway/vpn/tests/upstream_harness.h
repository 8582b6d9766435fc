// An upstream under test on its own loop thread with a client session around it, and
// a journal of what the upstream raises (reads are collected per connection).
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/server_upstream.h"
#include "net_test_support.h"

namespace hc::test {

struct UpstreamEvent {
    ServerEvent what;
    uint64_t id = NON_ID;
    int error = 0;     // ERROR: the code
    std::string text;  // ERROR and HEALTH_CHECK_ERROR: the text
    IcmpEchoReply reply;

    bool operator==(const UpstreamEvent& other) const {
        return what == other.what && id == other.id && error == other.error;
    }
};

template <typename Upstream>
class UpstreamHarness {
public:
    template <typename... Args>
    explicit UpstreamHarness(Args&&... args) : network_(vpn_network_manager_create()) {
        client_.ev_loop = loop_.get();
        client_.network_manager = network_;
        client_.handler = {&UpstreamHarness::on_client_event, this};
        loop_.run([&] {
            upstream_ = std::make_unique<Upstream>(std::forward<Args>(args)...);
            upstream_->init(&client_, {&UpstreamHarness::on_event, this});
        });
    }
    ~UpstreamHarness() {
        // The socket manager's deferred flushes belong to the loop thread: destroying
        // them from the test thread raced with the loop still handling those sockets.
        loop_.run([&] {
            upstream_->close_session();
            upstream_.reset();
            vpn_network_manager_destroy(network_);
        });
    }

    // Runs fn with the upstream on the loop thread and waits for it.
    template <typename F>
    void run(F&& fn) {
        loop_.run([&] { fn(*upstream_); });
    }

    Journal<UpstreamEvent>& events() { return events_; }
    std::string received(uint64_t id) {
        std::string out;
        loop_.run([&] { out = reads_[id]; });
        return out;
    }
    // The longest single read the client side got for the connection.
    size_t largest_read(uint64_t id) {
        size_t n = 0;
        loop_.run([&] { n = largest_reads_[id]; });
        return n;
    }
    // SERVER_EVENT_DATA_SENT with length 0 (room to send again) for the connection.
    size_t room_notices(uint64_t id) {
        size_t n = 0;
        loop_.run([&] { n = room_notices_[id]; });
        return n;
    }
    size_t protects() {
        size_t n = 0;
        loop_.run([&] { n = protects_; });
        return n;
    }
    bool wait_for(ServerEvent what, uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return events_.wait(
            [&](const std::vector<UpstreamEvent>& v) {
                for (const auto& e : v) {
                    if (e.what == what && (id == NON_ID || e.id == id)) {
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }
    size_t count(ServerEvent what, uint64_t id) {
        size_t n = 0;
        for (const auto& e : events_.events()) {
            n += e.what == what && e.id == id ? 1 : 0;
        }
        return n;
    }

    // What the handler answers to a read: the number of bytes taken (all by default).
    int read_result = -2;

    VpnClient& client() { return client_; }

private:
    static void on_event(void* arg, ServerEvent what, void* data) {
        auto* self = static_cast<UpstreamHarness*>(arg);
        UpstreamEvent e{what};
        switch (what) {
            case SERVER_EVENT_CONNECTION_OPENED:
            case SERVER_EVENT_CONNECTION_CLOSED:
                e.id = *static_cast<uint64_t*>(data);
                break;
            case SERVER_EVENT_READ: {
                auto* read = static_cast<ServerReadEvent*>(data);
                e.id = read->id;
                self->reads_[read->id].append(reinterpret_cast<const char*>(read->data), read->length);
                self->largest_reads_[read->id] = std::max(self->largest_reads_[read->id], read->length);
                read->result = self->read_result == -2 ? int(read->length) : self->read_result;
                break;
            }
            case SERVER_EVENT_DATA_SENT:
                e.id = static_cast<ServerDataSentEvent*>(data)->id;
                if (static_cast<ServerDataSentEvent*>(data)->length == 0) {
                    ++self->room_notices_[e.id];
                }
                break;
            case SERVER_EVENT_ERROR:
                e.id = static_cast<ServerError*>(data)->id;
                e.error = static_cast<ServerError*>(data)->error.code;
                if (const char* text = static_cast<ServerError*>(data)->error.text) {
                    e.text = text;
                }
                break;
            case SERVER_EVENT_HEALTH_CHECK_ERROR:
                e.error = static_cast<VpnError*>(data)->code;
                if (const char* text = static_cast<VpnError*>(data)->text) {
                    e.text = text;
                }
                break;
            case SERVER_EVENT_ECHO_REPLY:
                e.reply = *static_cast<IcmpEchoReply*>(data);
                e.id = e.reply.seqno;
                break;
            default:
                break;
        }
        if (what != SERVER_EVENT_DATA_SENT) {
            self->events_.add(e);
        }
    }
    static void on_client_event(void* arg, int what, void* data) {
        auto* self = static_cast<UpstreamHarness*>(arg);
        if (what == VCE_PROTECT_SOCKET) {
            ++self->protects_;
            static_cast<VpnProtectSocketEvent*>(data)->result = 0;
        }
    }

    VpnNetworkManager* network_;
    LoopThread loop_;
    VpnClient client_;
    std::unique_ptr<Upstream> upstream_;
    Journal<UpstreamEvent> events_;
    std::map<uint64_t, std::string> reads_;
    std::map<uint64_t, size_t> largest_reads_;
    std::map<uint64_t, size_t> room_notices_;
    size_t protects_ = 0;
};

}  // namespace hc::test
