/*
 * Probes the profiles round after round and keeps the choice of routes current. monitorBody starts
 * a profileTask per profile, which runs two probes side by side; a probe dials through the profile
 * with dialUpstream and fetches an HTTPS status in exchange. Results go into r.health under r.mu.
 * When the whole round has finished, chooseRoutes turns the scores into r.selected, and
 * statusReport and writeStatusFile publish both.
 */
#include "health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <common/ip.h>

#include "engines.h"
#include "https_probe.h"
#include "routing.h"
#include "settings.h"

namespace vc {

namespace {

using namespace std::chrono_literals;

// Counts tasks on other strands; the waiter's timer lives on the waiter's
// own strand, and the last task to finish wakes it there.
class WaitGroup : public std::enable_shared_from_this<WaitGroup> {
public:
    explicit WaitGroup(asio::any_io_executor ex, int n) : timer_(ex, asio::steady_timer::time_point::max()), n_(n) {}
    void done() {
        std::lock_guard lock(mu_);
        // The timer isn't thread-safe, so the cancel is posted to the waiter's strand. This also
        // closes the gap between the count check and the timer wait in wait(): the posted handler
        // can't run until that coroutine has suspended. shared_from_this needs the group to be
        // owned by a shared_ptr.
        if (--n_ == 0) asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    }
    // Must be awaited on the executor given at construction.
    asio::awaitable<void> wait() {
        for (;;) {
            {
                std::lock_guard lock(mu_);
                // A group made for zero tasks returns at once, as no done() would come to wake it.
                if (n_ <= 0) co_return;
            }
            std::error_code ec;
            co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

private:
    asio::steady_timer timer_;
    std::mutex mu_;
    int n_;
};

// The TLS exchange of one probe, bounded by the probe's deadline and the
// run's cancellation.
asio::awaitable<int> exchange(bufferedConn conn, HttpsRequest req, Clock::time_point deadline, Cancellation* cancel) {
    auto exec = co_await asio::this_coro::executor;
    // Shared with the timer and the cancellation callback, whose handlers may still run after this
    // coroutine has ended. done turns those late calls into no-ops, since sock points into conn,
    // which is gone by then.
    struct Stop {
        bool done = false;
        bool stopped = false;
        asio::ip::tcp::socket* sock = nullptr;
        void stop() {
            if (done) return;
            stopped = true;
            std::error_code ignored;
            sock->cancel(ignored);
        }
    };
    auto st = std::make_shared<Stop>();
    st->sock = &conn.socket();
    asio::steady_timer timer(exec);
    timer.expires_at(deadline);
    timer.async_wait([st](std::error_code ec) {
        if (!ec) st->stop();
    });
    Cancellation::Token token = cancel ? cancel->subscribe([st, exec] { asio::post(exec, [st] { st->stop(); }); }) : 0;
    int status = -1;
    if (!st->stopped && !(cancel && cancel->cancelled())) status = co_await httpsStatus(conn, req);
    st->done = true;
    timer.cancel();
    if (cancel) cancel->unsubscribe(token);
    // A status that arrived together with a stop is dropped, so a late answer counts as a failed
    // probe.
    if (st->stopped) status = -1;
    conn.close();
    co_return status;
}

std::string jsonString(std::string_view s) {
    // Escaped as the status file's readers expect of a JSON encoder that
    // also escapes HTML-sensitive characters.
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029; i then skips the two
            // bytes already used. Other non-ASCII bytes are copied unchanged.
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// The shortest text that reads back as the same double, in the form JSON
// encoders use: plain decimals from 1e-6 up to 1e21, exponents otherwise.
std::string jsonNumber(double v) {
    char buf[64];
    double a = v < 0 ? -v : v;
    std::to_chars_result r;
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    if (exp)
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    else
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (exp) {
        std::size_t n = s.size();
        // to_chars writes at least two exponent digits, so 1e-07 becomes 1e-7 here, while 1e-10
        // stays as it is.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    return s;
}

int probeTimeoutSecs(const router& r) {
    return r.advanced.Timeout > 0 ? static_cast<int>(r.advanced.Timeout) : 6;
}
int intervalSecs(const router& r) {
    return r.advanced.Interval > 0 ? static_cast<int>(r.advanced.Interval) : 15;
}

struct ProfileResult {
    bool telegram = false;
    bool chat = false;
};

asio::awaitable<void> probeOne(const router* r, RunContext* ctx, profile p, std::string url, bool* out,
                               const ProbeFn* fn) {
    *out = co_await (*fn)(*r, *ctx, p, std::move(url));
}

// Both probes run at once, so the stored seconds follow the slower one. The completion handlers
// hold res, which the probes write through raw pointers, and call done() even after an exception;
// the flag then stays false.
asio::awaitable<void> profileTask(router* r, RunContext* ctx, profile p, const ProbeFn* fn) {
    auto exec = co_await asio::this_coro::executor;
    auto start = std::chrono::system_clock::now();
    auto res = std::make_shared<ProfileResult>();
    auto wg = std::make_shared<WaitGroup>(exec, 2);
    asio::co_spawn(asio::make_strand(ctx->io), probeOne(r, ctx, p, messengerProbeUrl(), &res->telegram, fn),
                   [wg, res](std::exception_ptr) { wg->done(); });
    asio::co_spawn(asio::make_strand(ctx->io), probeOne(r, ctx, p, chatProbeUrl(), &res->chat, fn),
                   [wg, res](std::exception_ptr) { wg->done(); });
    co_await wg->wait();
    std::chrono::duration<double> secs = std::chrono::system_clock::now() - start;
    std::unique_lock lock(r->mu);
    r->health[p.ID] = health{res->telegram, res->chat, secs.count()};
}

// Rounds don't overlap: the pause starts once the round's tasks are done. That wait also keeps the
// pointer to this frame's fn valid while they use it.
asio::awaitable<void> monitorBody(router* r, RunContext* ctx, std::string statusPath, ProbeFn fn,
                                  std::function<void(const std::string&)> print) {
    auto exec = co_await asio::this_coro::executor;
    if (!co_await waitFor(*ctx, 900ms)) co_return;
    for (;;) {
        auto wg = std::make_shared<WaitGroup>(exec, static_cast<int>(r->profiles.size()));
        for (const auto& p : r->profiles) {
            asio::co_spawn(asio::make_strand(ctx->io), profileTask(r, ctx, p, &fn),
                           [wg](std::exception_ptr) { wg->done(); });
        }
        co_await wg->wait();
        bool general = false;
        {
            // The lock spans choice, printing and status file, so the file matches the routes just
            // chosen. print runs with r->mu held and must not wait for it.
            std::unique_lock lock(r->mu);
            std::string lines = chooseRoutes(*r);
            if (!lines.empty()) print(lines);
            r->ready = true;
            if (!statusPath.empty()) writeStatusFile(statusPath, statusReport(*r));
            general = !r->selected[0].empty();
        }
        // While route 0 has no choice, the next round comes after 4 seconds; otherwise after the
        // configured interval, or 15 seconds if that isn't positive.
        auto pause = general ? std::chrono::seconds(intervalSecs(*r)) : std::chrono::seconds(4);
        if (!co_await waitFor(*ctx, pause)) co_return;
    }
}

void printStdout(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string chatProbeUrl() {
    return "https://" + std::string(settings::chatProbeHost) + "/cdn-cgi/trace";
}

asio::awaitable<bool> probe(const router& r, RunContext& ctx, const profile& p, std::string url) {
    HttpsRequest req;
    if (!parseHttpsUrl(url, req)) co_return false;
    req.method = r.advanced.Method.empty() ? "GET" : r.advanced.Method;
    // One deadline covers dial and exchange: with the default of 6 seconds, a dial that takes 4
    // leaves 2 for the exchange.
    auto deadline = Clock::now() + std::chrono::seconds(probeTimeoutSecs(r));
    DialContext dc;
    dc.deadline = deadline;
    dc.cancel = &ctx.cancel;
    Upstream up = co_await dialUpstream(r, p, common::joinHostPort(req.host, req.port), dc);
    if (up.error || !up.conn) co_return false;
    auto strand = asio::make_strand(ctx.io);
    int status =
        co_await asio::co_spawn(strand, exchange(std::move(*up.conn), req, deadline, &ctx.cancel), asio::use_awaitable);
    // Redirects count as success; the -1 of a failed exchange falls outside the range.
    co_return status >= 200 && status <= 399;
}

// The current choice stays unless an admitted profile scores strictly higher, so routes don't flap
// between equals. Against a current score of 2, a rival with 2 changes nothing and one with 3
// takes over; among equal rivals the first in r.profiles wins. It reads health and writes
// selected, so the caller holds r.mu, as monitorBody does.
std::string chooseRoutes(router& r) {
    std::string lines;
    for (int i = 0; i < 3; ++i) {
        std::string C = r.selected[i];
        auto scoreOf = [&](const std::string& id) {
            auto it = r.health.find(id);
            return it == r.health.end() ? 0 : classScore(i, it->second);
        };
        int D = C.empty() ? 0 : scoreOf(C);
        for (const auto& p : r.profiles) {
            if (!baseAdmitted(r, p)) continue;
            int H = scoreOf(p.ID);
            if (H > D) {
                C = p.ID;
                D = H;
            }
        }
        // A best score of 0 clears the route, even one that was in use.
        std::string choice = D > 0 ? C : "";
        if (choice != r.selected[i]) lines += "route[" + std::to_string(i) + "] = " + choice + "\n";
        r.selected[i] = choice;
    }
    return lines;
}

// Yields for example
// {"Active":["a","",""],"Profiles":{"a":{"Telegram":true,"Chat":false,"Secs":1.5}}}. Call it with
// r.mu held.
std::string statusReport(const router& r) {
    std::string out = "{\"Active\":[";
    for (int i = 0; i < 3; ++i) {
        if (i) out += ',';
        out += jsonString(r.selected[i]);
    }
    out += "],\"Profiles\":{";
    bool first = true;
    for (const auto& [id, h] : r.health) {  // std::map: sorted by id
        if (!first) out += ',';
        first = false;
        out += jsonString(id);
        out += ":{\"Telegram\":";
        out += h.Telegram ? "true" : "false";
        out += ",\"Chat\":";
        out += h.Chat ? "true" : "false";
        out += ",\"Secs\":";
        out += jsonNumber(h.Secs);
        out += '}';
    }
    out += "}}";
    return out;
}

// Writes a neighbouring file and renames it over the old one, so a reader sees either the previous
// report or the complete new one. If writing fails, the old file stays as it was.
bool writeStatusFile(const std::string& path, const std::string& bytes) {
    const std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // open applies its mode just when it creates the file, so a .new file left from before gets
    // its permissions here.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t off = 0;
    while (ok && off < bytes.size()) {
        // A short write advances off and the loop goes on with the rest. A result of 0 counts as
        // failure, so the loop can't spin.
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// WaitGroup relies on this strand: its waiter and the posted cancel must not run at the same time.
// r and ctx are passed on as pointers and must outlive the call.
asio::awaitable<void> monitorWith(router& r, RunContext& ctx, std::string statusPath, ProbeFn probeFn,
                                  std::function<void(const std::string&)> print) {
    auto strand = asio::make_strand(ctx.io);
    co_await asio::co_spawn(strand, monitorBody(&r, &ctx, std::move(statusPath), std::move(probeFn), std::move(print)),
                            asio::use_awaitable);
}

asio::awaitable<void> monitor(router& r, RunContext& ctx, std::string statusPath) {
    co_await monitorWith(r, ctx, std::move(statusPath), probe, printStdout);
}

}  // namespace vc
