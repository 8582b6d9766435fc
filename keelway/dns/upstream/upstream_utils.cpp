/*
 * Tests whether a described DNS upstream can be created and, unless the test is offline, whether
 * it answers a query. A blocking call starts a private event loop, schedules the test coroutine on
 * it and waits for the result. On that loop the coroutine builds a verifier, a socket factory and
 * an upstream factory, then hands the exchange to a helper coroutine. A null error means success;
 * creation and exchange failures carry their cause nested inside. The query counter is the only
 * state that concurrent tests share here.
 */
#include "keelway/dns/upstream/upstream_utils.h"

#include <atomic>
#include <future>
#include <memory>
#include <utility>

#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/upstream/upstream_factory.h"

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

namespace {

// The IPv4-only name that DNS64 prefix discovery asks for (RFC 7050): every resolver
// that reaches the public DNS answers it with A records.
constexpr const char* kCheckName = "ipv4only.arpa.";

// Shared by every test of the process, including tests running at once on their own loops.
std::atomic<uint32_t> g_next_query_id{0};

// Relaxed order is enough because the counter publishes no other data; the atomic add alone gives
// concurrent callers separate counts. The id wraps while the counter runs on: count 65535 gives
// 65535, 65536 gives 0.
uint16_t next_query_id() {
    return static_cast<uint16_t>(g_next_query_id.fetch_add(1, std::memory_order_relaxed) & 0xFFFF);
}

// Creates the upstream and, online, sends the check query; everything it makes is
// released before it returns, on the loop's thread.
coro::Task<Error<UpstreamUtilsError>> check(const UpstreamFactory& factory, const UpstreamOptions& options,
                                            bool offline) {
    UpstreamFactory::CreateResult created = factory.create_upstream(options);
    if (created.has_error()) {
        co_return make_error(UUE_FACTORY_ERROR, {}, created.error());
    }
    // Offline, success means that the factory accepted the options and initialised the upstream;
    // no query is sent and no id is used up.
    if (offline) {
        co_return nullptr;
    }
    UpstreamPtr upstream = created.value();
    ldns_pkt* raw = nullptr;
    ldns_status status = ldns_pkt_query_new_frm_str(&raw, kCheckName, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
    // Ownership is taken before the status check, so the early error return needs no cleanup of
    // its own.
    ldns_pkt_ptr query{raw};
    if (status != LDNS_STATUS_OK) {
        co_return make_error(UUE_EXCHANGE_ERROR, {}, make_error(DE_ENCODE_ERROR, ldns_get_errorstr_by_id(status)));
    }
    ldns_pkt_set_id(query.get(), next_query_id());
    Upstream::ExchangeResult reply = co_await upstream->exchange(query.get(), nullptr);
    if (reply.has_error()) {
        co_return make_error(UUE_EXCHANGE_ERROR, {}, reply.error());
    }
    // Any answer of any type under any response code means the server is there and answers.
    if (ldns_pkt_ancount(reply->get()) == 0) {
        // A NOERROR reply with an empty answer section ends here, while a SERVFAIL reply carrying
        // one record passes.
        co_return make_error(UUE_WRONG_ANSWER_COUNT);
    }
    co_return nullptr;
}

}  // namespace

// Reading reserves nothing: a test running at the same time may take this id first.
uint16_t peek_upstream_test_query_id() {
    return static_cast<uint16_t>(g_next_query_id.load(std::memory_order_relaxed) & 0xFFFF);
}

coro::Task<Error<UpstreamUtilsError>> test_upstream_internal(EventLoop& loop, UpstreamOptions options, Millis timeout,
                                                             bool ipv6_available,
                                                             OnCertificateVerificationFn on_certificate_verification,
                                                             bool offline) {
    // Everything below runs on the loop's thread, whichever thread started the coroutine.
    co_await coro::resume_on(loop);

    std::unique_ptr<CertificateVerifier> verifier;
    if (on_certificate_verification) {
        verifier = std::make_unique<ApplicationVerifier>(std::move(on_certificate_verification));
    } else {
        verifier = std::make_unique<DefaultVerifier>();
    }
    auto socket_factory = std::make_unique<SocketFactory>(SocketFactory::Parameters{
        .loop = loop,
        .verifier = std::move(verifier),
        .enable_route_resolver = true,
    });
    auto factory = std::make_unique<UpstreamFactory>(UpstreamFactoryConfig{
        .loop = loop,
        .socket_factory = socket_factory.get(),
        .ipv6_available = ipv6_available,
        .http3_allowed = false,
        .timeout = timeout,
    });

    Error<UpstreamUtilsError> result = co_await check(*factory, options, offline);
    // The factory's config holds a raw pointer to the socket factory, so the factory must go
    // first.
    factory.reset();
    socket_factory.reset();
    co_return result;
}

Error<UpstreamUtilsError> run_upstream_test(const UpstreamTestBody& body, const UpstreamOptions& options,
                                            Millis timeout, bool ipv6_available,
                                            const OnCertificateVerificationFn& on_certificate_verification,
                                            bool offline) {
    EventLoopPtr loop = EventLoop::create();
    // Without a loop the body never runs, and the failure is reported as a factory error.
    if (loop == nullptr) {
        return make_error(UUE_FACTORY_ERROR, "Failed to create event loop");
    }
    loop->start();
    std::future<Error<UpstreamUtilsError>> future =
        coro::to_future(*loop, body(*loop, options, timeout, ipv6_available, on_certificate_verification, offline));
    // Blocks until the body has finished. Stopping the loop earlier could strand the coroutine and
    // leave this wait without an end.
    Error<UpstreamUtilsError> result = future.get();
    loop->stop();
    loop->join();
    return result;
}

Error<UpstreamUtilsError> test_upstream(const UpstreamOptions& options, Millis timeout, bool ipv6_available,
                                        const OnCertificateVerificationFn& on_certificate_verification, bool offline) {
    return run_upstream_test(&test_upstream_internal, options, timeout, ipv6_available, on_certificate_verification,
                             offline);
}

}  // namespace hc::dns
