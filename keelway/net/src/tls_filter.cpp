#include "tls_filter.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace hc {

namespace {
constexpr size_t READ_STEP = 16384;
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

void bulk_block_release(uint8_t* block) {
    if (bulk_pool_gone || bulk_pool.blocks.size() >= BULK_POOL_MAX) {
        delete[] block;
        return;
    }
    bulk_pool.blocks.push_back(block);
}

// The number of references buffers hold to each block handed to them by reference: while
// it is above zero the block's bytes stay as they are, so a piece of it can be handed to a
// further buffer by reference instead of copied. Buffers may be freed on any thread; the
// counts are atomic and found from an address without a lock or a search. Address space is
// cut into granules of a block's size: at most one block starts in each (a block is that
// long), and the granule's word holds that block's count above the start's offset in the
// granule. A byte lies in the block that starts in its own granule or in the one before.
// The words are kept in tables per 2^32 bytes of address space, made on first use and kept
// for the process (a few, since the heap is compact).
constexpr unsigned BULK_GRANULE_BITS = 16;
static_assert(size_t(1) << BULK_GRANULE_BITS == BULK_BLOCK_SIZE);
constexpr uint64_t BULK_OFFSET_MASK = BULK_BLOCK_SIZE - 1;
constexpr unsigned BULK_REFS_SHIFT = 32;
constexpr uint64_t BULK_REF = uint64_t(1) << BULK_REFS_SHIFT;
constexpr unsigned BULK_LEAF_BITS = 16;
constexpr unsigned BULK_ADDRESS_BITS = 47;  // user space
constexpr size_t BULK_LEAVES = size_t(1) << (BULK_ADDRESS_BITS - BULK_GRANULE_BITS - BULK_LEAF_BITS);

struct BulkGranules {
    std::atomic<uint64_t> words[size_t(1) << BULK_LEAF_BITS];
};

std::atomic<BulkGranules*> bulk_granules[BULK_LEAVES];

// The word of a granule; null when no table covers it (and `make` is false, or the granule
// lies outside user space).
std::atomic<uint64_t>* bulk_word(uintptr_t granule, bool make) {
    uintptr_t leaf_index = granule >> BULK_LEAF_BITS;
    if (leaf_index >= BULK_LEAVES) {
        return nullptr;
    }
    BulkGranules* leaf = bulk_granules[leaf_index].load(std::memory_order_acquire);
    if (leaf == nullptr) {
        if (!make) {
            return nullptr;
        }
        auto* made = new (std::nothrow) BulkGranules{};
        if (made == nullptr) {
            return nullptr;
        }
        if (bulk_granules[leaf_index].compare_exchange_strong(leaf, made, std::memory_order_acq_rel)) {
            leaf = made;
        } else {
            delete made;  // another thread made it first: leaf holds its table
        }
    }
    return &leaf->words[granule & ((uintptr_t(1) << BULK_LEAF_BITS) - 1)];
}

std::atomic<uint64_t>* bulk_word_of_block(const uint8_t* block, bool make) {
    return bulk_word(reinterpret_cast<uintptr_t>(block) >> BULK_GRANULE_BITS, make);
}

void bulk_block_unref(const void*, size_t, void* arg) {
    auto* block = static_cast<uint8_t*>(arg);
    if (bulk_word_of_block(block, false)->fetch_sub(BULK_REF, std::memory_order_acq_rel) >> BULK_REFS_SHIFT == 1) {
        bulk_block_release(block);
    }
}

void bulk_block_drop(const void*, size_t, void* arg) {
    bulk_block_release(static_cast<uint8_t*>(arg));
}

// The shared block that holds [data, data + length), with one more reference; null when
// the bytes are in none. The caller reads the bytes from a buffer that holds the block, so
// its count cannot reach zero meanwhile: a block whose count is zero is not shared (yet,
// or any more), and the bytes are copied.
const uint8_t* bulk_block_ref(const uint8_t* data, size_t length) {
    auto at = reinterpret_cast<uintptr_t>(data);
    uintptr_t granule = at >> BULK_GRANULE_BITS;
    for (uintptr_t g : {granule, granule - 1}) {
        std::atomic<uint64_t>* word = g <= granule ? bulk_word(g, false) : nullptr;
        uint64_t value = word != nullptr ? word->load(std::memory_order_acquire) : 0;
        if (value >> BULK_REFS_SHIFT == 0) {
            continue;
        }
        uintptr_t start = (g << BULK_GRANULE_BITS) | uintptr_t(value & BULK_OFFSET_MASK);
        if (start <= at && at + length <= start + BULK_BLOCK_SIZE) {
            word->fetch_add(BULK_REF, std::memory_order_relaxed);
            return reinterpret_cast<const uint8_t*>(start);
        }
    }
    return nullptr;
}

}  // namespace

