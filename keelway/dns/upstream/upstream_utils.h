// Checking one upstream description: the test coroutine on a given loop, and the
// blocking form that brings up a private loop for it.
#pragma once

#include <string_view>

#include "keelway/common/error.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/certificate_verifier.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

enum UpstreamUtilsError {
    UUE_FACTORY_ERROR = 0,
    UUE_EXCHANGE_ERROR = 1,
    UUE_WRONG_ANSWER_COUNT = 2,
};
std::string_view code_text(UpstreamUtilsError code);

// The id that the next online test's query will carry: a process-wide counter from 0
// (its low 16 bits), shared by tests running at once.
uint16_t peek_upstream_test_query_id();

// The test of one upstream on `loop`.
coro::Task<Error<UpstreamUtilsError>> test_upstream_internal(EventLoop& loop, UpstreamOptions options, Millis timeout,
                                                             bool ipv6_available,
                                                             OnCertificateVerificationFn on_certificate_verification,
                                                             bool offline);

// A test body of the shape of test_upstream_internal.
using UpstreamTestBody = std::function<coro::Task<Error<UpstreamUtilsError>>(
    EventLoop& loop, UpstreamOptions options, Millis timeout, bool ipv6_available,
    OnCertificateVerificationFn on_certificate_verification, bool offline)>;

// Runs `body` on a private event loop and blocks the caller until it ends; the caller
// must not be the thread of a DNS loop the body needs.
Error<UpstreamUtilsError> run_upstream_test(const UpstreamTestBody& body, const UpstreamOptions& options,
                                            Millis timeout, bool ipv6_available,
                                            const OnCertificateVerificationFn& on_certificate_verification,
                                            bool offline);

// run_upstream_test of test_upstream_internal.
Error<UpstreamUtilsError> test_upstream(const UpstreamOptions& options, Millis timeout, bool ipv6_available,
                                        const OnCertificateVerificationFn& on_certificate_verification, bool offline);

}  // namespace hc::dns
