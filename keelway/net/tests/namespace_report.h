// Checks that run in a forked child inside namespaces of its own report what they found as
// text; an empty report means every check held.
#pragma once

#include <sched.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <string>

#include "test_support.h"

namespace hc::test {

// The network namespace the calling process is in (its nsfs inode), 0 when unknown.
inline ino_t network_namespace() {
    struct stat own {};
    return stat("/proc/self/ns/net", &own) == 0 ? own.st_ino : 0;
}

class Report {
public:
    void check(bool ok, const std::string& what) {
        if (!ok) {
            out_ << what << "\n";
        }
    }
    template <typename A, typename B>
    void equal(const A& got, const B& expected, const std::string& what) {
        if (!(got == expected)) {
            out_ << what << ": got [" << got << "], expected [" << expected << "]\n";
        }
    }
    std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// Runs body in a forked child inside a new network namespace (and the other namespaces of
// extra_flags) and returns its report; refuses to run it in the namespace the tests started in.
inline std::string in_network_namespace(const std::function<void(Report&)>& body, int extra_flags = 0) {
    ino_t outer = network_namespace();
    return testsupport::in_new_namespaces(CLONE_NEWNET | extra_flags, [&]() -> std::string {
        // Never change the routes of the namespace the tests started in.
        ino_t inner = network_namespace();
        if (outer == 0 || inner == 0 || inner == outer) {
            return "REFUSED: not in a namespace of our own";
        }
        testsupport::run({"ip", "link", "set", "lo", "up"});
        Report report;
        body(report);
        return report.str();
    });
}

}  // namespace hc::test
