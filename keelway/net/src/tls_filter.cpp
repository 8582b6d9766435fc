#include "tls_filter.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace hc {

namespace {
constexpr size_t READ_STEP = 16384;
// Plaintext encrypted before its ciphertext goes below: three full records fit one block.
constexpr size_t WRITE_BATCH = 3 * READ_STEP;
// Blocks filled at least this much are handed over by reference; a reference chain is
// never appended to, so a less filled block would waste the rest of its space.
constexpr size_t BULK_MIN_FILL = BULK_BLOCK_SIZE / 2;
// Bytes from a block already in a buffer go to another buffer by reference from this
// size on (a reference costs a chain of its own).
constexpr size_t BULK_SHARE_MIN = 4096;
// Blocks kept per thread: enough for the buffers of a couple of busy sockets.
constexpr size_t BULK_POOL_MAX = 32;

struct BulkPool {
    std::vector<uint8_t*> blocks;
    BulkPool() { blocks.reserve(BULK_POOL_MAX); }
    ~BulkPool();
    BulkPool(const BulkPool&) = delete;
    BulkPool& operator=(const BulkPool&) = delete;
};

// Chains may be freed while the thread's objects are being destroyed: past that point
// a released block is simply freed.
thread_local bool bulk_pool_gone = false;
thread_local BulkPool bulk_pool;

BulkPool::~BulkPool() {
    bulk_pool_gone = true;
    for (uint8_t* b : blocks) {
        delete[] b;
    }
}

// Blocks one thread gives up beyond its own pool, for a thread that takes more than it
// gives up (the records thread decrypts into blocks that the owner's thread releases).
struct SpareBlocks {
    std::mutex mutex;
    std::vector<uint8_t*> blocks;
};

SpareBlocks& spare_blocks() {
    static auto* spare = new SpareBlocks;  // never destroyed: chains may go at exit
    return *spare;
}

void bulk_block_release(uint8_t* block) {
    if (!bulk_pool_gone && bulk_pool.blocks.size() < BULK_POOL_MAX) {
        bulk_pool.blocks.push_back(block);
        return;
    }
    SpareBlocks& spare = spare_blocks();
    {
        std::lock_guard lock(spare.mutex);
        if (spare.blocks.size() < BULK_POOL_MAX) {
            spare.blocks.push_back(block);
            return;
        }
    }
    delete[] block;
}

// Blocks handed to buffers by reference, by address, with the number of references to
// them: their bytes stay as they are until the last reference goes, so a piece of one
// can be handed to a further buffer by reference instead of copied. Buffers may be freed
// on any thread, hence the lock.
struct SharedBlocks {
    std::mutex mutex;
    std::map<const uint8_t*, uint32_t> refs;
};

SharedBlocks& shared_blocks() {
    static auto* blocks = new SharedBlocks;  // never destroyed: chains may go at exit
    return *blocks;
}

void bulk_block_unref(const void*, size_t, void* arg) {
    auto* block = static_cast<uint8_t*>(arg);
    SharedBlocks& shared = shared_blocks();
    {
        std::lock_guard lock(shared.mutex);
        auto it = shared.refs.find(block);
        if (--it->second != 0) {
            return;
        }
        shared.refs.erase(it);
    }
    bulk_block_release(block);
}

// The shared block that holds [data, data + length), with one more reference; null when
// the bytes are in none.
const uint8_t* bulk_block_ref(const uint8_t* data, size_t length) {
    SharedBlocks& shared = shared_blocks();
    std::lock_guard lock(shared.mutex);
    auto it = shared.refs.upper_bound(data);
    if (it == shared.refs.begin()) {
        return nullptr;
    }
    --it;
    if (reinterpret_cast<uintptr_t>(data) + length > reinterpret_cast<uintptr_t>(it->first) + BULK_BLOCK_SIZE) {
        return nullptr;
    }
    ++it->second;
    return it->first;
}

}  // namespace

uint8_t* bulk_block_take() {
    if (!bulk_pool_gone && !bulk_pool.blocks.empty()) {
        uint8_t* b = bulk_pool.blocks.back();
        bulk_pool.blocks.pop_back();
        return b;
    }
    SpareBlocks& spare = spare_blocks();
    {
        std::lock_guard lock(spare.mutex);
        if (!spare.blocks.empty()) {
            uint8_t* b = spare.blocks.back();
            spare.blocks.pop_back();
            return b;
        }
    }
    return new uint8_t[BULK_BLOCK_SIZE];
}

