/*
 * Keeps TLS sessions in one mutex-guarded table, shared by the cache objects of all threads and
 * keyed by server name. prepare_ssl attaches the name to an SSL object; when the library later
 * delivers a session, session_new_cb passes it to save_session, which files it under that name.
 * get_session moves a session out again for the next connection.
 */
#include "keelway/dns/net/tls_session_cache.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "keelway/common/logger.h"

namespace hc::dns {

namespace {

// A list in the table is not left empty: get_session erases it with its last session, and
// save_session adds one right after creating it.
struct SessionList {
    std::deque<bssl::UniquePtr<SSL_SESSION>> sessions;  // oldest first
    uint64_t last_saved = 0;
};

struct SessionTable {
    std::mutex mutex;
    std::unordered_map<std::string, SessionList> names;
    // Counts saves across all names and serves as a clock for last_saved, so two lists cannot tie.
    uint64_t saves = 0;
};

SessionTable& table() {
    static SessionTable t;
    return t;
}

const Logger& logger() {
    static const Logger log{"TLS session cache"};
    return log;
}

// What an SSL object carries: its own copy of the server name, freed with the object, so
// that a session arriving after the cache object that prepared it is gone still finds
// its place.
void free_name(void* /*parent*/, void* name, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/, void* /*argp*/) {
    delete static_cast<std::string*>(name);
}

// Made at static initialisation, before any loop can save a session.
const int g_name_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_name);
// The table outlives every static that could free sessions into it.
const bool g_table_made = (table(), true);

}  // namespace

bssl::UniquePtr<SSL_SESSION> TlsSessionCache::get_session() {
    SessionTable& t = table();
    std::scoped_lock lock(t.mutex);
    auto it = t.names.find(server_name_);
    if (it != t.names.end() && !it->second.sessions.empty()) {
        bssl::UniquePtr<SSL_SESSION> session = std::move(it->second.sessions.back());
        it->second.sessions.pop_back();
        // Read before the erase below, which destroys the list.
        const size_t left = it->second.sessions.size();
        if (left == 0) {
            t.names.erase(it);
        }
        dbglog(logger(), "Returning cached session, {} sessions remaining for {}", left, server_name_);
        return session;
    }
    dbglog(logger(), "Session cache for {} is empty", server_name_);
    return nullptr;
}

void TlsSessionCache::prepare_ssl(SSL* ssl) {
    // Setting the slot only overwrites the pointer, so a name from an earlier call is freed first;
    // on a new object this deletes null.
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, g_name_index));
    SSL_set_ex_data(ssl, g_name_index, new std::string(server_name_));
}

int TlsSessionCache::session_new_cb(SSL* ssl, SSL_SESSION* session) {
    if (ssl == nullptr || session == nullptr) {
        dbglog(logger(), "SSL or SSL_SESSION is nullptr");
        return 0;
    }
    return save_session(ssl, session);
}

// Returning 0 leaves the session with the library, which releases it; 1 says the table now owns
// that reference.
int TlsSessionCache::save_session(SSL* ssl, SSL_SESSION* session) {
    const auto* name = static_cast<const std::string*>(SSL_get_ex_data(ssl, g_name_index));
    if (name == nullptr) {
        dbglog(logger(), "SSL object is not associated with a cache");
        return 0;
    }
    (void)g_table_made;
    SessionTable& t = table();
    std::scoped_lock lock(t.mutex);
    auto it = t.names.find(*name);
    if (it == t.names.end()) {
        // Only a new name can push another out. The one with the smallest last_saved goes, with
        // its sessions; taking sessions out does not refresh it.
        if (t.names.size() >= kMaxServerNames) {
            auto oldest = std::min_element(t.names.begin(), t.names.end(), [](const auto& a, const auto& b) {
                return a.second.last_saved < b.second.last_saved;
            });
            dbglog(logger(), "Session cache is full at {} server names, dropping {}", kMaxServerNames, oldest->first);
            t.names.erase(oldest);
        }
        it = t.names.emplace(*name, SessionList{}).first;
    }
    SessionList& list = it->second;
    // With sessions 1 to 5 stored, saving a sixth drops 1 and leaves 2 to 6.
    if (list.sessions.size() >= kMaxSessions) {
        dbglog(logger(), "Session cache for {} is full at {} sessions, truncating", *name, kMaxSessions);
        list.sessions.pop_front();
    }
    // Adopts the caller's reference without adding one, which matches the 1 returned below.
    list.sessions.emplace_back(session);
    list.last_saved = ++t.saves;
    dbglog(logger(), "Session saved, {} sessions available for {}", list.sessions.size(), *name);
    return 1;
}

}  // namespace hc::dns
