/*
 * Keeps TLS sessions in memory so that a later connection to the same server name over the same
 * transport can resume one. make_ssl takes a session out and passes it to the new SSL along with a
 * callback, through which newly issued sessions enter the cache. One mutex guards the shared LRU
 * map of session lists. Saving writes the usable sessions as PEM files into an existing directory;
 * loading reads them back, removes the files and rebuilds the lists in their saved order. A check
 * for private IPv4 ranges stands apart at the end.
 */
#include "keelway/common/tls_session_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <openssl/pem.h>
#include <openssl/sha.h>

#include "keelway/common/common_utils.h"
#include "keelway/common/logger.h"
#include "keelway/common/lru_cache.h"

namespace hc {

namespace fs = std::filesystem;

namespace {

const Logger g_log{"NET_UTILS"};

constexpr size_t CACHE_ENTRIES = 128;
constexpr size_t SESSIONS_PER_ENTRY = 9;
constexpr int64_t MAX_SESSION_AGE_S = 86400;
constexpr std::string_view FILE_PREFIX = "cache_";

// Guards session_cache and the lists inside it. It is not recursive, so code running under it,
// such as the for_each callbacks, must not call a function here that takes the lock again.
std::mutex session_cache_mutex;
LruCache<std::string, SessionAccumulator> session_cache{CACHE_ENTRIES};

// Wall-clock time, because session creation times count from the epoch and must still compare
// after a reload in another process.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Moves the session out, so one cached session serves one connection. The result is null when the
// key is unknown or when pop finds nothing usable.
bssl::UniquePtr<SSL_SESSION> pop_session_from_cache(const std::string& key, const char* server_name, bool quic) {
    std::scoped_lock lock(session_cache_mutex);
    auto* entry = session_cache.get(key);
    if (entry == nullptr) {
        return nullptr;
    }
    bssl::UniquePtr<SSL_SESSION> session = entry->second.pop();
    dbglog(g_log, "{} sessions remaining for SNI: {}, QUIC: {}", entry->second.sessions.size(), server_name, quic);
    // An emptied entry would still occupy one of the 128 slots. The erase comes after the log line
    // because entry points into the cache.
    if (entry->second.sessions.empty()) {
        session_cache.erase(key);
    }
    return session;
}

// "cache_" D "_" I "_" K: each number is the run of digits at the start of its field.
struct CacheFileName {
    uint64_t d = 0;
    uint64_t i = 0;
    std::string key;
};

// "12ab" gives 12, while "" and "x1" give no value.
std::optional<uint64_t> leading_number(std::string_view field) {
    if (field.empty() || field[0] < '0' || field[0] > '9') {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') {
            break;
        }
        uint64_t digit = uint64_t(c - '0');
        // Tests for overflow before multiplying: with value 1844674407370955161 the digit 5 still
        // fits and gives UINT64_MAX, while the digit 6 lowers the bound to 1844674407370955160 and
        // is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// "cache_3_0_ABQ" gives d 3, i 0 and key "ABQ". The key is whatever follows the second underscore,
// so it may contain underscores itself.
std::optional<CacheFileName> parse_cache_file_name(std::string_view name) {
    if (name.substr(0, FILE_PREFIX.size()) != FILE_PREFIX) {
        return std::nullopt;
    }
    name.remove_prefix(FILE_PREFIX.size());
    size_t first = name.find('_');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    size_t second = name.find('_', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    auto d = leading_number(name.substr(0, first));
    auto i = leading_number(name.substr(first + 1, second - first - 1));
    if (!d.has_value() || !i.has_value()) {
        return std::nullopt;
    }
    return CacheFileName{*d, *i, std::string{name.substr(second + 1)}};
}

// Session files hold resumption secrets: owner-only, also when the file was there before.
bool write_session_file(const fs::path& path, SSL_SESSION* session) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // The mode passed to open applies only when the file is created; this call narrows an existing
    // file before session data is written to it.
    bool ok = ::fchmod(fd, 0600) == 0;
    // Once fdopen succeeds, the FILE owns the descriptor and fclose closes it, so ::close belongs
    // only to the path without a FILE.
    FILE* file = ok ? ::fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        ::close(fd);
        ok = false;
    } else {
        ok = PEM_write_SSL_SESSION(file, session) == 1;
        // Buffered data may fail to reach the file until fclose, so its result counts too. It
        // stands first in the condition so that a failed write cannot skip the close.
        ok = (std::fclose(file) == 0) && ok;
    }
    if (!ok) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    return ok;
}

bssl::UniquePtr<SSL_SESSION> read_session_file(const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return nullptr;
    }
    bssl::UniquePtr<SSL_SESSION> session(PEM_read_SSL_SESSION(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    // A failed PEM parse leaves entries in the thread's error queue, where a later SSL_get_error
    // on an unrelated connection could pick them up.
    ERR_clear_error();
    return session;
}

}  // namespace

void SessionAccumulator::push(bssl::UniquePtr<SSL_SESSION> session) {
    // With a limit of zero the loop below would call pop_back on an empty container, so the
    // session is freed instead.
    if (max_sessions == 0) {
        return;
    }
    // New sessions go to the front, so the back holds the oldest one and is dropped first.
    while (sessions.size() >= max_sessions) {
        sessions.pop_back();
    }
    sessions.push_front(std::move(session));
}

// Newest first. Unusable sessions met on the way are freed; those behind the returned one stay in
// the list unchecked.
bssl::UniquePtr<SSL_SESSION> SessionAccumulator::pop() {
    int64_t now = now_us();
    while (!sessions.empty()) {
        bssl::UniquePtr<SSL_SESSION> front = std::move(sessions.front());
        sessions.pop_front();
        if (is_session_usable(front.get(), now)) {
            return front;
        }
    }
    return nullptr;
}

// `now` is in microseconds, the session's times in seconds. Both the age cap and the session's own
// timeout must hold: created at 1000 s with a timeout of 7200 s, it is usable until just before
// 8200 s; with a timeout of 172800 s the cap ends it after 87400 s.
bool is_session_usable(const SSL_SESSION* session, int64_t now) {
    if (session == nullptr) {
        return false;
    }
    int64_t created_us = int64_t(SSL_SESSION_get_time(session)) * 1000000;
    int64_t lifetime_us = int64_t(SSL_SESSION_get_timeout(session)) * 1000000;
    return now <= created_us + MAX_SESSION_AGE_S * 1000000 && now < created_us + lifetime_us;
}

// The key is 64 hex digits plus 'Q' or 'T', so QUIC and TCP sessions for one name stay apart. A
// null name gives the same key as an empty one.
std::string make_session_cache_key(const char* server_name, bool quic) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    uint8_t digest[SHA256_DIGEST_LENGTH];
    const char* name = server_name != nullptr ? server_name : "";
    SHA256(reinterpret_cast<const uint8_t*>(name), std::strlen(name), digest);
    std::string key;
    key.reserve(65);
    for (uint8_t b : digest) {
        key += HEX[b >> 4];
        key += HEX[b & 0x0f];
    }
    key += quic ? 'Q' : 'T';
    return key;
}

tls::CreateSslResult make_ssl(tls::VerifyCallback verify_callback, void* verify_arg, const uint8_t* alpn,
                              size_t alpn_len, const char* server_name, int32_t kind,
                              std::span<const uint8_t> client_random, std::span<const uint8_t> client_random_mask,
                              std::span<const uint8_t> client_random_auth_key, tls::TlsClientProfile profile) {
    const bool quic = kind == 1;
    std::string key = make_session_cache_key(server_name, quic);
    bssl::UniquePtr<SSL_SESSION> session = pop_session_from_cache(key, server_name, quic);

    // Declared outside the branch because client_random may become a view of it and has to stay
    // valid until create_ssl returns.
    std::array<uint8_t, 32> derived{};
    if (!client_random_auth_key.empty()) {
        if (!client_random.empty()) {
            warnlog(g_log,
                    "Both tls_client_random and tls_client_random_auth_key are set; auth key takes priority, "
                    "tls_client_random will be ignored");
        }
        auto [random, ok] = derive_client_random(client_random_auth_key, server_name, {});
        if (!ok) {
            return std::string{"Failed to derive client_random from auth key"};
        }
        derived = random;
        client_random = derived;
        // The derived value replaces the caller's client_random, so the mask that came with that
        // value is dropped too.
        client_random_mask = {};
    }

    tls::SslParameters parameters;
    parameters.profile = profile;
    parameters.quic = quic ? 1 : 0;
    parameters.alpn = {alpn, alpn_len};
    parameters.server_name = server_name;
    parameters.verify_callback = verify_callback;
    parameters.verify_arg = verify_arg;
    parameters.post_quantum = is_post_quantum_group_enabled();
    parameters.client_random = client_random;
    parameters.client_random_mask = client_random_mask;
    parameters.new_session_callback = quic ? cache_session_quic : cache_session_tcp;
    // A borrowed pointer: `session` keeps ownership through the create_ssl call and releases its
    // reference on return.
    parameters.session = session.get();
    tls::CreateSslResult result = tls::create_ssl(parameters);
    // Wiping must wait until create_ssl is done, since client_random may still point into this
    // buffer.
    OPENSSL_cleanse(derived.data(), derived.size());
    if (auto* ssl = std::get_if<tls::SslPtr>(&result)) {
        tls::set_ssl_profile(ssl->get(), profile);
    }
    return result;
}

// The callback signature has no room for the transport, so make_ssl chooses between two wrappers
// that each fix the flag.
int cache_session_tcp(SSL* ssl, SSL_SESSION* session) {
    return cache_session(ssl, session, false);
}

int cache_session_quic(SSL* ssl, SSL_SESSION* session) {
    return cache_session(ssl, session, true);
}

int cache_session(SSL* ssl, SSL_SESSION* session, bool quic) {
    std::scoped_lock lock(session_cache_mutex);
    const char* server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // For a new-session callback, 0 leaves ownership of the session with the library and 1 takes
    // it over. Nothing may wrap the session in a UniquePtr before this return, or it would be
    // freed twice.
    if (server_name == nullptr || session == nullptr) {
        return 0;
    }
    std::string key = make_session_cache_key(server_name, quic);
    size_t count = 0;
    if (auto* entry = session_cache.get(key)) {
        entry->second.push(bssl::UniquePtr<SSL_SESSION>(session));
        count = entry->second.sessions.size();
    } else {
        SessionAccumulator accumulator;
        // The limit has to be set before the push, which consults it.
        accumulator.max_sessions = SESSIONS_PER_ENTRY;
        accumulator.push(bssl::UniquePtr<SSL_SESSION>(session));
        count = accumulator.sessions.size();
        session_cache.put(std::move(key), std::move(accumulator));
    }
    dbglog(g_log, "{} sessions remaining for SNI: {}, QUIC: {}", count, server_name, quic);
    return 1;
}

void tls_session_cache_load(std::string_view path) {
    load_ssl_cache(std::string{path});
}

void tls_session_cache_save(std::string_view path) {
    save_ssl_cache(std::string{path});
}

void save_ssl_cache(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return;
    }
    if (!fs::is_directory(path, ec)) {
        return;
    }
    const fs::path dir{path};
    std::scoped_lock lock(session_cache_mutex);
    const int64_t now = now_us();
    size_t total = 0;
    size_t d = 0;
    // Files are named by entry number, then session number, then key. Numbers start at 0 and i
    // advances only for usable sessions: a list of usable, expired, usable gets i 0 and 1, newest
    // first.
    session_cache.for_each([&](const std::string& key, SessionAccumulator& accumulator) {
        size_t i = 0;
        for (const auto& session : accumulator.sessions) {
            if (!is_session_usable(session.get(), now)) {
                continue;
            }
            std::string name = fmt::format("{}{}_{}_{}", FILE_PREFIX, d, i, key);
            write_session_file(dir / name, session.get());
            ++i;
        }
        total += i;
        ++d;
        return true;
    });
    dbglog(g_log, "Cached {} SSL sessions on disk", total);
}