namespace {

// A block by reference, however little of it is filled: see bulk_block_add.
bool bulk_block_add_shared(evbuffer* dst, uint8_t* block, size_t length) {
    SharedBlocks& shared = shared_blocks();
    {
        std::lock_guard lock(shared.mutex);
        shared.refs[block] = 1;
    }
    if (evbuffer_add_reference(dst, block, length, bulk_block_unref, block) == 0) {
        return true;
    }
    bulk_block_unref(nullptr, 0, block);  // a refused reference is not cleaned up by the buffer
    return false;
}

}  // namespace

bool bulk_block_add(evbuffer* dst, uint8_t* block, size_t length) {
    if (length >= BULK_MIN_FILL) {
        return bulk_block_add_shared(dst, block, length);
    }
    bool ok = length == 0 || evbuffer_add(dst, block, length) == 0;
    bulk_block_release(block);
    return ok;
}

bool bulk_add(evbuffer* dst, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (length >= BULK_SHARE_MIN) {
        if (const uint8_t* block = bulk_block_ref(p, length); block != nullptr) {
            auto* arg = const_cast<uint8_t*>(block);
            if (evbuffer_add_reference(dst, p, length, bulk_block_unref, arg) == 0) {
                return true;
            }
            bulk_block_unref(nullptr, 0, arg);
            return false;
        }
    }
    if (length < BULK_MIN_FILL) {
        return evbuffer_add(dst, data, length) == 0;
    }
    while (length > 0) {
        size_t n = std::min(length, BULK_BLOCK_SIZE);
        if (n < BULK_MIN_FILL) {
            return evbuffer_add(dst, p, n) == 0;
        }
        uint8_t* block = bulk_block_take();
        std::memcpy(block, p, n);
        if (!bulk_block_add(dst, block, n)) {
            return false;
        }
        p += n;
        length -= n;
    }
    return true;
}

namespace {

// Plaintext the records thread holds for the owner before it stops reading the socket.
constexpr size_t RECORDS_INBOX_MAX = size_t(1) << 20;
// How long a connection whose owner is gone may take to send what is left.
constexpr timeval RECORDS_FLUSH_TIME{30, 0};

// The records thread: started for the first connection that wants it, ended with the last
// one's records side (its loop and descriptors go with it), started anew for the next.
struct RecordsThread {
    event_base* base = nullptr;
    size_t users = 0;
};

std::mutex& records_thread_mutex() {
    static auto* mutex = new std::mutex;  // never destroyed: records sides may end at exit
    return *mutex;
}

RecordsThread*& current_records_thread() {
    static RecordsThread* current = nullptr;
    return current;
}

// One more user of the records thread; null when none can be had.
RecordsThread* records_thread_acquire() {
    std::lock_guard lock(records_thread_mutex());
    RecordsThread*& current = current_records_thread();
    if (current == nullptr) {
        event_base* base = event_base_new();
        if (base == nullptr || evthread_make_base_notifiable(base) != 0) {
            if (base != nullptr) {
                event_base_free(base);
            }
            return nullptr;
        }
        auto* t = new RecordsThread{base, 0};
        try {
            std::thread([t] {
                event_base_loop(t->base, EVLOOP_NO_EXIT_ON_EMPTY);
                event_base_free(t->base);
                delete t;
            }).detach();
        } catch (const std::system_error&) {
            event_base_free(base);
            delete t;
            return nullptr;
        }
        current = t;
    }
    ++current->users;
    return current;
}

void records_thread_release(RecordsThread* t) {
    std::lock_guard lock(records_thread_mutex());
    if (--t->users == 0) {
        if (current_records_thread() == t) {
            current_records_thread() = nullptr;
        }
        event_base_loopexit(t->base, nullptr);
    }
}

}  // namespace

