// A small HTTP/2 server for tests and benchmarks on the engine's server role,
// over plain TCP (h2 with prior knowledge): GET and HEAD answer with a fixed
// body, any other method with the number of body bytes it received.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "keelway/common/text_utils.h"
#include "keelway/http/http2_session.h"
#include "test_socket_loop.h"

namespace hc::http::test {

class TestH2Server {
public:
    explicit TestH2Server(TestLoop& loop, std::string body = "hello from h2\n") : loop_(loop), body_(std::move(body)) {}

    bool listen(uint16_t port) {
        return loop_.listen(port, [this](std::unique_ptr<TestConnection> conn) { accept(std::move(conn)); });
    }
    size_t requests() const { return requests_; }
    size_t connections() const { return connections_.size(); }

private:
    struct Connection {
        TestH2Server* owner = nullptr;
        std::unique_ptr<TestConnection> conn;
        std::string out;  // frames of one input round, written at once
        // Destroyed before the members above, which its last flush still uses.
        std::unique_ptr<Http2Server> session;
        std::unordered_map<uint32_t, Request> requests;
        std::unordered_map<uint32_t, size_t> received;
        bool failed = false;

        void send() {
            if (!out.empty()) {
                conn->write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
                out.clear();
            }
        }
    };

    void accept(std::unique_ptr<TestConnection> conn) {
        auto c = std::make_unique<Connection>();
        c->owner = this;
        c->conn = std::move(conn);
        Http2ServerCallbacks cbs;
        cbs.arg = c.get();
        cbs.on_request = [](void* arg, uint32_t id, Request request) {
            auto* self = static_cast<Connection*>(arg);
            bool has_body = request.headers().has_body();
            self->requests.emplace(id, std::move(request));
            if (!has_body) {
                self->owner->answer(*self, id);
            }
        };
        cbs.on_body = [](void* arg, uint32_t id, const uint8_t* /*data*/, size_t length) {
            auto* self = static_cast<Connection*>(arg);
            self->received[id] += length;
            (void)self->session->consume_stream(id, length);
        };
        cbs.on_stream_finished = [](void* arg, uint32_t id) {
            auto* self = static_cast<Connection*>(arg);
            auto it = self->requests.find(id);
            if (it != self->requests.end() && it->second.headers().has_body()) {
                self->owner->answer(*self, id);
            }
        };
        cbs.on_stream_closed = [](void* arg, uint32_t id, uint32_t /*code*/) {
            auto* self = static_cast<Connection*>(arg);
            self->requests.erase(id);
            self->received.erase(id);
        };
        cbs.on_output = [](void* arg, const uint8_t* data, size_t length) {
            static_cast<Connection*>(arg)->out.append(reinterpret_cast<const char*>(data), length);
        };
        auto session = Http2Server::make(Http2Settings{}, cbs);
        if (!session.has_value()) {
            return;
        }
        c->session = std::move(session.value());
        Connection* raw = c.get();
        raw->conn->on_data = [raw](const uint8_t* data, size_t length) {
            if (raw->failed) {
                return;
            }
            auto r = raw->session->input({data, length});
            raw->failed = r.has_error() || raw->session->flush() != nullptr;
            raw->send();
        };
        (void)raw->session->flush();
        raw->send();
        connections_.push_back(std::move(c));
    }

    void answer(Connection& c, uint32_t id) {
        ++requests_;
        const Request& request = c.requests.at(id);
        std::string body = (request.method() == "GET" || request.method() == "HEAD")
                               ? body_
                               : std::to_string(c.received[id]) + " bytes\n";
        Response response(HTTP_2_0, 200);
        response.headers().put("content-type", "text/plain");
        response.headers().put("content-length", std::to_string(body.size()));
        bool head = request.method() == "HEAD";
        (void)c.session->submit_response(id, response, head);
        if (!head) {
            (void)c.session->submit_body(id, utils::as_bytes(body), true);
        }
    }

    TestLoop& loop_;
    std::string body_;
    size_t requests_ = 0;
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace hc::http::test
