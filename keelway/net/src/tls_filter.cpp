#include "tls_filter.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace hc {

namespace {
// Ciphertext fed per step: a little more than one full record, so that the plaintext
// read past the input's high-water mark stays within about one record.
constexpr size_t FEED_STEP = 16384 + 512;
constexpr size_t READ_STEP = 16384;
// Plaintext encrypted before its ciphertext goes below: three full records fit one block.
constexpr size_t WRITE_BATCH = 3 * READ_STEP;
// Blocks filled at least this much are handed over by reference; a reference chain is
// never appended to, so a less filled block would waste the rest of its space.
constexpr size_t BULK_MIN_FILL = BULK_BLOCK_SIZE / 2;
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

void bulk_block_cleanup(const void* data, size_t, void*) {
    bulk_block_release(static_cast<uint8_t*>(const_cast<void*>(data)));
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
        if (evbuffer_add_reference(dst, block, length, bulk_block_cleanup, nullptr) == 0) {
            return true;
        }
        bulk_block_release(block);
        return false;
    }
    bool ok = length == 0 || evbuffer_add(dst, block, length) == 0;
    bulk_block_release(block);
    return ok;
}

bool bulk_add(evbuffer* dst, const void* data, size_t length) {
    if (length < BULK_MIN_FILL) {
        return evbuffer_add(dst, data, length) == 0;
    }
    const auto* p = static_cast<const uint8_t*>(data);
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
};

namespace {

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
// messages) to the buffer below, read straight into its space.
bool drain_write_bio(TlsFilter* f, evbuffer* dst) {
    BIO* wbio = SSL_get_wbio(f->ssl);
    size_t pending = BIO_pending(wbio);
    while (pending > 0) {
        uint8_t* block = bulk_block_take();
        int n = BIO_read(wbio, block, int(std::min(pending, BULK_BLOCK_SIZE)));
        if (n <= 0) {
            bulk_block_add(dst, block, 0);
            return false;
        }
        if (!bulk_block_add(dst, block, size_t(n))) {
            return false;
        }
        pending -= size_t(n);
    }
    return true;
}

bufferevent_filter_result in_filter(evbuffer* src, evbuffer* dst, ev_ssize_t dst_limit, bufferevent_flush_mode,
                                    void* ctx) {
    auto* f = static_cast<TlsFilter*>(ctx);
    BIO* rbio = SSL_get_rbio(f->ssl);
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
        if (!room && SSL_pending(f->ssl) == 0 && BIO_pending(rbio) == 0) {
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
            size_t available = evbuffer_get_length(src);
            if (available == 0 && f->refill != nullptr && !refilled) {
                refilled = true;
                f->refill(f->refill_arg, f->underlying);
                available = evbuffer_get_length(src);
            }
            if (available == 0) {
                break;
            }
            // Chain by chain, without making the input contiguous.
            evbuffer_iovec chains[4];
            int n_chains = evbuffer_peek(src, ev_ssize_t(std::min(available, FEED_STEP)), nullptr, chains, 4);
            size_t fed = 0;
            for (int i = 0; i < std::min(n_chains, 4) && fed < FEED_STEP; ++i) {
                size_t len = std::min(chains[i].iov_len, FEED_STEP - fed);
                if (BIO_write(rbio, chains[i].iov_base, int(len)) != int(len)) {
                    hand_over();
                    return BEV_ERROR;
                }
                fed += len;
            }
            evbuffer_drain(src, fed);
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
    if (!hand_over() || !drain_write_bio(f, bufferevent_get_output(f->underlying))) {
        return BEV_ERROR;
    }
    return result;
}

bufferevent_filter_result out_filter(evbuffer* src, evbuffer* dst, ev_ssize_t, bufferevent_flush_mode, void* ctx) {
    auto* f = static_cast<TlsFilter*>(ctx);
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
        if (!drain_write_bio(f, dst)) {
            return BEV_ERROR;
        }
    }
    return result;
}

void free_context(void* ctx) {
    auto* f = static_cast<TlsFilter*>(ctx);
    SSL_free(f->ssl);
    delete f;
}

}  // namespace

bufferevent* tls_filter_new(bufferevent* underlying, SSL* ssl, int options, TlsFilter** filter_out) {
    auto* f = new TlsFilter{ssl, underlying, nullptr, {}, false, nullptr, nullptr};
    bufferevent* bev = bufferevent_filter_new(underlying, in_filter, out_filter, options, free_context, f);
    if (bev == nullptr) {
        delete f;
        return nullptr;
    }
    f->filter = bev;
    *filter_out = f;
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