void load_ssl_cache(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        warnlog(g_log, "SSL sessions won't be loaded and stored on disk because provided path doesn't exists: {}",
                path);
        return;
    }
    std::scoped_lock lock(session_cache_mutex);
    // A path that exists but is not a readable directory sets ec and ends the load without an
    // exception.
    fs::directory_iterator it(path, ec);
    if (ec) {
        return;
    }
    struct Entry {
        std::string key;
        std::map<uint64_t, bssl::UniquePtr<SSL_SESSION>> sessions;
    };
    std::map<uint64_t, Entry> by_d;
    std::vector<fs::path> to_delete;
    size_t loaded = 0;
    const int64_t now = now_us();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        auto parsed = parse_cache_file_name(it->path().filename().string());
        if (!parsed.has_value()) {
            continue;
        }
        // Queued before the session is read, so expired and unreadable session files are removed
        // as well. Files whose names do not parse stay untouched. Removal waits until the
        // directory walk is over.
        to_delete.push_back(it->path());
        bssl::UniquePtr<SSL_SESSION> session = read_session_file(it->path());
        if (!is_session_usable(session.get(), now)) {
            continue;
        }
        auto [entry, inserted] = by_d.try_emplace(parsed->d);
        if (inserted) {
            entry->second.key = parsed->key;
        }
        // A second file with the same d and i is not taken, and `loaded` does not count it.
        if (entry->second.sessions.try_emplace(parsed->i, std::move(session)).second) {
            ++loaded;
        }
    }
    dbglog(g_log, "Loaded {} SSL sessions for {} domains from disk cache", loaded, by_d.size());
    for (const auto& file : to_delete) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    // Highest d first, so that entry 0 is put last and becomes the most recently used.
    for (auto d = by_d.rbegin(); d != by_d.rend(); ++d) {
        SessionAccumulator accumulator;
        accumulator.max_sessions = SESSIONS_PER_ENTRY;
        // push adds at the front, so going from the highest i down leaves session 0 in front, as
        // it was saved. With numbers 0 to 10, the limit of 9 drops 10 and 9 and keeps 0 to 8.
        for (auto i = d->second.sessions.rbegin(); i != d->second.sessions.rend(); ++i) {
            accumulator.push(std::move(i->second));
        }
        session_cache.put(d->second.key, std::move(accumulator));
    }
}