// What the owner's side and the records thread of one connection share. The owner's side
// is the filter on the owner's loop over a socket-less bufferevent; the records side
// owns the socket's bufferevent on the records thread's loop and the TLS object. Whole
// chains go between the two through the boxes, under the mutex.
struct RecordsLink {
    std::mutex mutex;
    evbuffer* inbox = evbuffer_new();   // plaintext for the owner
    evbuffer* outbox = evbuffer_new();  // plaintext to encrypt and send
    bool ended = false;                 // close_notify or the end of the stream, after the inbox's bytes
    bool failed = false;
    std::vector<unsigned long> errors;  // of a failure
    int socket_error = 0;               // of a failure
    bool paused = false;                // the records side stopped reading: the owner holds enough
    bool started = false;               // the records side runs on the records thread
    bool owner_gone = false;
    bool abortive = false;         // closed at once, with nothing more sent
    event* owner_event = nullptr;  // on the owner's loop: plaintext, an end or a failure waits
    bool owner_woken = false;
    event* records_event = nullptr;  // on the records thread's loop: plaintext to send, a resume, the owner gone
    bool records_woken = true;       // until the records side runs, nothing wakes it
    int fd = -1;
    RecordsThread* thread = nullptr;
    std::atomic<size_t> plain_below{0};   // handed to the records side, not yet encrypted
    std::atomic<size_t> cipher_below{0};  // encrypted, not yet sent
    RecordsLink() = default;
    RecordsLink(const RecordsLink&) = delete;
    RecordsLink& operator=(const RecordsLink&) = delete;
    ~RecordsLink() {
        evbuffer_free(inbox);
        evbuffer_free(outbox);
    }
    void wake_owner() {
        if (!owner_gone && !owner_woken) {
            owner_woken = true;
            event_active(owner_event, EV_READ, 0);
        }
    }
    void wake_records() {
        if (!records_woken) {
            records_woken = true;
            event_active(records_event, EV_READ, 0);
        }
    }
};

struct TlsFilter {
    SSL* ssl = nullptr;
    bufferevent* underlying = nullptr;
    bufferevent* filter = nullptr;
    // With the records on their own thread: the link, on both sides; on the owner's side
    // the other end of the socket-less pair below the filter and whether the end went up.
    std::shared_ptr<RecordsLink> link;
    bool records_side = false;
    bufferevent* pair_partner = nullptr;
    bool end_raised = false;
    bool failure_raised = false;
    int socket_error = 0;
    evbuffer* plain = nullptr;  // records side: decrypted or taken plaintext of one pass
    std::vector<unsigned long> errors;
    bool close_notify_seen = false;
    void (*refill)(void*, bufferevent*) = nullptr;
    void* refill_arg = nullptr;
    // Ciphertext the handshake's memory BIO still held, read before the buffer below.
    std::vector<uint8_t> carried;
    size_t carried_read = 0;
    // The block the TLS object's records are being written into.
    uint8_t* out_block = nullptr;
    size_t out_filled = 0;
};

namespace {

// The TLS object reads its records straight from the buffer below and writes them
// straight into blocks for the buffer below, a copy less each way than through
// memory BIOs (which also move their remainder to the front on every read).
int cipher_read(BIO* bio, char* out, int length) {
    BIO_clear_retry_flags(bio);
    auto* f = static_cast<TlsFilter*>(BIO_get_data(bio));
    int n = 0;
    if (f->carried_read < f->carried.size()) {
        n = int(std::min(size_t(length), f->carried.size() - f->carried_read));
        std::memcpy(out, f->carried.data() + f->carried_read, size_t(n));
        f->carried_read += size_t(n);
        if (f->carried_read == f->carried.size()) {
            std::vector<uint8_t>().swap(f->carried);
            f->carried_read = 0;
        }
    } else {
        n = evbuffer_remove(bufferevent_get_input(f->underlying), out, size_t(length));
    }
    if (n <= 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    return n;
}

int cipher_write(BIO* bio, const char* in, int length) {
    BIO_clear_retry_flags(bio);
    auto* f = static_cast<TlsFilter*>(BIO_get_data(bio));
    for (size_t done = 0; done < size_t(length);) {
        if (f->out_block == nullptr) {
            f->out_block = bulk_block_take();
            f->out_filled = 0;
        }
        size_t n = std::min(size_t(length) - done, BULK_BLOCK_SIZE - f->out_filled);
        std::memcpy(f->out_block + f->out_filled, in + done, n);
        f->out_filled += n;
        done += n;
        if (f->out_filled == BULK_BLOCK_SIZE &&
            !bulk_block_add(bufferevent_get_output(f->underlying), std::exchange(f->out_block, nullptr),
                            std::exchange(f->out_filled, 0))) {
            return -1;
        }
    }
    return length;
}

long cipher_ctrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* cipher_method() {
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "tls filter");
        if (m != nullptr) {
            BIO_meth_set_read(m, cipher_read);
            BIO_meth_set_write(m, cipher_write);
            BIO_meth_set_ctrl(m, cipher_ctrl);
        }
        return m;
    }();
    return method;
}

BIO* cipher_bio(TlsFilter* f) {
    const BIO_METHOD* method = cipher_method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio != nullptr) {
        BIO_set_data(bio, f);
        BIO_set_init(bio, 1);
    }
    return bio;
}

