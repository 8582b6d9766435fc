/*
 * Answers a DNS request through the system resolver service and shapes what comes back into an
 * ordinary DNS reply. SystemUpstream::init builds a SystemResolver, and exchange awaits its
 * resolve for the question's name and type. Each resolve keeps a State in a map, with the
 * service's query, a poll on its descriptor and a timer; replies and the timeout arrive as
 * callbacks on the event loop and meet in complete(), which resumes the waiting coroutine. That
 * coroutine then takes the State out of the map, which also ends the query. Calls have to come
 * from the loop's thread, as libuv handles are not thread-safe.
 */
#include "keelway/dns/upstream/system_upstream.h"

#include <net/if.h>

#include <chrono>
#include <coroutine>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "keelway/common/text_utils.h"
#include "keelway/dns/common/uv.h"

namespace hc::dns {

std::string_view code_text(SystemResolverError code) {
    switch (code) {
        case SRE_NO_SUCH_RECORD:
            return "No such record";
        case SRE_NO_SUCH_NAME:
            return "No such name";
        case SRE_OTHER:
            return "Other errors from system resolver";
        case SRE_LDNS_ERROR:
            return "LDNS error";
        case SRE_CREATE_FAILED:
            return "System resolver could not be created";
        case SRE_SHUTTING_DOWN:
            return "Shutting down";
        case SRE_TIMED_OUT:
            return "Timed out";
    }
    return "No error";
}

namespace {

// Return intermediate results, let the service time out, skip unusable answers, allow
// unvalidated ones.
constexpr uint32_t kQueryFlags = sysres::SR_FLAG_RETURN_INTERMEDIATES | sysres::SR_FLAG_TIMEOUT |
                                 sysres::SR_FLAG_SUPPRESS_UNUSABLE | sysres::SR_FLAG_VALIDATE_OPTIONAL;
// 0x1000, 0x10000, 0x400000 and 0x40000000 together; a changed bit stops the build here. The
// highest bit has two meanings: in a query it makes validation optional, in a reply it marks a
// cached answer.
static_assert(kQueryFlags == 0x40411000);

// Seconds for the made-up SOA of negative replies. Resolvers cache a negative answer for the
// smaller of the record's TTL and its minimum field, here 300 and not 86400.
constexpr uint32_t kSoaTtl = 300;
constexpr uint32_t kSoaRefresh = 1800;
constexpr uint32_t kSoaRetry = 900;
constexpr uint32_t kSoaExpire = 604800;
constexpr uint32_t kSoaMinimum = 86400;

// A type that ldns has no name for is printed in the generic form: 65400 becomes TYPE65400.
std::string type_name(uint16_t type) {
    const ldns_rr_descriptor* d = ldns_rr_descript(type);
    if (d != nullptr && d->_name != nullptr) {
        return d->_name;
    }
    return fmt::format("TYPE{}", type);
}

std::string class_name(uint16_t rrclass) {
    ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rr_classes, rrclass);
    if (entry != nullptr && entry->name != nullptr) {
        return entry->name;
    }
    return fmt::format("CLASS{}", rrclass);
}

// An ldns status as the cause of an error: its text is ldns's text of the status.
enum LdnsStatus : int32_t {};
// The enum has a fixed underlying type and no enumerators, so any status can be cast to it. The
// text lies in a static table of ldns, so the view stays valid.
std::string_view code_text(LdnsStatus status) {
    const char* text = ldns_get_errorstr_by_id(static_cast<ldns_status>(status));
    return text != nullptr ? std::string_view{text} : std::string_view{"Unknown ldns status"};
}

}  // namespace

// Owns the queries under way. A State lives behind a unique_ptr and so keeps its address, which
// the service holds as its callback context and the libuv handles as their parent.
class SystemResolver::Impl {
public:
    struct State;

    Impl(EventLoop& loop, Millis timeout, uint32_t interface_index, sysres::SrSettings settings)
        : loop_(loop),
          interface_index_(interface_index),
          timeout_(timeout),
          settings_(std::move(settings)),
          layer_(settings_.layer != nullptr ? settings_.layer : &sysres::system_layer()) {}

