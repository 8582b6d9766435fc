/*
 * Resolves one name by sending a DNS query to each nameserver of the resolver file in turn, over
 * UDP and then TCP when a reply is cut. sr_query_record starts a worker thread that runs
 * SrQuery::run; run sends through ask and ask_tcp, and sr_read_answer turns the bytes into records
 * or an error value. The worker hands over by filling the result, setting an atomic flag and
 * signalling an eventfd; the caller, who polls that descriptor, then collects through
 * sr_process_result. A second eventfd works the other way and stops the worker. Each started query
 * must end in one sr_ref_deallocate, which joins the worker before the memory goes.
 */
#include "keelway/dns/upstream/system_resolver_layer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "keelway/common/net_utils.h"
#include "keelway/common/socket_address.h"
#include "keelway/dns/common/ldns.h"

namespace hc::dns::sysres {

namespace {

using Clock = std::chrono::steady_clock;

// The UDP length field has 16 bits, so no datagram is larger and recv cannot cut one.
constexpr size_t kMaxUdpReply = 65535;

// One descriptor closed on scope exit.
struct Fd {
    // A negative value means that nothing is held; the destructor then closes nothing.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Each thread seeds a generator of its own at first use, so workers of parallel queries need no
// lock. Both ends of the range, 0 and 65535, can come up.
uint16_t random_id() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>{0, 0xFFFF}(generator));
}

// ldns allocates the text with malloc, hence free as the deleter. A name that cannot be printed
// becomes an empty string.
std::string owner_text(const ldns_rdf* owner) {
    UniquePtr<char, &free> text{ldns_rdf2str(owner)};
    return text != nullptr ? std::string{text.get()} : std::string{};
}

}  // namespace

// An empty optional and an error value mean different things to the callers: on the first, ask()
// drops the datagram and goes on listening, on the second it has its reply. Unreadable bytes count
// as the first.
std::optional<SrAnswer> sr_read_answer(Uint8View reply, uint16_t id, std::string_view name, uint16_t type,
                                       uint16_t rrclass) {
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, reply.data(), reply.size()) != LDNS_STATUS_OK) {
        return std::nullopt;
    }
    ldns_pkt_ptr packet{raw};
    // The QR bit rules out a packet that is itself a query, and the count of one makes the single
    // question below the whole of what was asked.
    if (!ldns_pkt_qr(packet.get()) || ldns_pkt_id(packet.get()) != id || ldns_pkt_qdcount(packet.get()) != 1) {
        return std::nullopt;
    }
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(packet.get()), 0);
    ldns_rdf* asked = nullptr;
    // Both names are compared in wire form, where the final dot makes no difference and ldns
    // ignores case: "Example.org" matches "example.org.".
    if (ldns_str2rdf_dname(&asked, std::string{name}.c_str()) != LDNS_STATUS_OK) {
        return std::nullopt;
    }
    UniquePtr<ldns_rdf, &ldns_rdf_deep_free> asked_owner{asked};
    if (question == nullptr || ldns_dname_compare(ldns_rr_owner(question), asked_owner.get()) != 0 ||
        ldns_rr_get_type(question) != type || ldns_rr_get_class(question) != rrclass) {
        return std::nullopt;
    }
    SrAnswer answer;
    // Set before the codes are looked at, so the error returns below carry it too and a cut
    // NXDOMAIN is also asked again over TCP.
    answer.truncated = ldns_pkt_tc(packet.get());
    switch (ldns_pkt_get_rcode(packet.get())) {
        case LDNS_RCODE_NOERROR:
            break;
        case LDNS_RCODE_NXDOMAIN:
            answer.error = SR_ERR_NO_SUCH_NAME;
            return answer;
        // These codes speak of the server and not of the name, so run() goes on to the next
        // server. The codes under default, such as FORMERR, carry no mark and end the query.
        case LDNS_RCODE_SERVFAIL:
        case LDNS_RCODE_REFUSED:
        case LDNS_RCODE_NOTIMPL:
            answer.server_failure = true;
            answer.error = SR_ERR_UNKNOWN;
            return answer;
        default:
            answer.error = SR_ERR_UNKNOWN;
            return answer;
    }
    const ldns_rr_list* records = ldns_pkt_answer(packet.get());
    for (size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(records, i);
        // The data is written out again from the parsed record, because names inside it may have
        // been compressed to offsets into the whole message, which mean nothing once the record
        // stands alone. The buffer is new for each record, so its position at the end is the
        // length of the data.
        UniquePtr<ldns_buffer, &ldns_buffer_free> buffer{ldns_buffer_new(LDNS_MAX_PACKETLEN)};
        if (buffer == nullptr || ldns_rr_rdata2buffer_wire(buffer.get(), rr) != LDNS_STATUS_OK) {
            return std::nullopt;
        }
        const auto* begin = static_cast<const uint8_t*>(ldns_buffer_begin(buffer.get()));
        answer.records.push_back(SrRecord{
            .owner = owner_text(ldns_rr_owner(rr)),
            .type = static_cast<uint16_t>(ldns_rr_get_type(rr)),
            .rrclass = static_cast<uint16_t>(ldns_rr_get_class(rr)),
            .ttl = ldns_rr_ttl(rr),
            .data = Uint8Vector{begin, begin + ldns_buffer_position(buffer.get())},
        });
    }
    // A cut reply without records proves nothing, as they may just not have fitted. It stays
    // without an error here, and ask() decides after trying TCP.
    if (answer.records.empty() && !answer.truncated) {
        answer.error = SR_ERR_NO_SUCH_RECORD;
    }
    return answer;
}