// Records the error and raises it on the filter (the filter itself reports no event
// for a failing filter function).
void fail(TlsFilter* f, int ssl_error, short direction) {
    bool any = false;
    while (unsigned long e = ERR_get_error()) {
        f->errors.push_back(e);
        any = true;
    }
    if (!any) {
        f->errors.push_back(static_cast<unsigned long>(ssl_error));
    }
    if (f->errors.size() > 16) {
        f->errors.erase(f->errors.begin(), f->errors.end() - 16);
    }
    if (f->filter != nullptr) {
        bufferevent_trigger_event(f->filter, short(BEV_EVENT_ERROR | direction), BEV_TRIG_DEFER_CALLBACKS);
    }
}

// Hands what the TLS object wrote (records, alerts, answers to post-handshake
// messages) to the buffer below.
bool flush_records(TlsFilter* f) {
    uint8_t* block = std::exchange(f->out_block, nullptr);
    return block == nullptr ||
           bulk_block_add(bufferevent_get_output(f->underlying), block, std::exchange(f->out_filled, 0));
}

// One input pass: the records waiting in src (and on the descriptor, through the refill)
// decrypted into dst, up to dst_limit bytes. A failure is recorded and raised on the
// filter, if there is one; close_notify ends the pass for good.
bufferevent_filter_result decrypt_pass(TlsFilter* f, evbuffer* src, evbuffer* dst, ev_ssize_t dst_limit) {
    size_t produced = 0;
    bool refilled = false;
    bufferevent_filter_result result = BEV_NEED_MORE;
    // Records go into one block across feeding steps, so that a chain is not made per
    // record; the block goes up when full and when the pass ends.
    uint8_t* block = nullptr;
    size_t filled = 0;
    // The records side's blocks go on by reference from a piece's size on: a pass there
    // is what one read brought, often less than a block.
    auto hand_over = [&] {
        uint8_t* b = std::exchange(block, nullptr);
        size_t n = std::exchange(filled, 0);
        return b == nullptr ||
               (f->records_side && n >= BULK_SHARE_MIN ? bulk_block_add_shared(dst, b, n) : bulk_block_add(dst, b, n));
    };
    while (!f->close_notify_seen) {
        bool room = dst_limit < 0 || produced < size_t(dst_limit);
        if (!room && SSL_pending(f->ssl) == 0) {
            break;  // the rest of the ciphertext stays below until the reader makes room
        }
        if (block == nullptr) {
            block = bulk_block_take();
        }
        int n = 0;
        while (filled < BULK_BLOCK_SIZE) {
            n = SSL_read(f->ssl, block + filled, int(BULK_BLOCK_SIZE - filled));
            if (n <= 0) {
                break;
            }
            filled += size_t(n);
            produced += size_t(n);
            result = BEV_OK;
            if (dst_limit >= 0 && produced >= size_t(dst_limit)) {
                break;
            }
        }
        if (filled == BULK_BLOCK_SIZE && !hand_over()) {
            return BEV_ERROR;
        }
        if (n > 0) {
            continue;
        }
        int err = SSL_get_error(f->ssl, n);
        if (err == SSL_ERROR_WANT_READ) {
            // The TLS object took all the ciphertext below: one more read from the
            // descriptor per pass.
            if (evbuffer_get_length(src) == 0 && f->refill != nullptr && !refilled) {
                refilled = true;
                f->refill(f->refill_arg, f->underlying);
            }
            if (evbuffer_get_length(src) == 0) {
                break;
            }
            continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
            // close_notify: the peer's stream ended; reported like an end of stream.
            f->close_notify_seen = true;
            evbuffer_drain(src, evbuffer_get_length(src));
            if (f->filter != nullptr) {
                bufferevent_trigger_event(f->filter, BEV_EVENT_EOF | BEV_EVENT_READING, BEV_TRIG_DEFER_CALLBACKS);
            }
            break;
        }
        hand_over();
        fail(f, err, BEV_EVENT_READING);
        return BEV_ERROR;
    }
    if (!hand_over() || !flush_records(f)) {
        return BEV_ERROR;
    }
    return result;
}