    ~Impl();

    coro::Task<ResolveResult> resolve(std::string_view name, ldns_rr_type type);

    // Starts the query in await_ready, so that a failed start returns true and goes straight to
    // await_resume without suspending. After a good start the coroutine suspends until complete()
    // resumes it.
    struct Awaitable {
        Impl* impl;
        uint64_t id;
        bool await_ready();
        void await_suspend(std::coroutine_handle<> h);
        ResolveResult await_resume();
    };

    void complete(State& state);

    Logger log_{"System resolver"};
    EventLoop& loop_;
    uint32_t interface_index_;
    uint64_t next_query_id_ = 0;
    std::map<uint64_t, std::unique_ptr<State>> queries_;
    Millis timeout_;
    sysres::SrSettings settings_;
    // Must stay declared after settings_: its initialiser reads settings_.layer, which has to be
    // in place by then.
    const sysres::SrLayer* layer_;
};

// One query from resolve() to await_resume(). It collects records until an error, the last record
// or the timer ends it.
struct SystemResolver::Impl::State {
    uint64_t id = 0;
    Impl* impl = nullptr;
    std::string name;
    ldns_rr_type type = LDNS_RR_TYPE_A;
    ldns_rr_list_ptr records{ldns_rr_list_new()};
    Error<SystemResolverError> error;
    sysres::SrRef ref = nullptr;
    const sysres::SrLayer* layer = nullptr;
    UvPtr<uv_poll_s> poll;
    UvPtr<uv_timer_s> timer;
    // Tells an answer with the asked type from one that holds, say, a CNAME alone; on_reply needs
    // it for cached answers.
    bool got_asked_type = false;
    bool completed = false;
    std::coroutine_handle<> waiter;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The handles go before the query, because deallocate closes the descriptor that the poll
    // watches. When this runs from within on_reply, the system layer puts the deallocation off
    // until its callback has returned.
    ~State() {
        timer.reset();
        poll.reset();
        if (ref != nullptr) {
            layer->deallocate(std::exchange(ref, nullptr));
        }
    }

    static void on_reply(sysres::SrRef ref, uint32_t flags, uint32_t interface_index, int32_t error,
                         const char* full_name, uint16_t type, uint16_t rrclass, uint16_t data_length,
                         const uint8_t* data, uint32_t ttl, void* context);
    static void on_poll(uv_poll_t* handle, int status, int events);
    static void on_timer(uv_timer_t* handle);
};

SystemResolver::Impl::~Impl() {
    // The ids are copied first, since complete() resumes a coroutine that removes its own entry,
    // and a loop over the map itself would be left with a dead iterator. Each id is looked up
    // again for the same reason.
    std::vector<uint64_t> ids;
    for (const auto& [id, state] : queries_) {
        ids.push_back(id);
    }
    for (uint64_t id : ids) {
        if (auto it = queries_.find(id); it != queries_.end()) {
            // Waiting coroutines are resumed with this error instead of being left suspended. The
            // members still exist in the destructor's body, so await_resume can use the map.
            it->second->error = make_error(SRE_SHUTTING_DOWN);
            complete(*it->second);
        }
    }
    queries_.clear();
}

// The single end of a suspended query, whether by reply, error, timeout or shutdown. Both branches
// below destroy the state before they return, so callers must not touch it afterwards.
void SystemResolver::Impl::complete(State& state) {
    if (state.completed) {
        return;
    }
    // Set before the resume, so that a second call for the same state does nothing.
    state.completed = true;
    if (state.waiter) {
        std::exchange(state.waiter, nullptr).resume();
    } else {
        queries_.erase(state.id);
    }
}

