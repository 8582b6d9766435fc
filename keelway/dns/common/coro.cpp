#include "keelway/dns/common/coro.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "keelway/common/logger.h"

namespace hc::coro::detail {

void on_unhandled_exception() {
    static const Logger log{"coro"};
    std::string what = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
    errlog(log, "Exception escaped a coroutine: {}", what);
    std::terminate();
}

}  // namespace hc::coro::detail