// Encrypts what src holds into the buffer below.
bufferevent_filter_result encrypt_pass(TlsFilter* f, evbuffer* src) {
    bufferevent_filter_result result = BEV_NEED_MORE;
    bool blocked = false;
    while (evbuffer_get_length(src) > 0 && !blocked) {
        // A few records, then their ciphertext below in one piece.
        for (size_t batch = 0; batch < WRITE_BATCH && evbuffer_get_length(src) > 0;) {
            size_t step = std::min(evbuffer_get_length(src), READ_STEP);
            const uint8_t* data = evbuffer_pullup(src, ev_ssize_t(step));
            int n = SSL_write(f->ssl, data, int(step));
            if (n <= 0) {
                int err = SSL_get_error(f->ssl, n);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    blocked = true;
                    break;
                }
                fail(f, err, BEV_EVENT_WRITING);
                return BEV_ERROR;
            }
            evbuffer_drain(src, size_t(n));
            batch += size_t(n);
            result = BEV_OK;
        }
        if (!flush_records(f)) {
            return BEV_ERROR;
        }
    }
    return result;
}

// The owner's side with the records on their own thread: plaintext the records side
// left in the inbox goes below the filter (src), and from there up (dst) while the owner
// reads; the end goes up once nothing is left before it.
bufferevent_filter_result take_plaintext(TlsFilter* f, evbuffer* src, evbuffer* dst, ev_ssize_t dst_limit) {
    RecordsLink& link = *f->link;
    bool ended = false;
    {
        std::lock_guard lock(link.mutex);
        if (evbuffer_get_length(src) < RECORDS_INBOX_MAX) {
            // The bufferevent below keeps its input's end frozen for everyone but itself.
            evbuffer_unfreeze(src, 0);
            evbuffer_add_buffer(src, link.inbox);
            evbuffer_freeze(src, 0);
            if (link.paused) {
                link.paused = false;
                link.wake_records();
            }
        }
        ended = link.ended && evbuffer_get_length(link.inbox) == 0;
    }
    size_t n = evbuffer_get_length(src);
    if (dst_limit >= 0) {
        n = std::min(n, size_t(dst_limit));
    }
    if (n > 0 && evbuffer_remove_buffer(src, dst, n) < 0) {
        return BEV_ERROR;
    }
    if (ended && evbuffer_get_length(src) == 0 && !f->end_raised) {
        f->end_raised = true;
        bufferevent_trigger_event(f->filter, BEV_EVENT_EOF | BEV_EVENT_READING, BEV_TRIG_DEFER_CALLBACKS);
    }
    return n > 0 ? BEV_OK : BEV_NEED_MORE;
}

bufferevent_filter_result in_filter(evbuffer* src, evbuffer* dst, ev_ssize_t dst_limit, bufferevent_flush_mode,
                                    void* ctx) {
    auto* f = static_cast<TlsFilter*>(ctx);
    return f->link != nullptr ? take_plaintext(f, src, dst, dst_limit) : decrypt_pass(f, src, dst, dst_limit);
}

bufferevent_filter_result out_filter(evbuffer* src, evbuffer*, ev_ssize_t, bufferevent_flush_mode, void* ctx) {
    auto* f = static_cast<TlsFilter*>(ctx);
    if (f->link == nullptr) {
        return encrypt_pass(f, src);
    }
    size_t n = evbuffer_get_length(src);
    if (n == 0) {
        return BEV_NEED_MORE;
    }
    RecordsLink& link = *f->link;
    std::lock_guard lock(link.mutex);
    link.plain_below += n;
    evbuffer_add_buffer(link.outbox, src);
    link.wake_records();
    return BEV_OK;
}

void free_records_side(TlsFilter* r);
void start_records_late(evutil_socket_t, short, void* ctx);
constexpr timeval IMMEDIATELY{0, 0};

void free_context(void* ctx) {
    auto* f = static_cast<TlsFilter*>(ctx);
    if (f->link != nullptr) {
        RecordsLink& link = *f->link;
        bool started = false;
        {
            std::lock_guard lock(link.mutex);
            link.owner_gone = true;
            started = link.started;
            link.wake_records();
        }
        if (!started) {
            // Gone before its records went to their thread: they go now, from the loop, to
            // send what is left.
            event_base_once(bufferevent_get_base(f->filter), -1, EV_TIMEOUT, start_records_late,
                            event_get_callback_arg(link.records_event), &IMMEDIATELY);
        }
        event_free(link.owner_event);
        bufferevent_free(f->pair_partner);
        delete f;
        return;
    }
    SSL_free(f->ssl);
    if (f->out_block != nullptr) {
        bulk_block_add(nullptr, f->out_block, 0);
    }
    delete f;
}

