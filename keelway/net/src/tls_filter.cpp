#include "tls_filter.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <openssl/err.h>

#include <algorithm>
#include <vector>

namespace hc {

namespace {
// Ciphertext fed per step: a little more than one full record, so that the plaintext
// read past the input's high-water mark stays within about one record.
constexpr size_t FEED_STEP = 16384 + 512;
constexpr size_t READ_STEP = 16384;
}  // namespace

struct TlsFilter {
    SSL* ssl = nullptr;
    bufferevent* underlying = nullptr;
    bufferevent* filter = nullptr;
    std::vector<unsigned long> errors;
    bool close_notify_seen = false;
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

// Hands what the TLS object wrote (alerts, answers to post-handshake messages) to the
// underlying output.
bool drain_write_bio(TlsFilter* f, evbuffer* dst) {
    BIO* wbio = SSL_get_wbio(f->ssl);
    const uint8_t* data = nullptr;
    size_t len = 0;
    if (BIO_mem_contents(wbio, &data, &len) && len > 0) {
        if (evbuffer_add(dst, data, len) != 0) {
            return false;
        }
        BIO_reset(wbio);
    }
    return true;
}

bufferevent_filter_result in_filter(evbuffer* src, evbuffer* dst, ev_ssize_t dst_limit, bufferevent_flush_mode,
                                    void* ctx) {
    auto* f = static_cast<TlsFilter*>(ctx);
    BIO* rbio = SSL_get_rbio(f->ssl);
    size_t produced = 0;
    bufferevent_filter_result result = BEV_NEED_MORE;
    while (!f->close_notify_seen) {
        bool room = dst_limit < 0 || produced < size_t(dst_limit);
        if (!room && SSL_pending(f->ssl) == 0 && BIO_pending(rbio) == 0) {
            break;  // the rest of the ciphertext stays below until the reader makes room
        }
        evbuffer_iovec vec{};
        if (evbuffer_reserve_space(dst, READ_STEP, &vec, 1) < 1) {
            return BEV_ERROR;
        }
        int n = SSL_read(f->ssl, vec.iov_base, int(std::min(vec.iov_len, READ_STEP)));
        if (n > 0) {
            vec.iov_len = size_t(n);
            evbuffer_commit_space(dst, &vec, 1);
            produced += size_t(n);
            result = BEV_OK;
            continue;
        }
        evbuffer_commit_space(dst, &vec, 0);
        int err = SSL_get_error(f->ssl, n);
        if (err == SSL_ERROR_WANT_READ) {
            size_t available = evbuffer_get_length(src);
            if (available == 0) {
                break;
            }
            size_t step = std::min(available, FEED_STEP);
            const uint8_t* data = evbuffer_pullup(src, ev_ssize_t(step));
            int written = BIO_write(rbio, data, int(step));
            if (written <= 0) {
                return BEV_ERROR;
            }
            evbuffer_drain(src, size_t(written));
            continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
            // close_notify: the peer's stream ended; reported like an end of stream.
            f->close_notify_seen = true;
            evbuffer_drain(src, evbuffer_get_length(src));
            bufferevent_trigger_event(f->filter, BEV_EVENT_EOF | BEV_EVENT_READING, BEV_TRIG_DEFER_CALLBACKS);
            break;
        }
        fail(f, err, BEV_EVENT_READING);
        return BEV_ERROR;
    }
    if (!drain_write_bio(f, bufferevent_get_output(f->underlying))) {
        return BEV_ERROR;
    }
    return result;
}

bufferevent_filter_result out_filter(evbuffer* src, evbuffer* dst, ev_ssize_t, bufferevent_flush_mode, void* ctx) {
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
    auto* f = new TlsFilter{ssl, underlying, nullptr, {}, false};
    bufferevent* bev = bufferevent_filter_new(underlying, in_filter, out_filter, options, free_context, f);
    if (bev == nullptr) {
        delete f;
        return nullptr;
    }
    f->filter = bev;
    *filter_out = f;
    return bev;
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