bool SystemResolver::Impl::Awaitable::await_ready() {
    State& state = *impl->queries_.at(id);
    sysres::SrRef ref = nullptr;
    state.layer = impl->layer_;
    int32_t rc = state.layer->query_record(&ref, kQueryFlags, impl->interface_index_, state.name.c_str(),
                                           static_cast<uint16_t>(state.type), LDNS_RR_CLASS_IN, &State::on_reply,
                                           &state, impl->settings_);
    if (rc != sysres::SR_NO_ERROR) {
        state.error = make_error(SRE_OTHER);
        state.completed = true;
        return true;
    }
    // Stored before the handles are set up: if one of the steps below fails, the destructor of the
    // state still frees the query.
    if (sysres::SrRef previous = std::exchange(state.ref, ref); previous != nullptr) {
        state.layer->deallocate(previous);
    }
    uv_loop_t* loop = impl->loop_.handle();
    state.poll = Uv<uv_poll_s>::create_with_parent(&state);
    if (uv_poll_init(loop, state.poll->raw(), state.layer->sock_fd(ref)) != 0) {
        // libuv allows closing a handle only after its init succeeded, so the wrapper is told when
        // it did not.
        state.poll->mark_uninitialized();
        state.error = make_error(SRE_OTHER);
        state.completed = true;
        return true;
    }
    state.timer = Uv<uv_timer_s>::create_with_parent(&state);
    if (uv_timer_init(loop, state.timer->raw()) != 0) {
        state.timer->mark_uninitialized();
        state.error = make_error(SRE_OTHER);
        state.completed = true;
        return true;
    }
    // The timer fires once and bounds the whole query, however many servers and attempts the
    // service still has. If the service gives up first with its own timeout, the result is the
    // same SRE_TIMED_OUT.
    if (uv_poll_start(state.poll->raw(), UV_READABLE, &State::on_poll) != 0 ||
        uv_timer_start(state.timer->raw(), &State::on_timer, static_cast<uint64_t>(impl->timeout_.count()), 0) != 0) {
        state.error = make_error(SRE_OTHER);
        state.completed = true;
        return true;
    }
    tracelog(impl->log_, "{}: Requested domain {} rrtype {}", id, state.name, type_name(state.type));
    return false;
}

// Control has not returned to the loop since the poll was started, so no callback can have run
// before the waiter is set.
void SystemResolver::Impl::Awaitable::await_suspend(std::coroutine_handle<> h) {
    impl->queries_.at(id)->waiter = h;
}

SystemResolver::ResolveResult SystemResolver::Impl::Awaitable::await_resume() {
    // Taking the entry out makes this function the owner: on return the state dies, which stops
    // the handles and ends the query.
    auto node = impl->queries_.extract(id);
    std::unique_ptr<State> state = std::move(node.mapped());
    // An error wins over records that have already come: a timeout after two of three records
    // yields the error alone.
    if (state->error != nullptr) {
        return state->error;
    }
    return std::move(state->records);
}

coro::Task<SystemResolver::ResolveResult> SystemResolver::Impl::resolve(std::string_view name, ldns_rr_type type) {
    const uint64_t id = next_query_id_++;
    auto state = std::make_unique<State>();
    state->id = id;
    state->impl = this;
    // Copied, so that the caller's view need not last beyond the start of the query.
    state->name = std::string{name};
    state->type = type;
    // Has to come before the await, which finds the state by its id.
    queries_.emplace(id, std::move(state));
    co_return co_await Awaitable{this, id};
}

void SystemResolver::Impl::State::on_poll(uv_poll_t* handle, int status, int events) {
    (void)status;
    (void)events;
    State* state = Uv<uv_poll_s>::parent_of<State>(handle);
    if (state == nullptr) {
        return;
    }
    if (state->ref != nullptr) {
        // Runs on_reply, which may complete and destroy the state: nothing touches it after.
        state->layer->process_result(state->ref);
    } else {
        state->poll.reset();
    }
}

void SystemResolver::Impl::State::on_timer(uv_timer_t* handle) {
    State* state = Uv<uv_timer_s>::parent_of<State>(handle);
    if (state == nullptr) {
        return;
    }
    // The worker may still be asking; completing destroys the state, and that deallocates the
    // query and stops it.
    state->error = make_error(SRE_TIMED_OUT);
    state->impl->complete(*state);
}