// What the handshake's memory BIOs still hold moves on: unread ciphertext is read before
// the buffer below, unsent records go below. Then the filter's own BIOs take over.
bool take_over_bios(TlsFilter* f, BIO* read_bio, BIO* write_bio) {
    BIO* old_read = SSL_get_rbio(f->ssl);
    BIO* old_write = SSL_get_wbio(f->ssl);
    f->carried.resize(BIO_pending(old_read));
    bool ok =
        f->carried.empty() || BIO_read(old_read, f->carried.data(), int(f->carried.size())) == int(f->carried.size());
    for (size_t pending = BIO_pending(old_write); ok && pending > 0;) {
        uint8_t* block = bulk_block_take();
        int n = BIO_read(old_write, block, int(std::min(pending, BULK_BLOCK_SIZE)));
        ok = bulk_block_add(bufferevent_get_output(f->underlying), block, size_t(std::max(n, 0))) && n > 0;
        pending -= size_t(std::max(n, 0));
    }
    SSL_set_bio(f->ssl, read_bio, write_bio);
    return ok;
}

// The records side, on the records thread.

void free_records_side(TlsFilter* r) {
    RecordsThread* thread = r->link->thread;
    event_free(r->link->records_event);
    bufferevent_free(r->underlying);  // closes the descriptor
    SSL_free(r->ssl);
    if (r->out_block != nullptr) {
        bulk_block_add(nullptr, r->out_block, 0);
    }
    evbuffer_free(r->plain);
    delete r;
    records_thread_release(thread);
}

// Once the owner is gone: the connection ends when what is left has been sent (at once
// when it asked for a reset, or the connection failed).
bool finish_if_done(TlsFilter* r, bool gone, bool abortive, bool broken) {
    if (!gone || !(abortive || broken || evbuffer_get_length(bufferevent_get_output(r->underlying)) == 0)) {
        return false;
    }
    free_records_side(r);
    return true;
}

void records_failed(TlsFilter* r, int socket_error) {
    RecordsLink& link = *r->link;
    std::lock_guard lock(link.mutex);
    link.failed = true;
    link.errors = r->errors;
    link.socket_error = socket_error;
    link.wake_owner();
}

void records_read(bufferevent* below, void* ctx) {
    auto* r = static_cast<TlsFilter*>(ctx);
    bufferevent_filter_result result = decrypt_pass(r, bufferevent_get_input(below), r->plain, -1);
    r->link->cipher_below = evbuffer_get_length(bufferevent_get_output(below));
    RecordsLink& link = *r->link;
    bool gone = false;
    {
        std::lock_guard lock(link.mutex);
        evbuffer_add_buffer(link.inbox, r->plain);
        link.ended = link.ended || r->close_notify_seen;
        if (result == BEV_ERROR) {
            link.failed = true;
            link.errors = r->errors;
        }
        if (evbuffer_get_length(link.inbox) >= RECORDS_INBOX_MAX) {
            link.paused = true;
            bufferevent_disable(below, EV_READ);
        }
        if (r->close_notify_seen) {
            bufferevent_disable(below, EV_READ);
        }
        link.wake_owner();
        gone = link.owner_gone;
    }
    finish_if_done(r, gone, false, result == BEV_ERROR);
}

void records_write(bufferevent* below, void* ctx) {
    auto* r = static_cast<TlsFilter*>(ctx);
    r->link->cipher_below = evbuffer_get_length(bufferevent_get_output(below));
    bool gone = false;
    {
        std::lock_guard lock(r->link->mutex);
        gone = r->link->owner_gone;
    }
    finish_if_done(r, gone, false, false);
}