uint8_t* bulk_block_take() {
    if (!bulk_pool_gone && !bulk_pool.blocks.empty()) {
        uint8_t* b = bulk_pool.blocks.back();
        bulk_pool.blocks.pop_back();
        return b;
    }
    return new uint8_t[BULK_BLOCK_SIZE];
}

bool bulk_block_add(evbuffer* dst, uint8_t* block, size_t length) {
    if (length >= BULK_MIN_FILL) {
        std::atomic<uint64_t>* word = bulk_word_of_block(block, true);
        if (word != nullptr) {
            word->store(BULK_REF | (reinterpret_cast<uintptr_t>(block) & BULK_OFFSET_MASK), std::memory_order_release);
        }
        // Without a count (no memory for its table) the block goes by reference unshared.
        auto* unref = word != nullptr ? bulk_block_unref : bulk_block_drop;
        if (evbuffer_add_reference(dst, block, length, unref, block) == 0) {
            return true;
        }
        unref(nullptr, 0, block);  // a refused reference is not cleaned up by the buffer
        return false;
    }
    bool ok = length == 0 || evbuffer_add(dst, block, length) == 0;
    bulk_block_release(block);
    return ok;
}

uint8_t* bulk_block_share(const void* data, size_t length) {
    return length >= BULK_SHARE_MIN ? const_cast<uint8_t*>(bulk_block_ref(static_cast<const uint8_t*>(data), length))
                                    : nullptr;
}

void bulk_block_unshare(uint8_t* block) {
    bulk_block_unref(nullptr, 0, block);
}

bool bulk_block_add_shared(evbuffer* dst, const uint8_t* data, size_t length, uint8_t* block) {
    if (evbuffer_add_reference(dst, data, length, bulk_block_unref, block) == 0) {
        return true;
    }
    bulk_block_unref(nullptr, 0, block);
    return false;
}

bool bulk_add(evbuffer* dst, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (uint8_t* block = bulk_block_share(p, length); block != nullptr) {
        return bulk_block_add_shared(dst, p, length, block);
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

struct TlsFilter {
    SSL* ssl = nullptr;
    bufferevent* underlying = nullptr;
    bufferevent* filter = nullptr;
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
    bufferevent_trigger_event(f->filter, short(BEV_EVENT_ERROR | direction), BEV_TRIG_DEFER_CALLBACKS);
}

// Hands what the TLS object wrote (records, alerts, answers to post-handshake
// messages) to the buffer below.
bool flush_records(TlsFilter* f) {
    uint8_t* block = std::exchange(f->out_block, nullptr);
    return block == nullptr ||
           bulk_block_add(bufferevent_get_output(f->underlying), block, std::exchange(f->out_filled, 0));
}

bufferevent_filter_result in_filter(evbuffer* src, evbuffer* dst, ev_ssize_t dst_limit, bufferevent_flush_mode,
                                    void* ctx) {
    auto* f = static_cast<TlsFilter*>(ctx);
    size_t produced = 0;
    bool refilled = false;
    bufferevent_filter_result result = BEV_NEED_MORE;
    // Records go into one block across feeding steps, so that a chain is not made per
    // record; the block goes up when full and when the pass ends.
    uint8_t* block = nullptr;
    size_t filled = 0;
    auto hand_over = [&] {
        uint8_t* b = std::exchange(block, nullptr);
        return b == nullptr || bulk_block_add(dst, b, std::exchange(filled, 0));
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
            bufferevent_trigger_event(f->filter, BEV_EVENT_EOF | BEV_EVENT_READING, BEV_TRIG_DEFER_CALLBACKS);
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

// The records of everything waiting fill blocks end to end (a record may span two), and
// only the last, partly filled block goes below when the pass ends: a block per few records
// would leave a short one each time, which is copied rather than referenced.
bufferevent_filter_result out_filter(evbuffer* src, evbuffer*, ev_ssize_t, bufferevent_flush_mode, void* ctx) {
    auto* f = static_cast<TlsFilter*>(ctx);
    bufferevent_filter_result result = BEV_NEED_MORE;
    while (evbuffer_get_length(src) > 0) {
        size_t step = std::min(evbuffer_get_length(src), READ_STEP);
        const uint8_t* data = evbuffer_pullup(src, ev_ssize_t(step));
        int n = SSL_write(f->ssl, data, int(step));
        if (n <= 0) {
            int err = SSL_get_error(f->ssl, n);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                break;
            }
            fail(f, err, BEV_EVENT_WRITING);
            return BEV_ERROR;
        }
        evbuffer_drain(src, size_t(n));
        result = BEV_OK;
    }
    if (!flush_records(f)) {
        return BEV_ERROR;
    }
    return result;
}

void free_context(void* ctx) {
    auto* f = static_cast<TlsFilter*>(ctx);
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
    return evbuffer_get_length(bufferevent_get_output(filter->underlying));
}

const char* tls_error_text(unsigned long code) {
    const char* text = ERR_reason_error_string(uint32_t(code));
    return text != nullptr ? text : "TLS error";
}

}  // namespace hc