// Called once with an error, or once per record. The service's strings and bytes are copied into
// ldns structures before it returns.
void SystemResolver::Impl::State::on_reply(sysres::SrRef ref, uint32_t flags, uint32_t interface_index, int32_t error,
                                           const char* full_name, uint16_t type, uint16_t rrclass, uint16_t data_length,
                                           const uint8_t* data, uint32_t ttl, void* context) {
    (void)ref;
    (void)interface_index;
    auto* state = static_cast<State*>(context);
    Impl& impl = *state->impl;
    if (state->completed) {
        return;
    }
    // Checked here because the hex text is costly and would otherwise be built for each record
    // even with tracing off.
    if (impl.log_.is_enabled(LOG_LEVEL_TRACE)) {
        tracelog(impl.log_, "{}: Reply: error {}, {} {} {} {} {}, flags {:x}", state->id, error,
                 full_name != nullptr ? full_name : "(null)", ttl, class_name(rrclass), type_name(type),
                 utils::encode_to_hex({data, data_length}), flags);
    }
    if (error != sysres::SR_NO_ERROR) {
        // The two negative results stay apart, since exchange() answers them with different
        // response codes.
        switch (error) {
            case sysres::SR_ERR_TIMEOUT:
                state->error = make_error(SRE_TIMED_OUT);
                break;
            case sysres::SR_ERR_NO_SUCH_RECORD:
                state->error = make_error(SRE_NO_SUCH_RECORD);
                break;
            case sysres::SR_ERR_NO_SUCH_NAME:
                state->error = make_error(SRE_NO_SUCH_NAME);
                break;
            default:
                state->error = make_error(SRE_OTHER);
                break;
        }
        impl.complete(*state);
        return;
    }
    if (type == state->type) {
        state->got_asked_type = true;
    }
    UniquePtr<ldns_rr, &ldns_rr_free> rr{ldns_rr_new()};
    ldns_rdf* owner = nullptr;
    // A record without a name is filed under the root.
    ldns_status status = ldns_str2rdf_dname(&owner, full_name != nullptr ? full_name : ".");
    if (status == LDNS_STATUS_OK) {
        // The record takes over the owner name and frees it. The type must be set before
        // ldns_wire2rdf, which splits the data into fields by it.
        ldns_rr_set_owner(rr.get(), owner);
        ldns_rr_set_type(rr.get(), static_cast<ldns_rr_type>(type));
        ldns_rr_set_class(rr.get(), static_cast<ldns_rr_class>(rrclass));
        ldns_rr_set_ttl(rr.get(), ttl);
        Uint8Vector wire;
        // ldns_wire2rdf expects the data as in a message, with a two-byte length in front: the 4
        // bytes of an A record become 6, starting with 0x00 0x04.
        wire.reserve(size_t(data_length) + 2);
        wire.push_back(static_cast<uint8_t>(data_length >> 8));
        wire.push_back(static_cast<uint8_t>(data_length & 0xff));
        if (data != nullptr) {
            wire.insert(wire.end(), data, data + data_length);
        }
        size_t pos = 0;
        status = ldns_wire2rdf(rr.get(), wire.data(), wire.size(), &pos);
    }
    // One unreadable record fails the whole query, so the client does not get an answer with a
    // gap. The ldns status goes along as the cause.
    if (status != LDNS_STATUS_OK) {
        state->error = make_error(SRE_LDNS_ERROR, {}, make_error(static_cast<LdnsStatus>(status)));
        impl.complete(*state);
        return;
    }
    // The list owns the record from here on.
    ldns_rr_list_push_rr(state->records.get(), rr.release());
    // A reply without the flag ends the query, with one exception: a cached answer that lacks the
    // asked type. If an A query gets just a cached CNAME, the state keeps waiting for the address,
    // and the timer limits that wait.
    if ((flags & sysres::SR_FLAG_MORE_COMING) != 0) {
        tracelog(impl.log_, "{}: More coming", state->id);
    } else if ((flags & sysres::SR_FLAG_ANSWERED_FROM_CACHE) == 0 || state->got_asked_type) {
        tracelog(impl.log_, "{}: Done", state->id);
        impl.complete(*state);
    } else {
        tracelog(impl.log_, "{}: Detected partial answer from cache, waiting more", state->id);
    }
}