// State shared by the caller's thread and the worker. What sr_query_record fills in is complete
// before the thread starts and is only read by it; the result belongs to the worker until
// `finished` is true and to the caller from then on.
struct SrQuery {
    SrReplyFn callback = nullptr;
    void* context = nullptr;
    uint32_t interface_index = 0;
    std::string name;
    uint16_t type = 0;
    uint16_t rrclass = 0;
    SystemDnsServers servers;
    uint16_t port = 53;

    Fd done;    // the eventfd the caller polls
    Fd cancel;  // an eventfd that wakes the worker
    std::thread worker;
    // Stored with release and loaded with acquire, so a caller that sees true also sees the whole
    // result.
    std::atomic<bool> finished{false};
    // Touched on the caller's side alone, as are the two flags below, so plain bools do. It keeps
    // the callback from running a second time.
    bool delivered = false;
    // The callback may deallocate the query; that waits until the delivery returns.
    bool delivering = false;
    bool deallocate_requested = false;
    // Written by the worker before it signals `done`.
    SrAnswer result;

    void run();
    // Waits until `fd` is readable, the deadline passes (false) or the query is
    // cancelled (false, `cancelled` set).
    bool wait_readable(int fd, Clock::time_point deadline, bool& cancelled) const;
    // One server, UDP then TCP when the reply was cut; nothing when it stayed silent
    // or failed, `silent` set for silence.
    std::optional<SrAnswer> ask(const SocketAddress& server, const Uint8Vector& wire, uint16_t id,
                                std::chrono::seconds budget, bool& silent, bool& cancelled);
    std::optional<SrAnswer> ask_tcp(const SocketAddress& server, const Uint8Vector& wire, uint16_t id,
                                    Clock::time_point deadline, bool& cancelled);
    Fd open_socket(const SocketAddress& server, int kind) const;
};

// The deadline is a point in time, so a signal or a skipped datagram does not lengthen the wait.
// Less than a full millisecond left counts as passed.
bool SrQuery::wait_readable(int fd, Clock::time_point deadline, bool& cancelled) const {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = cancel.fd, .events = POLLIN, .revents = 0}};
        // One poll lasts at most a minute, which keeps the value within an int; the loop makes up
        // the rest. With 90 seconds left it polls for 60 and then for 30.
        int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        // Checked first, so a cancellation wins over data that is ready at the same moment. The
        // eventfd is not read here and thus stays readable: a later wait ends at once too.
        if ((fds[1].revents & POLLIN) != 0) {
            cancelled = true;
            return false;
        }
        // An error or hang-up counts as readable, so that the recv that follows reports it.
        if (fds[0].revents != 0) {
            return true;
        }
    }
}

