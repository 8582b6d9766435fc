// A socket double for tests above the socket layer: records what its user asks of it
// and lets the test play the socket's callbacks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "keelway/dns/net/socket.h"

namespace hc::dns::test {

class RecordingSocket : public Socket {
public:
    explicit RecordingSocket(utils::TransportProtocol proto = utils::TP_TCP)
        : Socket("RecordingSocket", SocketFactory::SocketParameters{proto, {}, false}, PrepareFdCallback{}) {}

    // What was asked of the socket.
    std::vector<Uint8Vector> sent;
    std::vector<Micros> timeouts;
    std::vector<std::string> calls;
    std::vector<std::string> peers;  // of each connect
    Callbacks callbacks;
    // Answers the test chooses.
    Error<SocketError> connect_result;
    Error<SocketError> callbacks_result;
    bool timeout_result = true;

    std::optional<int> get_fd() const override { return std::nullopt; }
    Error<SocketError> connect(ConnectParameters params) override {
        calls.emplace_back("connect");
        peers.push_back(address_str(params.peer));
        callbacks = params.callbacks;
        if (params.timeout.has_value()) {
            timeouts.push_back(*params.timeout);
        }
        return connect_result;
    }
    Error<SocketError> send(Uint8View data) override {
        calls.emplace_back("send");
        sent.emplace_back(data.begin(), data.end());
        return {};
    }
    bool set_timeout(Micros timeout) override {
        calls.emplace_back("set_timeout");
        timeouts.push_back(timeout);
        return timeout_result;
    }
    Error<SocketError> set_callbacks(Callbacks cbs) override {
        calls.emplace_back(cbs.on_read != nullptr ? "set_callbacks(read)" : "set_callbacks");
        if (callbacks_result != nullptr) {
            return callbacks_result;
        }
        callbacks = cbs;
        return {};
    }

    // Plays the socket's side.
    void play_connected() const { callbacks.on_connected(callbacks.arg); }
    void play_read(const Uint8Vector& bytes) const {
        if (callbacks.on_read != nullptr) {
            callbacks.on_read(callbacks.arg, bytes);
        }
    }
    void play_close(Error<SocketError> error) const { callbacks.on_close(callbacks.arg, std::move(error)); }
};

}  // namespace hc::dns::test