SystemResolver::SystemResolver(EventLoop& loop, Millis timeout, uint32_t interface_index, sysres::SrSettings settings)
    : impl_(std::make_unique<Impl>(loop, timeout, interface_index, std::move(settings))) {}

// Defined here because the unique_ptr can destroy Impl only where its definition is known.
SystemResolver::~SystemResolver() = default;

coro::Task<SystemResolver::ResolveResult> SystemResolver::resolve(std::string_view name, ldns_rr_type type) {
    return impl_->resolve(name, type);
}

// Builds the SOA that lets a client cache a negative reply. It is owned by the question's name, or
// by the root when the request has no question; the name is cloned because the record frees its
// owner.
UniquePtr<ldns_rr, &ldns_rr_free> make_negative_soa(const ldns_pkt* request, uint32_t serial) {
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(request), 0);
    UniquePtr<ldns_rr, &ldns_rr_free> soa{ldns_rr_new()};
    ldns_rr_set_owner(soa.get(),
                      question != nullptr ? ldns_rdf_clone(ldns_rr_owner(question)) : ldns_dname_new_frm_str("."));
    ldns_rr_set_ttl(soa.get(), kSoaTtl);
    ldns_rr_set_class(soa.get(), LDNS_RR_CLASS_IN);
    ldns_rr_set_type(soa.get(), LDNS_RR_TYPE_SOA);
    // The order of the pushes is the SOA's field order: primary server, mailbox, serial, refresh,
    // retry, expire, minimum.
    ldns_rr_push_rdf(soa.get(), ldns_dname_new_frm_str(std::string{kSoaPlaceholderMname}.c_str()));
    ldns_rr_push_rdf(soa.get(), ldns_dname_new_frm_str("hostmaster."));
    ldns_rr_push_rdf(soa.get(), ldns_native2rdf_int32(LDNS_RDF_TYPE_INT32, serial));
    for (uint32_t value : {kSoaRefresh, kSoaRetry, kSoaExpire, kSoaMinimum}) {
        ldns_rr_push_rdf(soa.get(), ldns_native2rdf_int32(LDNS_RDF_TYPE_PERIOD, value));
    }
    return soa;
}

namespace {

// What follows "://" is the interface, so an address that ends in "://eth0" gives "eth0". Without
// the separator, or with nothing after it, the result is empty and queries are not bound to an
// interface.
std::string interface_name_of(std::string_view address) {
    size_t pos = address.find("://");
    return pos == std::string_view::npos ? std::string{} : std::string{address.substr(pos + 3)};
}

}  // namespace

// The options are moved into the base first, so the members below read options_ and not the
// emptied parameter.
SystemUpstream::SystemUpstream(UpstreamOptions options, const UpstreamFactoryConfig& config,
                               sysres::SrSettings settings)
    : Upstream(std::move(options), config),
      log_(fmt::format("System upstream ({})", options_.address)),
      interface_name_(interface_name_of(options_.address)),
      settings_(std::move(settings)) {}

SystemUpstream::~SystemUpstream() = default;

Error<Upstream::InitError> SystemUpstream::init() {
    // Zero stands for no interface, and it is also what if_nametoindex returns on failure. An
    // unknown name must therefore be an error here, or its queries would go out unbound.
    uint32_t index = 0;
    if (!interface_name_.empty()) {
        index = if_nametoindex(interface_name_.c_str());
        if (index == 0) {
            return make_error(IE_INVALID_ADDRESS, fmt::format("Invalid interface name: {}", interface_name_));
        }
    }
    // The index is fixed here for the queries to come. A repeated init() replaces the resolver,
    // and queries on the old one end with SRE_SHUTTING_DOWN.
    resolver_ = std::make_unique<SystemResolver>(config_.loop, config_.timeout, index, settings_);
    return {};
}

