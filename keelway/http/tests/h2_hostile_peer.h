// The hostile HTTP/2 peer (h2_hostile_peer.py) as a server of a test: started on a free
// loopback port with the certificate and key of `dir` ("cert.pem", "key.pem"), in a role
// ("tunnel" or "doh") with one fault, and the JSON lines of its log read back.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace hc::http::test {

class HostileH2Server {
public:
    HostileH2Server(const std::filesystem::path& dir, const std::string& role, const std::string& fault)
        : log_(dir / ("hostile-" + role + "-" + fault + "-" + std::to_string(port_) + ".log")) {
        const auto script = testsupport::source_dir() / "keelway/http/tests/h2_hostile_peer.py";
        peer_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
            "/usr/bin/python3", script.string(), "server", std::to_string(port_), (dir / "cert.pem").string(),
            (dir / "key.pem").string(), role, fault, log_.string()});
        ready_ = testsupport::wait_for_port(port_);
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // The log lines of one event on connection `conn` (numbered from 0 as accepted).
    std::vector<std::string> events(const std::string& event, int conn) const {
        std::vector<std::string> found;
        std::istringstream lines(log());
        const std::string head = "{\"event\": \"" + event + "\", \"conn\": " + std::to_string(conn) + ",";
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(head)) {
                found.push_back(line);
            }
        }
        return found;
    }
    // Seconds from the fault to our close of connection `conn`, once we closed it.
    std::optional<double> closed_after_fault(int conn) const {
        const std::string key = "\"after_fault\": ";
        for (const std::string& line : events("eof", conn)) {
            size_t at = line.find(key);
            if (at != std::string::npos && line.compare(at + key.size(), 4, "null") != 0) {
                return std::stod(line.substr(at + key.size()));
            }
        }
        return std::nullopt;
    }
    bool wait_closed_after_fault(int conn, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return testsupport::wait_until([&] { return closed_after_fault(conn).has_value(); }, timeout);
    }

private:
    uint16_t port_ = testsupport::free_port();
    std::filesystem::path log_;
    std::unique_ptr<testsupport::Child> peer_;
    bool ready_ = false;
};

// Resident memory of this process in KiB.
inline size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

}  // namespace hc::http::test