void records_below_event(bufferevent* below, short what, void* ctx) {
    auto* r = static_cast<TlsFilter*>(ctx);
    RecordsLink& link = *r->link;
    bool gone = false;
    {
        std::lock_guard lock(link.mutex);
        gone = link.owner_gone;
    }
    if ((what & (BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) != 0) {
        int error = (what & BEV_EVENT_TIMEOUT) != 0 ? ETIMEDOUT : EVUTIL_SOCKET_ERROR();
        bufferevent_disable(below, EV_READ | EV_WRITE);
        if (!gone) {
            records_failed(r, error);
        }
        finish_if_done(r, gone, false, true);
        return;
    }
    if ((what & BEV_EVENT_EOF) != 0) {
        std::lock_guard lock(link.mutex);
        link.ended = true;
        link.wake_owner();
    }
}

// The owner woke the records side: plaintext to send, room to read again, or its end.
void records_wake(evutil_socket_t, short, void* ctx) {
    auto* r = static_cast<TlsFilter*>(ctx);
    RecordsLink& link = *r->link;
    bool gone = false;
    bool abortive = false;
    bool resume = false;
    size_t taken = 0;
    {
        std::lock_guard lock(link.mutex);
        link.records_woken = false;
        taken = evbuffer_get_length(link.outbox);
        evbuffer_add_buffer(r->plain, link.outbox);
        gone = link.owner_gone;
        abortive = link.abortive;
        resume = !link.paused && !r->close_notify_seen;
    }
    bufferevent* below = r->underlying;
    if (abortive) {
        finish_if_done(r, gone, true, false);
        return;
    }
    bool broken = encrypt_pass(r, r->plain) == BEV_ERROR;
    evbuffer_drain(r->plain, evbuffer_get_length(r->plain));
    link.plain_below -= taken;
    link.cipher_below = evbuffer_get_length(bufferevent_get_output(below));
    if (broken && !gone) {
        records_failed(r, 0);
    }
    if (gone) {
        bufferevent_disable(below, EV_READ);
        bufferevent_set_timeouts(below, nullptr, &RECORDS_FLUSH_TIME);
    } else if (resume && (bufferevent_get_enabled(below) & EV_READ) == 0) {
        bufferevent_enable(below, EV_READ);
    }
    finish_if_done(r, gone, false, broken);
}

void records_start(evutil_socket_t, short, void* ctx) {
    auto* r = static_cast<TlsFilter*>(ctx);
    bufferevent_setcb(r->underlying, records_read, records_write, records_below_event, r);
    bufferevent_enable(r->underlying, EV_READ | EV_WRITE);
    records_wake(-1, 0, r);  // what the owner wrote meanwhile, or its end
}

// From the socket's loop: its bufferevent goes to the records thread's loop, then runs there.
bool start_records(TlsFilter* r) {
    RecordsLink& link = *r->link;
    {
        std::lock_guard lock(link.mutex);
        if (link.started) {
            return true;
        }
    }
    if (bufferevent_base_set(link.thread->base, r->underlying) != 0 ||
        event_base_once(link.thread->base, -1, EV_TIMEOUT, records_start, r, &IMMEDIATELY) != 0) {
        return false;
    }
    std::lock_guard lock(link.mutex);
    link.started = true;
    return true;
}

void start_records_late(evutil_socket_t, short, void* ctx) {
    auto* r = static_cast<TlsFilter*>(ctx);
    if (!start_records(r)) {
        free_records_side(r);
    }
}

// The owner's side: the records side left plaintext, an end or a failure.
void owner_wake(evutil_socket_t, short, void* ctx) {
    auto* f = static_cast<TlsFilter*>(ctx);
    RecordsLink& link = *f->link;
    bool failed = false;
    {
        std::lock_guard lock(link.mutex);
        link.owner_woken = false;
        failed = link.failed && !f->failure_raised;
        if (failed) {
            f->errors = link.errors;
            f->socket_error = link.socket_error;
        }
    }
    // Through the filter's own read path, which takes the plaintext while the owner reads
    // (what was decrypted before a failure goes up before it).
    bufferevent_trigger(f->underlying, EV_READ, BEV_TRIG_IGNORE_WATERMARKS);
    if ((bufferevent_get_enabled(f->filter) & EV_READ) == 0) {
        // The end still goes up when nothing is left before it.
        take_plaintext(f, bufferevent_get_input(f->underlying), bufferevent_get_input(f->filter), 0);
    }
    if (failed) {
        f->failure_raised = true;
        bufferevent_trigger_event(f->filter, BEV_EVENT_ERROR | BEV_EVENT_READING, BEV_TRIG_DEFER_CALLBACKS);
    }
}

}  // namespace

bufferevent* tls_filter_new(bufferevent* underlying, SSL* ssl, int options, TlsFilter** filter_out) {
    auto* f = new TlsFilter{.ssl = ssl, .underlying = underlying};
    BIO* read_bio = cipher_bio(f);
    BIO* write_bio = cipher_bio(f);
    bufferevent* bev = read_bio != nullptr && write_bio != nullptr
                           ? bufferevent_filter_new(underlying, in_filter, out_filter, options, free_context, f)
                           : nullptr;
    if (bev == nullptr) {
        BIO_free(read_bio);
        BIO_free(write_bio);
        delete f;
        return nullptr;
    }
    f->filter = bev;
    *filter_out = f;
    if (!take_over_bios(f, read_bio, write_bio)) {
        fail(f, SSL_ERROR_SYSCALL, BEV_EVENT_READING);
    }
    return bev;
}

