// Doubles for the outbound proxy tests: a recorder of a proxy connection's callbacks,
// a socket maker that hands out recording sockets, and a bootstrapper that answers
// when the test tells it to.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keelway/dns/net/outbound_proxy.h"
#include "keelway/dns/tests/support/recording_socket.h"
#include "tests/support/test_support.h"

namespace hc::dns::test {

// Records what a proxy reports about its connections; readable from the test thread.
class ProxyOwner {
public:
    // Each callback fills only the fields it has and the rest keep their defaults. The code is
    // SE_SOCKET_ERROR even in a report without an error, so check has_error before reading it.
    struct Report {
        std::string kind;  // "proxy_connected", "proxy_connect_failed", "connected", "read", "close"
        bool has_error = false;
        SocketError code = SE_SOCKET_ERROR;
        std::string message;
        bool has_cause = false;
        std::string cause;
        std::string data;
        uint32_t id = 0;
    };

    // The callbacks are static functions that get this object back as their last argument, so it
    // must outlive every connection that was given them.
    OutboundProxy::Callbacks callbacks() {
        return {&ProxyOwner::on_proxy_connected, &ProxyOwner::on_proxy_connect_failed,
                &ProxyOwner::on_connected,       &ProxyOwner::on_read,
                &ProxyOwner::on_close,           this};
    }

    // Returns a copy made under the lock, so a test can walk it while the proxy's thread adds
    // more. The readers below all work on such a snapshot.
    std::vector<Report> reports() const {
        std::scoped_lock lock(mutex_);
        return reports_;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const Report& r : reports()) {
            out.push_back(r.kind);
        }
        return out;
    }
    // Goes through all reports and lets later ones overwrite earlier ones, so the newest of that
    // kind wins; empty if there is none.
    std::optional<Report> last(const std::string& kind) const {
        std::optional<Report> out;
        for (const Report& r : reports()) {
            if (r.kind == kind) {
                out = r;
            }
        }
        return out;
    }
    // Joins the reads in order and loses their boundaries: reads of "ab" and "c" give "abc".
    std::string data() const {
        std::string out;
        for (const Report& r : reports()) {
            if (r.kind == "read") {
                out += r.data;
            }
        }
        return out;
    }
    // Polls the records, so it returns true at once if a report of that kind came earlier. To wait
    // for a second one, count the entries in kinds() instead.
    bool wait_for(const std::string& kind, Millis timeout = std::chrono::seconds(15)) const {
        return testsupport::wait_until([&] { return last(kind).has_value(); }, timeout, Millis(1));
    }

    // Called on the proxy's thread after the report of that kind.
    std::function<void()> after_connected;
    // The hooks are read without the mutex, so set them before the connection can report anything.
    std::function<void()> after_close;
    std::function<void(Uint8View)> after_read;

private:
    // The lock covers only the append. The hooks run after it is released and may therefore call
    // reports() or last() without deadlocking on this non-recursive mutex.
    void add(Report r) {
        std::scoped_lock lock(mutex_);
        reports_.push_back(std::move(r));
    }
    // A null error leaves has_error false, which is how a close without an error shows up. The
    // cause is flattened to text, so the report keeps no reference to the error.
    static Report with_error(std::string kind, const Error<SocketError>& error) {
        Report r{std::move(kind)};
        if (error != nullptr) {
            r.has_error = true;
            r.code = error->code();
            r.message = error->message();
            r.has_cause = error->cause() != nullptr;
            r.cause = r.has_cause ? error->cause()->str() : std::string{};
        }
        return r;
    }
    static void on_proxy_connected(void* arg) { static_cast<ProxyOwner*>(arg)->add({"proxy_connected"}); }
    static void on_proxy_connect_failed(void* arg, Error<SocketError> error) {
        static_cast<ProxyOwner*>(arg)->add(with_error("proxy_connect_failed", error));
    }
    static void on_connected(void* arg, uint32_t id) {
        auto* self = static_cast<ProxyOwner*>(arg);
        Report r{"connected"};
        r.id = id;
        self->add(r);
        if (self->after_connected) {
            self->after_connected();
        }
    }
    static void on_read(void* arg, Uint8View data) {
        auto* self = static_cast<ProxyOwner*>(arg);
        Report r{"read"};
        // The view does not own its bytes, so the report takes a copy that stays readable after
        // the callback returns.
        r.data.assign(data.begin(), data.end());
        self->add(r);
        if (self->after_read) {
            self->after_read(data);
        }
    }
    static void on_close(void* arg, Error<SocketError> error) {
        auto* self = static_cast<ProxyOwner*>(arg);
        self->add(with_error("close", error));
        if (self->after_close) {
            self->after_close();
        }
    }

    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

// Hands out recording sockets to a proxy and keeps track of them (the proxy owns them).
struct RecordingSockets {
    // The socket pointer does not own: it is valid only as long as the proxy keeps that socket,
    // while the other two fields stay readable.
    struct Made {
        RecordingSocket* socket;
        utils::TransportProtocol proto;
        std::optional<SocketFactory::SecureSocketParameters> secure;
    };
    std::vector<Made> made;
    // Copied into each socket when it is made, so set it before the proxy asks for one; a later
    // change does not reach sockets already handed out.
    Error<SocketError> connect_result;

