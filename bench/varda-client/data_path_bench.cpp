// Data-path benchmarks of the router client, peers side by side in one run:
//   - relay throughput through a SOCKS5 session going direct, against a
//     plain loopback TCP copy to the same sink;
//   - through a session and a microsocks engine, against microsocks alone;
//   - 1,000 concurrent sessions (errors counted);
//   - descriptors before and after 10,000 sessions;
//   - memory per idle session.
// Run: build/release/bench/varda_client_data_path_bench [MiB per transfer, default 512]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "address_list.h"
#include "relay.h"
#include "router.h"
#include "ru_ip.h"
#include "socks_server.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A send may take only part of the data, so the loop advances by what was accepted until nothing
// is left. MSG_NOSIGNAL turns a peer that has gone away into a false return instead of a SIGPIPE.
bool sendAll(int fd, const char* p, std::size_t n) {
    while (n) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// TCP may deliver a reply in pieces, so this reads on until exactly n bytes are in. A peer that
// closes early (recv returns 0) counts as a failure just like an error.
bool recvN(int fd, char* p, std::size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning because the engine has to bind that port itself.
uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Loopback servers on an event loop of their own: a sink that reads and
// drops, and an echo.
class Servers {
public:
    // Both acceptors bind to port 0, so the public port numbers are known only after bind. The
    // accept coroutines are queued before the two threads start running the loop, and connections
    // that arrive in between wait in the listen backlog.
    Servers() : work_(asio::make_work_guard(io_)), sink_(io_), echo_(io_) {
        for (auto* a : {&sink_, &echo_}) {
            asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
            a->open(ep.protocol());
            a->bind(ep);
            a->listen(4096);
        }
        sinkPort = sink_.local_endpoint().port();
        echoPort = echo_.local_endpoint().port();
        asio::co_spawn(io_, accept(sink_, false), [](std::exception_ptr) {});
        asio::co_spawn(io_, accept(echo_, true), [](std::exception_ptr) {});
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The work guard and the pending accepts would keep run() going for good, so the loop is
    // stopped first. The threads must be joined before the members they use are destroyed.
    ~Servers() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    uint16_t sinkPort = 0, echoPort = 0;

private:
    // One coroutine per connection. In echo mode each chunk is written back in full before the
    // next read, so the buffer is never overwritten while in use. End of stream arrives as an
    // error and ends the coroutine, which destroys the socket and closes the connection; pump
    // waits for that close.
    asio::awaitable<void> serve(asio::ip::tcp::socket s, bool echo) {
        std::vector<char> buf(256 * 1024);
        for (;;) {
            std::error_code ec;
            std::size_t n =
                co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            if (echo) {
                co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
            }
        }
    }
    // Each connection gets a coroutine of its own, so a slow peer does not hold up the next
    // accept. The first accept error ends the loop for that acceptor.
    asio::awaitable<void> accept(asio::ip::tcp::acceptor& a, bool echo) {
        for (;;) {
            std::error_code ec;
            auto s = co_await a.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(s), echo), [](std::exception_ptr) {});
        }
    }
    // The io_context is declared first so that it is destroyed last, after the guard and acceptors
    // that refer to it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::ip::tcp::acceptor sink_, echo_;
    std::vector<std::thread> threads_;
};

// The router client's sessions in this process, as `run` serves them.
class Client {
public:
    // Takes sessions on a loopback port chosen by the kernel and hands each one to acceptSession
    // with the same router and lan flag. Only a pointer to the router is kept, so the router has
    // to outlive this object.
    explicit Client(vc::router& r, bool lan) : work_(asio::make_work_guard(io_)), ctx_{io_, cancel_}, acc_(io_) {
        asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
        acc_.open(ep.protocol());
        acc_.bind(ep);
        acc_.listen(4096);
        port = acc_.local_endpoint().port();
        asio::co_spawn(io_, loop(&r, lan), [](std::exception_ptr) {});
        // Between two and four threads: 1 core gives 2, 3 cores give 3, 16 cores give 4, and the 0
        // that means an unknown core count gives 2.
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Cancellation is signalled before the loop stops, and the joins come last so that no thread
    // still runs a session when the members go away.
    ~Client() {
        cancel_.cancel();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    uint16_t port = 0;

private:
    asio::awaitable<void> loop(vc::router* r, bool lan) {
        for (;;) {
            std::error_code ec;
            auto s = co_await acc_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io_, vc::acceptSession(*r, ctx_, std::move(s), lan, ""), [](std::exception_ptr) {});
        }
    }
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    vc::Cancellation cancel_;
    vc::RunContext ctx_;
    asio::ip::tcp::acceptor acc_;
    std::vector<std::thread> threads_;
};

// A SOCKS5 CONNECT to 127.0.0.1:target through the proxy at `port`.
int socksConnect(uint16_t port, uint16_t target) {
    int fd = connectTo(port);
    if (fd < 0) return -1;
    // Greeting and request in two steps: not every SOCKS5 server takes them pipelined.
    const char greet[] = {5, 1, 0};
    // Version 5, CONNECT, a reserved zero, address type 1 (IPv4), the four address bytes, then the
    // port with its high byte first: 8080 is 0x1F90 and goes out as 0x1F, 0x90.
    const char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8), static_cast<char>(target & 0xFF)};
    // The server's choice must be method 0, no authentication. The reply is read as 10 bytes: 4 of
    // header, 4 of IPv4 address and 2 of port, with 0 in the second byte for success. All 10 must
    // be consumed here, or the rest would show up as payload in the echo checks.
    char method[2], reply[10];
    if (!sendAll(fd, greet, sizeof greet) || !recvN(fd, method, 2) || method[1] != 0 || !sendAll(fd, req, sizeof req) ||
        !recvN(fd, reply, 10) || reply[1] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MiB/s of writing `mib` MiB into an already connected socket.
double pump(int fd, std::size_t mib) {
    // A failed connect comes in as -1; the first send then fails and the rate is 0, which
    // bestOfBoth drops in favour of any run that worked.
    std::vector<char> buf(256 * 1024, 'x');
    auto start = Clock::now();
    std::size_t total = mib * 1024 * 1024;
    // A MiB is four buffers, so whole buffers add up to the total exactly: 512 MiB is 2,048 sends.
    for (std::size_t sent = 0; sent < total; sent += buf.size())
        if (!sendAll(fd, buf.data(), buf.size())) return 0;
    ::shutdown(fd, SHUT_WR);
    // After the half-close, wait until the far end closes too. The sink closes only once it has
    // read everything, so the time covers delivery and not just filling the local socket buffers.
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return static_cast<double>(mib) / secs;
}

// Best of five runs of each peer, the peers taking turns so that both see
// the same load of a shared machine.
template <typename A, typename B>
std::pair<double, double> bestOfBoth(A a, B b) {
    // Starting from 0 means a peer whose five runs all fail reports 0. Runs of 900, 0, 950, 940
    // and 910 report 950.
    double ba = 0, bb = 0;
    for (int i = 0; i < 5; ++i) {
        ba = std::max(ba, a());
        bb = std::max(bb, b());
    }
    return {ba, bb};
}

// Open descriptors, not counting the idle pipes the relay keeps pooled.
std::size_t openFds() {
    // The count includes the descriptor that the directory iteration itself holds; it is there in
    // every call, so it cancels out when two results are compared. A pipe has two ends, hence the
    // factor 2: 60 entries with 10 pooled pipes give 40.
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n - 2 * vc::relayPipesPooled();
}

// Reads the resident set from the kernel's status text. The offset 6 skips "VmRSS:", and atol
// passes over the blanks and stops at the unit, so "VmRSS:   20480 kB" gives 20480. Without such a
// line the result is 0.
long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Gives via the direct router's ranges and one SOCKS profile, the engine listening on port.
void useSocksProfile(vc::router& via, const vc::router& direct, const char* id, uint16_t port) {
    // The profile list is replaced, not extended, so the given engine is the only one this router
    // can choose.
    via.ranges = direct.ranges;
    via.ruSet = direct.ruSet;
    vc::profile p;
    p.ID = id;
    p.Kind = "socks";
    p.Port = port;
    via.profiles = {p};
}

// One echo round of `bytes` through a new session; false on any error.
bool echoSession(uint16_t proxy, uint16_t echo, std::size_t bytes) {
    // Everything is sent before anything is read, so keep the size small enough for the socket
    // buffers along the way; the callers use 64 bytes. The input starts as zeros and so cannot
    // match by accident.
    int fd = socksConnect(proxy, echo);
    if (fd < 0) return false;
    std::string out(bytes, 'e'), in(bytes, '\0');
    bool ok = sendAll(fd, out.data(), out.size()) && recvN(fd, in.data(), in.size()) && in == out;
    ::close(fd);
    return ok;
}

#if defined(VC_KEELWAY_PROGRAM) && defined(VC_KEELWAY_ENDPOINT_PROGRAM)
// A child process with standard output and error on the null device.
pid_t spawn(const std::vector<std::string>& argv) {
    // The program is given as a path, since execv does not search PATH. The caller must kill and
    // reap the returned process.
    pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream flushing that
        // belong to the parent.
        _exit(127);
    }
    return pid;
}

// keelway_client over HTTP/2 to the test endpoint program, both on loopback: the rate
// through a session with keelway as its profile's engine, and through keelway alone.
void keelwayThrough(std::size_t mib, uint16_t sinkPort, uint16_t echoPort, const vc::router& direct) {
    // mkdtemp's template: it must end in six X letters.
    std::string dirTemplate = "/tmp/vc-keelway-bench-" + std::string(6, 'X');
    if (::mkdtemp(dirTemplate.data()) == nullptr) return;
    std::filesystem::path dir = dirTemplate;
    pid_t endpoint = spawn({VC_KEELWAY_ENDPOINT_PROGRAM, "--user", "bench", "--password", "bench", "--ca-file",
                            (dir / "ca.pem").string(), "--ready-file", (dir / "ready").string()});
    // The ready file holds the endpoint's port, so nothing can be configured before it exists. The
    // wait ends after 500 tries of 20 ms, about 10 seconds; if the file is still absent, the port
    // stays 0 and the probe below reports the failure.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "ready"); ++i) std::this_thread::sleep_for(20ms);
    int endpointPort = 0;
    std::ifstream(dir / "ready") >> endpointPort;
    std::ifstream caFile(dir / "ca.pem");
    std::string ca((std::istreambuf_iterator<char>(caFile)), {}), quoted;
    // A basic TOML string cannot span lines, so each line break of the certificate becomes a
    // backslash and an n.
    for (char c : ca) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
    uint16_t kwPort = freePort();
    std::ofstream(dir / "keelway.toml")
        << "loglevel = \"error\"\nvpn_mode = \"general\"\n[endpoint]\nhostname = \"endpoint.test\"\n"
        << "addresses = [\"127.0.0.1:" << endpointPort << "\"]\nusername = \"bench\"\npassword = \"bench\"\n"
        << "certificate = \"" << quoted << "\"\nupstream_protocol = \"http2\"\n[listener.socks]\n"
        << "address = \"127.0.0.1:" << kwPort << "\"\n";
    pid_t keelway = spawn({VC_KEELWAY_PROGRAM, "-c", (dir / "keelway.toml").string()});
    bool up = false;
    // A full echo round shows that the path through the endpoint works, not merely that the local
    // listener is open.
    for (int i = 0; i < 500 && !up; ++i) {
        up = echoSession(kwPort, echoPort, 64);
        if (!up) std::this_thread::sleep_for(20ms);
    }
    if (up) {
        vc::router viaKeelway;
        useSocksProfile(viaKeelway, direct, "kw", kwPort);
        Client lan(viaKeelway, true);
        auto [through, alone] = bestOfBoth([&] { return pump(socksConnect(lan.port, sinkPort), mib); },
                                           [&] { return pump(socksConnect(kwPort, sinkPort), mib); });
        std::printf("through keelway:     %8.1f MiB/s   keelway alone:       %8.1f MiB/s   ratio %.2f (goal >= 0.8)\n",
                    through, alone, through / alone);
    } else {
        std::printf("through keelway: keelway_client did not connect\n");
    }
    // Both children are reaped before their directory is removed. The Client above has already
    // gone out of scope, so its sessions end before the engine does.
    for (pid_t pid : {keelway, endpoint}) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
}
#endif
}  // namespace

