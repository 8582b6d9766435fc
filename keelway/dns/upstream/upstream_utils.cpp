#include "keelway/dns/upstream/upstream_utils.h"

#include <future>
#include <mutex>
#include <utility>

namespace hc::dns {

std::string_view code_text(UpstreamUtilsError code) {
    switch (code) {
        case UUE_FACTORY_ERROR:
            return "Upstream factory error";
        case UUE_EXCHANGE_ERROR:
            return "Upstream exchange error";
        case UUE_WRONG_ANSWER_COUNT:
            return "DNS upstream returned reply with wrong number of answers";
    }
    return "Unknown error";
}

coro::Task<Error<UpstreamUtilsError>> test_upstream_internal(EventLoop& loop, UpstreamOptions options, Millis timeout,
                                                             bool ipv6_available,
                                                             OnCertificateVerificationFn on_certificate_verification,
                                                             bool offline) {
    (void)loop;
    (void)options;
    (void)timeout;
    (void)ipv6_available;
    (void)on_certificate_verification;
    (void)offline;
    // The upstream kinds that the test would create are not part of the library yet.
    co_return make_error(UUE_FACTORY_ERROR, "upstream test not available yet");
}

namespace {

std::mutex g_body_mutex;
UpstreamTestBody& body_slot() {
    static UpstreamTestBody body;
    return body;
}

}  // namespace

void set_upstream_test_body(UpstreamTestBody body) {
    std::scoped_lock lock(g_body_mutex);
    body_slot() = std::move(body);
}

Error<UpstreamUtilsError> test_upstream(const UpstreamOptions& options, Millis timeout, bool ipv6_available,
                                        const OnCertificateVerificationFn& on_certificate_verification, bool offline) {
    EventLoopPtr loop = EventLoop::create();
    if (loop == nullptr) {
        return make_error(UUE_FACTORY_ERROR, "Failed to create event loop");
    }
    loop->start();
    UpstreamTestBody body;
    {
        std::scoped_lock lock(g_body_mutex);
        body = body_slot();
    }
    coro::Task<Error<UpstreamUtilsError>> task =
        body ? body(*loop, options, timeout, ipv6_available, on_certificate_verification, offline)
             : test_upstream_internal(*loop, options, timeout, ipv6_available, on_certificate_verification, offline);
    std::future<Error<UpstreamUtilsError>> future = coro::to_future(*loop, std::move(task));
    Error<UpstreamUtilsError> result = future.get();
    loop->stop();
    loop->join();
    return result;
}

}  // namespace hc::dns