bufferevent* tls_filter_new_threaded(bufferevent* socket, SSL* ssl, int options, TlsFilter** filter_out,
                                     void (*refill)(void* arg, bufferevent* underlying)) {
    RecordsThread* thread = records_thread_acquire();
    if (thread == nullptr) {
        return nullptr;
    }
    event_base* records = thread->base;
    event_base* base = bufferevent_get_base(socket);
    bufferevent* pair[2] = {nullptr, nullptr};
    if (bufferevent_pair_new(base, 0, pair) != 0) {
        records_thread_release(thread);
        return nullptr;
    }
    auto link = std::make_shared<RecordsLink>();
    link->thread = thread;
    auto* r = new TlsFilter{.ssl = ssl, .underlying = socket, .link = link, .records_side = true};
    r->plain = evbuffer_new();
    r->refill = refill;
    auto* f = new TlsFilter{.ssl = ssl, .underlying = pair[0], .link = link, .pair_partner = pair[1]};
    BIO* read_bio = cipher_bio(r);
    BIO* write_bio = cipher_bio(r);
    link->owner_event = event_new(base, -1, 0, owner_wake, f);
    link->records_event = event_new(records, -1, 0, records_wake, r);
    bufferevent* bev = read_bio != nullptr && write_bio != nullptr && link->owner_event != nullptr &&
                               link->records_event != nullptr && r->plain != nullptr && link->inbox != nullptr &&
                               link->outbox != nullptr
                           ? bufferevent_filter_new(pair[0], in_filter, out_filter, options, free_context, f)
                           : nullptr;
    if (bev == nullptr) {
        BIO_free(read_bio);
        BIO_free(write_bio);
        if (link->owner_event != nullptr) {
            event_free(link->owner_event);
        }
        if (link->records_event != nullptr) {
            event_free(link->records_event);
        }
        evbuffer_free(r->plain);
        delete r;
        delete f;
        bufferevent_free(pair[0]);
        bufferevent_free(pair[1]);
        records_thread_release(thread);
        return nullptr;
    }
    bufferevent_disable(pair[1], EV_READ | EV_WRITE);
    f->filter = bev;
    link->fd = bufferevent_getfd(socket);
    // The socket's bufferevent waits, idle, for the records thread.
    bufferevent_setcb(socket, nullptr, nullptr, nullptr, nullptr);
    bufferevent_disable(socket, EV_READ | EV_WRITE);
    *filter_out = f;
    if (!take_over_bios(r, read_bio, write_bio)) {
        fail(f, SSL_ERROR_SYSCALL, BEV_EVENT_READING);
    }
    return bev;
}

bool tls_filter_start_records(TlsFilter* filter) {
    return start_records(static_cast<TlsFilter*>(event_get_callback_arg(filter->link->records_event)));
}

bool tls_filter_is_threaded(const TlsFilter* filter) {
    return filter->link != nullptr;
}

void tls_filter_poke(TlsFilter* filter) {
    if (filter->link != nullptr) {
        event_active(filter->link->owner_event, EV_READ, 0);
    }
}

void tls_filter_close_at_once(TlsFilter* filter) {
    if (filter->link != nullptr) {
        std::lock_guard lock(filter->link->mutex);
        filter->link->abortive = true;
    }
}

int tls_filter_get_fd(const TlsFilter* filter) {
    return filter->link != nullptr ? filter->link->fd : bufferevent_getfd(filter->underlying);
}

int tls_filter_socket_error(const TlsFilter* filter) {
    return filter->socket_error;
}

void tls_filter_set_refill(TlsFilter* filter, void (*refill)(void* arg, bufferevent* underlying), void* arg) {
    filter->refill = refill;
    filter->refill_arg = arg;
}

SSL* tls_filter_get_ssl(const TlsFilter* filter) {
    return filter->ssl;
}

std::optional<VpnError> tls_filter_last_error(const TlsFilter* filter) {
    const auto& errors = filter->errors;
    if (errors.empty()) {
        return std::nullopt;
    }
    auto is_category = [](unsigned long e) {
        return e == SSL_ERROR_SSL || e == SSL_ERROR_WANT_X509_LOOKUP || e == SSL_ERROR_SYSCALL;
    };
    unsigned long code = errors.back();
    if (is_category(code) && errors.size() > 1) {
        code = errors[errors.size() - 2];
    }
    return VpnError{int32_t(code), tls_error_text(code)};
}

size_t tls_filter_pending_ciphertext(const TlsFilter* filter) {
    if (filter->link != nullptr) {
        return filter->link->plain_below + filter->link->cipher_below;
    }
    return evbuffer_get_length(bufferevent_get_output(filter->underlying));
}

const char* tls_error_text(unsigned long code) {
    const char* text = ERR_reason_error_string(uint32_t(code));
    return text != nullptr ? text : "TLS error";
}

}  // namespace hc