int main(int argc, char** argv) {
    // Line buffering shows each result at once even through a pipe, and leaves no pending text for
    // the forked children to inherit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    // Raise the soft descriptor limit to the hard one. Both ends of everything live in this
    // process, so a proxied session takes four sockets: 1,000 sessions need 4,000, beyond the
    // common soft limit of 1,024.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::signal(SIGPIPE, SIG_IGN);

    // Declaration order matters: at the end of main the client goes first, then the router it
    // points to, then the servers.
    Servers servers;
    vc::router direct;
    direct.ranges = vc::parseAddressList(vc::embeddedAddressList());
    direct.ruSet = std::make_shared<const vc::RuAddressSet>(direct.ranges);
    Client client(direct, false);

    auto [relayed, plain] = bestOfBoth([&] { return pump(socksConnect(client.port, servers.sinkPort), mib); },
                                       [&] { return pump(connectTo(servers.sinkPort), mib); });
    std::printf("relay direct:        %8.1f MiB/s   plain loopback copy: %8.1f MiB/s   ratio %.2f\n", relayed, plain,
                relayed / plain);
    // The switch outlives this measurement, so it is turned back on below for the later ones. The
    // second peer is a dummy; the ratio reuses the plain copy rate measured above.
    vc::relayUseSplice(false);
    double buffered =
        bestOfBoth([&] { return pump(socksConnect(client.port, servers.sinkPort), mib); }, [] { return 0.0; }).first;
    vc::relayUseSplice(true);
    std::printf("relay direct, buffer copy instead of splice: %8.1f MiB/s   ratio %.2f\n", buffered, buffered / plain);

    // microsocks as the engine of one profile; the LAN flag never goes direct.
    uint16_t msPort = freePort();
    // Forked by hand because spawn exists only in builds with both keelway programs, and because
    // execlp finds microsocks through PATH.
    pid_t ms = ::fork();
    if (ms == 0) {
        std::string p = std::to_string(msPort);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The fork returns before the child listens, so its port is tried for up to 100 times 20 ms,
    // about 2 seconds.
    for (int i = 0; i < 100; ++i) {
        int fd = connectTo(msPort);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    vc::router viaEngine;
    useSocksProfile(viaEngine, direct, "ms", msPort);
    {
        // The inner scope ends the Client and its sessions before microsocks is killed.
        Client lan(viaEngine, true);
        auto [through, alone] = bestOfBoth([&] { return pump(socksConnect(lan.port, servers.sinkPort), mib); },
                                           [&] { return pump(socksConnect(msPort, servers.sinkPort), mib); });
        std::printf("through microsocks:  %8.1f MiB/s   microsocks alone:    %8.1f MiB/s   ratio %.2f\n", through,
                    alone, through / alone);
    }
    ::kill(ms, SIGTERM);
    ::waitpid(ms, nullptr, 0);

#if defined(VC_KEELWAY_PROGRAM) && defined(VC_KEELWAY_ENDPOINT_PROGRAM)
    keelwayThrough(mib, servers.sinkPort, servers.echoPort, direct);
#endif

    // 1,000 concurrent sessions: all connected first, then one echo round each.
    {
        // The descriptors are kept until the end so that the sessions really exist side by side. A
        // session adds at most one error, either for its connect or for its echo.
        std::vector<int> fds;
        int errors = 0;
        for (int i = 0; i < 1000; ++i) {
            int fd = socksConnect(client.port, servers.echoPort);
            if (fd < 0)
                ++errors;
            else
                fds.push_back(fd);
        }
        for (int fd : fds) {
            char out[1024], in[1024];
            std::memset(out, 'c', sizeof out);
            if (!sendAll(fd, out, sizeof out) || !recvN(fd, in, sizeof in) || std::memcmp(in, out, sizeof in) != 0)
                ++errors;
        }
        for (int fd : fds) ::close(fd);
        std::printf("1000 concurrent sessions: %d errors\n", errors);
    }

    // Descriptors after 10,000 sessions, 100 at a time.
    {
        // Gives the sessions closed by the previous block time to end, so that they do not inflate
        // the starting count.
        std::this_thread::sleep_for(300ms);
        std::size_t before = openFds();
        int errors = 0;
        // 100 rounds of 4 threads with 25 sessions each make 10,000. A thread runs its sessions
        // one after another, and the error count is atomic because all four threads add to it.
        for (int round = 0; round < 100; ++round) {
            std::vector<std::thread> ts;
            std::atomic<int> bad{0};
            for (int t = 0; t < 4; ++t)
                ts.emplace_back([&] {
                    for (int k = 0; k < 25; ++k)
                        if (!echoSession(client.port, servers.echoPort, 64)) ++bad;
                });
            for (auto& t : ts) t.join();
            errors += bad.load();
        }
        // Polls for at most 50 times 50 ms, 2.5 seconds, and stops as soon as the count is back at
        // its start. Descriptors that never close leave the second number above the first.
        std::size_t after = before;
        for (int i = 0; i < 50; ++i) {  // sessions end a moment after their clients
            after = openFds();
            if (after <= before) break;
            std::this_thread::sleep_for(50ms);
        }
        std::printf(
            "10000 sessions: %d errors; descriptors before %zu, after %zu (pooled relay pipes aside: %zu of"
            " at most %zu)\n",
            errors, before, after, vc::relayPipesPooled(), vc::relayPipePoolCap());
    }

    // Memory per idle session: 1,000 relays waiting for data.
    {
        std::this_thread::sleep_for(200ms);
        long before = rssKiB();
        std::vector<int> fds;
        // Only the SOCKS exchange takes place and no payload follows, so each relay sits waiting.
        // The pause afterwards lets the last sessions settle before memory is read.
        for (int i = 0; i < 1000; ++i) {
            int fd = socksConnect(client.port, servers.echoPort);
            if (fd >= 0) fds.push_back(fd);
        }
        std::this_thread::sleep_for(300ms);
        long after = rssKiB();
        // The rise is divided by the sessions that did connect: 64,000 KiB over 1,000 is 64.0 KiB.
        // The zero-filled 256 KiB buffer of the echo server's end can be part of it.
        std::printf(
            "idle sessions: %zu, memory per idle session %.1f KiB (process RSS, both ends of the loopback"
            " echo included)\n",
            fds.size(), fds.empty() ? 0.0 : static_cast<double>(after - before) / fds.size());
        for (int fd : fds) ::close(fd);
    }
    return 0;
}
