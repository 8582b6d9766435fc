// Import of 32 share links: parsing alone, parsing and storing in process, and
// whole `vardakit add` runs beside a run that only starts the program and
// fails at once. The "budget" counter is the share of 100 ms one iteration takes.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "import_input.h"
#include "store.h"

using namespace vardakit;

namespace {

constexpr const char* kUuid = "2b3c4d5e-1111-2222-3333-444455556666";
constexpr const char* kWgKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D";

// 32 different servers across the schemes and transports.
std::string links32() {
    std::string s;
    for (int i = 0; i < 32; ++i) {
        // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
        std::string host = "s";
        host += std::to_string(i);
        host += ".example";
        switch (i % 8) {
            case 0:
                s += std::string("vless://") + kUuid + "@" + host + "?type=xhttp&security=tls&path=%2Fx#X" +
                     std::to_string(i);
                break;
            case 1:
                s += std::string("vless://") + kUuid + "@" + host + ":443?type=tcp&security=reality&sni=" + host +
                     "&pbk=yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc&sid=ab&flow=xtls-rprx-vision#R";
                break;
            case 2:
                s += std::string("vmess://") + kUuid + "@" + host + ":443?type=ws&path=%2Fws&security=tls&sni=" + host +
                     "#VM";
                break;
            case 3:
                s += "trojan://pw@" + host + ":443?type=grpc&serviceName=g#T";
                break;
            case 4:
                s += "ss://YWVzLTI1Ni1nY206c2VjcmV0@" + host + ":8388#SS";
                break;
            case 5:
                s += "hy2://pw@" + host + ":443?sni=" + host + "#H";
                break;
            case 6:
                s += std::string("wg://") + kWgKey + "@" + host + ":51820?publickey=" + kWgKey +
                     "&address=10.0.0.2/32#W";
                break;
            case 7: {
                const std::string json =
                    R"({"add":")" + host + R"(","port":443,"id":")" + kUuid + R"(","aid":0,"net":"ws","ps":"L"})";
                s += "vmess://" + common::base64Encode(json);
                break;
            }
        }
        s += "\n";
    }
    return s;
}

const std::string& input() {
    static const std::string s = links32();
    return s;
}

struct TempStore {
    fs::path dir;
    TempStore() {
        // TMPDIR=/dev/shm takes the disk's flush latency (the manifest is
        // synced) out of the figures.
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vardakit-add-bench-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
    }
    ~TempStore() { fs::remove_all(dir); }
};

struct Budget {
    benchmark::State& state;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Budget() {
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (state.iterations() > 0) state.counters["budget"] = total / static_cast<double>(state.iterations()) / 0.1;
    }
};

void BM_Parse32Links(benchmark::State& state) {
    if (parseWithOptions(input(), ImportOptions{}).size() != 32) state.SkipWithError("not 32 items");
    Budget b{state};
    for (auto _ : state) benchmark::DoNotOptimize(parseWithOptions(input(), ImportOptions{}));
}

void BM_Add32LinksInProcess(benchmark::State& state) {
    TempStore t;
    Budget b{state};
    int n = 0;
    for (auto _ : state) {
        const fs::path store = t.dir / std::to_string(n++);
        if (insertSource(store, parseWithOptions(input(), ImportOptions{}), std::nullopt) != 32)
            state.SkipWithError("not 32 added");
    }
}

// Runs the program with `in` on standard input; returns its wait status.
int runProgram(const std::vector<std::string>& args, const std::string& in) {
    const char* bin = getenv("VARDAKIT");
    const std::string program = bin ? bin : "vardakit";
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[0]);
    size_t off = 0;
    while (off < in.size()) {
        ssize_t w = write(fds[1], in.data() + off, in.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Set VARDAKIT to the built program (build/bin/vardakit).
void BM_Add32LinksProgram(benchmark::State& state) {
    TempStore t;
    Budget b{state};
    int n = 0;
    for (auto _ : state) {
        const fs::path store = t.dir / std::to_string(n++);
        if (runProgram({"add", store.string()}, input()) != 0) state.SkipWithError("add failed");
    }
}

// The peer: the same program started with a command it refuses at once.
void BM_ProgramStartOnly(benchmark::State& state) {
    Budget b{state};
    for (auto _ : state) benchmark::DoNotOptimize(runProgram({"none"}, ""));
}

}  // namespace

BENCHMARK(BM_Parse32Links)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Add32LinksInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Add32LinksProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramStartOnly)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