// Returns -1 when the key has no entry. Expired sessions still in the list are counted, since
// nothing is checked here.
long tls_session_cache_count(const char* server_name, bool quic) {
    std::scoped_lock lock(session_cache_mutex);
    std::string key = make_session_cache_key(server_name, quic);
    long count = -1;
    session_cache.for_each([&](const std::string& k, SessionAccumulator& accumulator) {
        if (k == key) {
            count = long(accumulator.sessions.size());
            return false;
        }
        return true;
    });
    return count;
}

std::vector<std::string> tls_session_cache_keys() {
    std::scoped_lock lock(session_cache_mutex);
    std::vector<std::string> keys;
    session_cache.for_each([&](const std::string& k, SessionAccumulator&) {
        keys.push_back(k);
        return true;
    });
    return keys;
}

void tls_session_cache_clear() {
    std::scoped_lock lock(session_cache_mutex);
    session_cache.clear();
}

// Reads the first two bytes of an address in network order. Masking with 0xf0 accepts 172.16 to
// 172.31: 20 & 0xf0 is 16, while 32 & 0xf0 is 32. Link-local 169.254 counts as private; loopback
// does not.
bool is_private_ipv4(const uint8_t* addr) {
    return addr[0] == 10 || (addr[0] == 172 && (addr[1] & 0xf0) == 16) || (addr[0] == 169 && addr[1] == 254) ||
           (addr[0] == 192 && addr[1] == 168);
}

}  // namespace hc