coro::Task<Upstream::ExchangeResult> SystemUpstream::exchange(const ldns_pkt* request, const DnsMessageInfo* info) {
    (void)info;
    std::optional<std::string> name = question_owner(request);
    // The resolver is null until init() has succeeded.
    if (!name.has_value() || name->empty() || resolver_ == nullptr) {
        co_return make_error(DE_INTERNAL_ERROR, "Failed to get domain name from question");
    }
    const ldns_rr_type type = ldns_rr_get_type(ldns_rr_list_rr(ldns_pkt_question(request), 0));
    // The request is read again after this suspension, so the caller has to keep it alive until
    // the exchange is done.
    SystemResolver::ResolveResult result = co_await resolver_->resolve(*name, type);
    if (result.has_error()) {
        SystemResolverError code = result.error()->code();
        if (code == SRE_TIMED_OUT) {
            co_return make_error(DE_TIMED_OUT, std::string{code_text(code)});
        }
        // A missing name or record is a valid answer and goes on to become a negative reply; the
        // other errors fail the exchange.
        if (code != SRE_NO_SUCH_RECORD && code != SRE_NO_SUCH_NAME) {
            co_return make_error(DE_INTERNAL_ERROR, std::string{code_text(code)});
        }
    }
    // The clone brings the id and the question that the client matches the reply by; the flags are
    // then set for a reply that is neither authoritative nor marked as validated.
    ldns_pkt_ptr reply{ldns_pkt_clone(request)};
    ldns_pkt_set_qr(reply.get(), true);
    ldns_pkt_set_aa(reply.get(), false);
    ldns_pkt_set_rd(reply.get(), true);
    ldns_pkt_set_ra(reply.get(), true);
    ldns_pkt_set_ad(reply.get(), false);
    ldns_pkt_set_cd(reply.get(), false);
    bool negative = true;
    if (result.has_error()) {
        // A missing name gives NXDOMAIN; a name that exists without the asked type gives NOERROR
        // with an empty answer.
        ldns_pkt_set_rcode(reply.get(),
                           result.error()->code() == SRE_NO_SUCH_NAME ? LDNS_RCODE_NXDOMAIN : LDNS_RCODE_NOERROR);
    } else {
        ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NOERROR);
        ldns_rr_list_ptr records = std::move(result.value());
        if (ldns_rr_list_rr_count(records.get()) > 0) {
            // Any record makes the reply positive, even a lone CNAME, and then no SOA is added.
            negative = false;
            // Setting the answer just replaces the pointer, so the cloned list is freed first.
            ldns_rr_list_deep_free(ldns_pkt_answer(reply.get()));
            // Read before release() empties the pointer. ldns_pkt_set_answer leaves the header's
            // count alone, so it is set by hand.
            const auto count = static_cast<uint16_t>(ldns_rr_list_rr_count(records.get()));
            ldns_pkt_set_answer(reply.get(), records.release());
            ldns_pkt_set_ancount(reply.get(), count);
        } else {
            ldns_rr_list_deep_free(ldns_pkt_answer(reply.get()));
            ldns_pkt_set_answer(reply.get(), ldns_rr_list_new());
            ldns_pkt_set_ancount(reply.get(), 0);
        }
    }
    if (negative) {
        // The current time in seconds serves as the serial, so it grows from one negative reply to
        // a later one.
        const auto serial = static_cast<uint32_t>(std::time(nullptr));
        // Unlike the setters above, ldns_pkt_push_rr raises the section's count itself, and the
        // packet takes over the record.
        ldns_pkt_push_rr(reply.get(), LDNS_SECTION_AUTHORITY, make_negative_soa(request, serial).release());
    }
    co_return reply;
}

}  // namespace hc::dns