// Connecting a UDP socket fixes its peer: the kernel then passes on datagrams from that server
// alone and reports an ICMP refusal as a socket error. A TCP connect is usually still in progress
// on return, and ask_tcp waits for it. The result holds no descriptor when a step fails.
Fd SrQuery::open_socket(const SocketAddress& server, int kind) const {
    Fd s{::socket(server.c_sockaddr()->sa_family, kind | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) {
        return Fd{};
    }
    // Bound before the connect, which picks the route. A failed bind gives up the socket, since
    // the query would otherwise leave by another interface.
    if (interface_index != 0) {
        int index = static_cast<int>(interface_index);
        if (::setsockopt(s.fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof(index)) != 0) {
            return Fd{};
        }
    }
    if (::connect(s.fd, server.c_sockaddr(), server.c_socklen()) != 0 && errno != EINPROGRESS) {
        return Fd{};
    }
    // Fd can be neither copied nor moved, so the descriptor changes hands as a number; the -1 left
    // behind keeps the local destructor from closing it.
    return Fd{std::exchange(s.fd, -1)};
}

// The budget covers both transports: with 5 seconds and a cut UDP reply after 1, TCP has the
// remaining 4.
std::optional<SrAnswer> SrQuery::ask(const SocketAddress& server, const Uint8Vector& wire, uint16_t id,
                                     std::chrono::seconds budget, bool& silent, bool& cancelled) {
    const Clock::time_point deadline = Clock::now() + budget;
    Fd s = open_socket(server, SOCK_DGRAM);
    // A failure to send is not silence: `silent` stays false, and run() does not report a timeout
    // on its account.
    if (s.fd < 0 || ::send(s.fd, wire.data(), wire.size(), 0) != static_cast<ssize_t>(wire.size())) {
        return std::nullopt;
    }
    Uint8Vector buffer(kMaxUdpReply);
    // Datagrams that are not the reply (another id, another question) are skipped.
    while (wait_readable(s.fd, deadline, cancelled)) {
        ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            // Readiness is a hint and the datagram may be gone by now, for instance over a bad
            // checksum. Other errors, such as a refused port, end this server's turn without
            // waiting out the budget.
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        std::optional<SrAnswer> answer = sr_read_answer({buffer.data(), size_t(n)}, id, name, type, rrclass);
        if (!answer.has_value()) {
            continue;
        }
        if (answer->truncated) {
            std::optional<SrAnswer> whole = ask_tcp(server, wire, id, deadline, cancelled);
            if (whole.has_value()) {
                return whole;
            }
            // The cut reply still holds what fitted.
            answer->truncated = false;
            // The check that sr_read_answer left out for a cut reply, made up for now that nothing
            // more will come.
            if (answer->records.empty() && answer->error == SR_NO_ERROR) {
                answer->error = SR_ERR_NO_SUCH_RECORD;
            }
        }
        return answer;
    }
    // Silence is what lets run() report SR_ERR_TIMEOUT in place of SR_ERR_UNKNOWN.
    silent = !cancelled;
    return std::nullopt;
}

// Sends the same query under the same id, so the reply passes the same checks as over UDP. On
// failure the caller falls back on the cut reply.
std::optional<SrAnswer> SrQuery::ask_tcp(const SocketAddress& server, const Uint8Vector& wire, uint16_t id,
                                         Clock::time_point deadline, bool& cancelled) {
    Fd s = open_socket(server, SOCK_STREAM);
    if (s.fd < 0) {
        return std::nullopt;
    }
    Uint8Vector framed;
    framed.reserve(wire.size() + 2);
    // DNS over TCP puts the length before the message, high byte first: 300 bytes give 0x01 0x2c.
    framed.push_back(static_cast<uint8_t>(wire.size() >> 8));
    framed.push_back(static_cast<uint8_t>(wire.size() & 0xff));
    framed.insert(framed.end(), wire.begin(), wire.end());
    size_t sent = 0;
    while (sent < framed.size()) {
        // The first wait for writability also waits for the connect to finish; if that failed,
        // send returns its error.
        pollfd p{.fd = s.fd, .events = POLLOUT, .revents = 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        // Without the flag, writing to a connection that the peer has closed would raise SIGPIPE,
        // which ends a process that does not handle it.
        ssize_t n = ::send(s.fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        sent += size_t(n);
    }
    Uint8Vector in;
    // Two bytes are wanted first, then the length they state on top: 0x01 0x2c raises this to 302.
    // Each recv asks for no more than is missing, so `in` ends exactly where the message does. A
    // stated length of zero leaves an empty message, which sr_read_answer rejects.
    size_t want = 2;
    Uint8Vector buffer(4096);
    while (in.size() < want) {
        if (!wait_readable(s.fd, deadline, cancelled)) {
            return std::nullopt;
        }
        ssize_t n = ::recv(s.fd, buffer.data(), std::min(buffer.size(), want - in.size()), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        // Zero means that the peer closed before the message was whole; a part of it is not used.
        if (n <= 0) {
            return std::nullopt;
        }
        in.insert(in.end(), buffer.begin(), buffer.begin() + n);
        if (want == 2 && in.size() == 2) {
            want = 2 + ((size_t(in[0]) << 8) | in[1]);
        }
    }
    return sr_read_answer({in.data() + 2, in.size() - 2}, id, name, type, rrclass);
}

// Goes through the servers in file order and starts over for each further attempt. Two silent
// servers with 2 attempts and a timeout of 5 seconds take 20 seconds and end in SR_ERR_TIMEOUT. A
// name that ldns cannot parse is not sent at all and ends in SR_ERR_UNKNOWN.
void SrQuery::run() {
    std::vector<SocketAddress> addresses;
    for (const SystemDnsServer& server : servers.main) {
        SocketAddress address{server.address, port};
        if (address.valid()) {
            addresses.push_back(address);
        }
    }
    // The system resolver's own default without any nameserver line.
    if (addresses.empty()) {
        addresses.emplace_back("127.0.0.1", port);
    }
    ldns_pkt* raw = nullptr;
    std::optional<SrAnswer> final_answer;
    bool any_silent = false;
    bool cancelled = false;
    if (ldns_pkt_query_new_frm_str(&raw, name.c_str(), static_cast<ldns_rr_type>(type),
                                   static_cast<ldns_rr_class>(rrclass), LDNS_RD) == LDNS_STATUS_OK) {
        ldns_pkt_ptr query{raw};
        for (int attempt = 0; attempt < servers.attempts && !final_answer.has_value() && !cancelled; ++attempt) {
            for (const SocketAddress& server : addresses) {
                // Each try has a new id, and the id is part of the wire form, so the packet is
                // encoded anew for each.
                const uint16_t id = random_id();
                ldns_pkt_set_id(query.get(), id);
                uint8_t* wire_data = nullptr;
                size_t wire_size = 0;
                if (ldns_pkt2wire(&wire_data, query.get(), &wire_size) != LDNS_STATUS_OK) {
                    break;
                }
                Uint8Vector wire{wire_data, wire_data + wire_size};
                free(wire_data);  // NOLINT(cppcoreguidelines-no-malloc)
                bool silent = false;
                std::optional<SrAnswer> answer =
                    ask(server, wire, id, std::chrono::seconds{servers.timeout_s}, silent, cancelled);
                any_silent = any_silent || silent;
                if (cancelled) {
                    break;
                }
                // A failure is kept in `result` as a fallback while the other servers are asked.
                // The caller does not look there before `finished` is set.
                if (answer.has_value() && answer->server_failure) {
                    if (!final_answer.has_value()) {
                        result = *answer;
                    }
                    continue;
                }
                if (answer.has_value()) {
                    final_answer = std::move(answer);
                    break;
                }
            }
        }
    }
    // A proper answer comes first, then a server's failure, then silence: if one server is silent
    // and another says SERVFAIL, the error is SR_ERR_UNKNOWN and not the timeout.
    if (final_answer.has_value()) {
        result = std::move(*final_answer);
    } else if (result.server_failure) {
        result.error = SR_ERR_UNKNOWN;
    } else {
        result.error = any_silent ? SR_ERR_TIMEOUT : SR_ERR_UNKNOWN;
    }
    // The flag comes before the signal, so a caller woken by the descriptor finds the result
    // ready.
    finished.store(true, std::memory_order_release);
    uint64_t one = 1;
    (void)!::write(done.fd, &one, sizeof(one));
}

int32_t sr_query_record(SrRef* ref, uint32_t flags, uint32_t interface_index, const char* name, uint16_t type,
                        uint16_t rrclass, SrReplyFn callback, void* context, const SrSettings& settings) {
    (void)flags;
    if (ref == nullptr || name == nullptr || callback == nullptr) {
        return SR_ERR_BAD_PARAM;
    }
    auto servers = utils::retrieve_system_dns_servers(settings.resolver_file.c_str());
    if (servers.has_error()) {
        return SR_ERR_UNKNOWN;
    }
    // Until the thread runs, the unique_ptr owns the query, so each early return frees it and
    // closes its descriptors. *ref is written on success alone.
    auto query = std::make_unique<SrQuery>();
    query->callback = callback;
    query->context = context;
    query->interface_index = interface_index;
    query->name = name;
    query->type = type;
    query->rrclass = rrclass;
    query->servers = std::move(servers.value());
    query->port = settings.port;
    query->done.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    query->cancel.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (query->done.fd < 0 || query->cancel.fd < 0) {
        return SR_ERR_UNKNOWN;
    }
    // The worker keeps this bare pointer, so the query must stay at its address until the thread
    // is joined.
    SrQuery* q = query.get();
    try {
        // The constructor of std::thread throws when the system has no thread to give; callers of
        // this layer get an error value instead.
        query->worker = std::thread{[q] { q->run(); }};
    } catch (const std::system_error&) {
        return SR_ERR_UNKNOWN;
    }
    *ref = query.release();
    return SR_NO_ERROR;
}

// The descriptor still belongs to the query, which closes it on deallocation: a caller must stop
// polling it before that.
int sr_ref_sock_fd(SrRef ref) {
    return ref != nullptr ? ref->done.fd : -1;
}

int32_t sr_process_result(SrRef ref) {
    if (ref == nullptr) {
        return SR_ERR_BAD_PARAM;
    }
    if (ref->delivered || !ref->finished.load(std::memory_order_acquire)) {
        return SR_NO_ERROR;
    }
    // Takes the signal back, as a level-triggered poll would otherwise keep firing. The flags are
    // set before the first callback, so a nested call delivers nothing.
    uint64_t count = 0;
    (void)!::read(ref->done.fd, &count, sizeof(count));
    ref->delivered = true;
    ref->delivering = true;
    const SrAnswer& answer = ref->result;
    if (answer.error != SR_NO_ERROR) {
        ref->callback(ref, 0, ref->interface_index, answer.error, nullptr, 0, 0, 0, nullptr, 0, ref->context);
    } else {
        // A callback that deallocates the query gets no further records. For three records the
        // flags are more coming, more coming, 0. The name and data point into the result and go
        // with the query.
        for (size_t i = 0; i < answer.records.size() && !ref->deallocate_requested; ++i) {
            const SrRecord& r = answer.records[i];
            const uint32_t flags = i + 1 < answer.records.size() ? SR_FLAG_MORE_COMING : 0;
            ref->callback(ref, flags, ref->interface_index, SR_NO_ERROR, r.owner.c_str(), r.type, r.rrclass,
                          static_cast<uint16_t>(r.data.size()), r.data.data(), r.ttl, ref->context);
        }
    }
    // Cleared before the deallocation that was put off, which would otherwise just put itself off
    // again.
    ref->delivering = false;
    if (ref->deallocate_requested) {
        ref->deallocate_requested = false;
        sr_ref_deallocate(ref);
    }
    return SR_NO_ERROR;
}

void sr_ref_deallocate(SrRef ref) {
    if (ref == nullptr) {
        return;
    }
    if (ref->delivering) {
        ref->deallocate_requested = true;
        return;
    }
    // Wakes a worker that waits for a reply. The join has to come before the delete, because the
    // worker uses the query up to its last line.
    uint64_t one = 1;
    (void)!::write(ref->cancel.fd, &one, sizeof(one));
    if (ref->worker.joinable()) {
        ref->worker.join();
    }
    delete ref;
}

const SrLayer& system_layer() {
    static constexpr SrLayer kLayer{&sr_query_record, &sr_ref_sock_fd, &sr_process_result, &sr_ref_deallocate};
    return kLayer;
}

}  // namespace hc::dns::sysres
