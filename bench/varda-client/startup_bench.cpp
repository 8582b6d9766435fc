// Start-up of varda-client with a full store (32 profiles): time from the
// start of the process until its SOCKS listener accepts a connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "test_support.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

// Each probe uses a new socket, since one whose connect failed cannot portably be tried again. A
// successful probe is closed at once without sending anything.
bool accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// 32 profiles of several kinds; the engines directory holds no programs, so
// supervisors only report their engines missing.
fs::path makeStore() {
    // The process id in the name keeps two benchmark runs at the same time out of each other's
    // store.
    fs::path dir = fs::temp_directory_path() / ("vc-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "engines");
    std::ofstream m(dir / "profiles.json");
    m << R"({"profiles":[)";
    const char* kinds[] = {"vless", "xhttp-tls", "naive", "mieru", "kovex", "keelway", "external", "trojan"};
    // The eight kinds repeat, giving four profiles of each. The id and the extension together name
    // the profile's own configuration file: i = 4 is a kovex profile, own-1004 on port 23404,
    // stored in own-1004.conf.
    for (int i = 0; i < 32; ++i) {
        std::string id = "own-" + std::to_string(1000 + i);
        std::string kind = kinds[i % 8];
        m << (i ? "," : "") << R"({"id":")" << id << R"(","kind":")" << kind << R"(","port":)" << 23400 + i
          << R"(,"name":"Profile )" << i << "\"}";
        std::string ext = kind == "kovex" ? ".conf" : kind == "keelway" ? ".toml" : ".json";
        std::ofstream f(dir / (id + ext));
        if (kind == "kovex")
            f << "[Interface]\n[Peer]\nEndpoint = 198.51.100.4:51820\n";
        else if (kind == "keelway")
            f << "addresses = [\"198.51.100.5:443\"]\n";
        else
            f << R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.)" << i
              << R"(","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{}}}]})";
    }
    m << "]}";
    return dir;
}

void BM_StartupToListening(benchmark::State& state) {
    // All iterations share one store, so writing it stays out of the measured time.
    fs::path dir = makeStore();
    for (auto _ : state) {
        uint16_t port = testsupport::free_port();
        std::string config = (dir / "profiles.json").string(), engines = (dir / "engines").string();
        std::string listen = "127.0.0.1:" + std::to_string(port);
        std::vector<const char*> argv = {VC_CLIENT_PROGRAM, "-config", config.c_str(), "-engines",
                                         engines.c_str(),   "-listen", listen.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Only standard error (descriptor 2) is redirected; the child inherits standard output.
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // Taken before the spawn, so creating the process and loading the program count as
        // start-up.
        auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
            state.SkipWithError("cannot start varda-client");
            break;
        }
        posix_spawn_file_actions_destroy(&fa);
        // A refused connection means the client is not listening yet. The 200 microsecond pause
        // keeps the polling error small against a result in milliseconds, and the loop gives up
        // after 10 seconds.
        while (!accepts(port)) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        // UseManualTime takes the time from this call, which leaves the shutdown below out of the
        // result.
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        kill(pid, SIGTERM);
        // Reaping the client makes sure it has exited before the next one opens the same store.
        int status = 0;
        waitpid(pid, &status, 0);
    }
    fs::remove_all(dir);
}
// The iteration count is fixed, so the library does not choose it from the measured times; each
// iteration starts a whole process.
BENCHMARK(BM_StartupToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
