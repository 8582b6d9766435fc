#include "keelway/dns/net/tls_session_cache.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "keelway/common/logger.h"

namespace hc::dns {

namespace {

struct SessionTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::deque<bssl::UniquePtr<SSL_SESSION>>> sessions;  // oldest first
};

SessionTable& table() {
    static SessionTable t;
    return t;
}

const Logger& logger() {
    static const Logger log{"TLS session cache"};
    return log;
}

// Made at static initialisation, before any loop can save a session.
const int g_cache_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
// The table outlives every static that could free sessions into it.
const bool g_table_made = (table(), true);

}  // namespace

bssl::UniquePtr<SSL_SESSION> TlsSessionCache::get_session() {
    SessionTable& t = table();
    std::scoped_lock lock(t.mutex);
    auto it = t.sessions.find(server_name_);
    if (it != t.sessions.end() && !it->second.empty()) {
        bssl::UniquePtr<SSL_SESSION> session = std::move(it->second.back());
        it->second.pop_back();
        dbglog(logger(), "Returning cached session, {} sessions remaining for {}", it->second.size(), server_name_);
        return session;
    }
    dbglog(logger(), "Session cache for {} is empty", server_name_);
    return nullptr;
}

void TlsSessionCache::prepare_ssl(SSL* ssl) {
    SSL_set_ex_data(ssl, g_cache_index, this);
}

int TlsSessionCache::session_new_cb(SSL* ssl, SSL_SESSION* session) {
    if (ssl == nullptr || session == nullptr) {
        dbglog(logger(), "SSL or SSL_SESSION is nullptr");
        return 0;
    }
    return save_session(ssl, session);
}

int TlsSessionCache::save_session(SSL* ssl, SSL_SESSION* session) {
    auto* cache = static_cast<TlsSessionCache*>(SSL_get_ex_data(ssl, g_cache_index));
    if (cache == nullptr) {
        dbglog(logger(), "SSL object is not associated with a cache");
        return 0;
    }
    (void)g_table_made;
    SessionTable& t = table();
    std::scoped_lock lock(t.mutex);
    auto& list = t.sessions[cache->server_name_];
    if (list.size() >= kMaxSessions) {
        dbglog(logger(), "Session cache for {} is full at {} sessions, truncating", cache->server_name_, kMaxSessions);
        list.pop_front();
    }
    list.emplace_back(session);
    dbglog(logger(), "Session saved, {} sessions available for {}", list.size(), cache->server_name_);
    return 1;
}

}  // namespace hc::dns