    static SocketPtr make(void* arg, utils::TransportProtocol proto,
                          std::optional<SocketFactory::SecureSocketParameters> secure) {
        auto* self = static_cast<RecordingSockets*>(arg);
        auto socket = std::make_unique<RecordingSocket>(proto);
        socket->connect_result = self->connect_result;
        // The raw pointer has to be noted before the return gives ownership away.
        self->made.push_back({socket.get(), proto, std::move(secure)});
        return socket;
    }
    // Passes this object as the argument for make(), so it must outlive the proxy built from these
    // parameters.
    OutboundProxy::Parameters parameters(SocketFactory::ProxyBootstrapper* bootstrapper = nullptr) {
        return {nullptr, bootstrapper, &RecordingSockets::make, this};
    }
    // Needs at least one socket made, since back() on an empty vector is undefined.
    RecordingSocket& last() { return *made.back().socket; }
};

// Keeps each resolve request until the test answers it.
class RecordingBootstrapper : public SocketFactory::ProxyBootstrapper {
public:
    // A test answers by calling on_done itself, with an address or with nullopt for a failed
    // lookup, at the moment it wants to examine.
    struct Request {
        std::string host;
        std::vector<std::string> bootstrap;
        Millis timeout;
        IfIdVariant outbound_interface;
        std::function<void(std::optional<SocketAddress>)> on_done;
    };
    std::vector<Request> requests;
    // What resolve() returns. A request is recorded even when this is false, and resolve() never
    // calls on_done in either case.
    bool accept = true;

    bool resolve(std::string host, std::vector<std::string> bootstrap, Millis timeout, IfIdVariant outbound_interface,
                 std::function<void(std::optional<SocketAddress>)> on_done) override {
        requests.push_back(
            {std::move(host), std::move(bootstrap), timeout, std::move(outbound_interface), std::move(on_done)});
        return accept;
    }
};

// Keeps the log lines (debug level and up) while it lives; OPROXY_LOG=1 also prints them.
class LogCapture {
public:
    // The level and the callback belong to the whole process, so keep only one capture alive at a
    // time.
    LogCapture() {
        const char* print = std::getenv("OPROXY_LOG");
        // The null check must come first, as a string_view cannot be built from a null pointer.
        // With "trace" the level is trace; with "1", or with the variable unset, it is debug.
        Logger::set_default_level(print != nullptr && std::string_view{print} == "trace" ? LOG_LEVEL_TRACE
                                                                                         : LOG_LEVEL_DEBUG);
        Logger::set_callback([this](LogLevel /*level*/, std::string_view line) {
            std::scoped_lock lock(mutex_);
            if (std::getenv("OPROXY_LOG") != nullptr) {
                // A string_view need not end in a zero byte, so the length is passed explicitly.
                std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            }
            lines_.emplace_back(line);
        });
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // The callback holds this object and is removed before the members go. The level is set to
    // info, whatever it was before the capture.
    ~LogCapture() {
        Logger::set_callback({});
        Logger::set_default_level(LOG_LEVEL_INFO);
    }
    // Searches line by line and case-sensitively; text that spans two log lines is not found.
    bool contains(std::string_view text) const {
        std::scoped_lock lock(mutex_);
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The length comes from the view, so zero bytes inside it are kept and no terminator is added.
inline Uint8Vector bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Settings of a proxy at `address`:`port` whose host name, if it is one, the bootstrapper resolves.
inline OutboundProxySettings settings_for(OutboundProxyProtocol protocol, std::string address = "127.0.0.1",
                                          uint16_t port = 3128,
                                          std::optional<OutboundProxyAuthInfo> auth = std::nullopt) {
    OutboundProxySettings s;
    s.protocol = protocol;
    s.address = std::move(address);
    s.port = port;
    s.bootstrap = {"9.9.9.9", "tls://1.1.1.1"};
    s.auth_info = std::move(auth);
    return s;
}

// A connection to `peer` whose progress `owner` records.
inline OutboundProxy::ConnectParameters request(AddressVariant peer, ProxyOwner& owner,
                                                utils::TransportProtocol proto = utils::TP_TCP,
                                                std::optional<Micros> timeout = std::nullopt) {
    // The callbacks point at the owner, which must outlive the connection.
    return {nullptr, proto, std::move(peer), owner.callbacks(), timeout, {}};
}

// Each send as text.
inline std::vector<std::string> as_texts(const std::vector<Uint8Vector>& sent) {
    // Keeps the send boundaries, unlike ProxyOwner::data(): sends of "ab" and "c" give two
    // strings.
    std::vector<std::string> out;
    for (const Uint8Vector& part : sent) {
        out.emplace_back(part.begin(), part.end());
    }
    return out;
}

}  // namespace hc::dns::test
