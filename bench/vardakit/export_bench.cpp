// qr and a 32-profile export, in process and as whole vardakit runs; the
// "budget" counter is the share of the 200 ms a host action may take.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "manage.h"
#include "qr_code.h"
#include "store.h"

using namespace vardakit;

namespace {

struct Store {
    fs::path dir;
    std::vector<std::string> ids;
    Store() {
        // TMPDIR=/dev/shm takes the disk's flush latency (the bundle is synced) out of the figures.
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vardakit-bench-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        std::vector<Item> items;
        for (int i = 0; i < kMaxProfiles; ++i) {
            char id[32];
            snprintf(id, sizeof id, "own-%020x", i);
            ids.push_back(id);
            Json ob =
                Json{{"protocol", "vless"},
                     {"settings", Json{{"vnext", Json::array({Json{{"address", "server.example.invalid"},
                                                                   {"port", 443},
                                                                   {"users", Json::array({Json{{"id", id}}})}}})}}},
                     {"streamSettings", Json{{"network", "xhttp"}, {"security", "tls"}}}};
            items.push_back(Item{id, "vless", "profile " + std::to_string(i), Json{{"outbounds", Json::array({ob})}}});
        }
        insertSource(dir / "store", items, std::nullopt);
    }
    ~Store() { fs::remove_all(dir); }
};

Store& store() {
    static Store s;
    return s;
}

// Share of the 200 ms budget one iteration takes (wall time, pauses included).
struct Budget {
    benchmark::State& state;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Budget() {
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (state.iterations() > 0) state.counters["budget"] = total / static_cast<double>(state.iterations()) / 0.2;
    }
};

void BM_QrInProcess(benchmark::State& state) {
    Budget b{state};
    for (auto _ : state) benchmark::DoNotOptimize(makeQR(store().dir / "store", store().ids[0]));
}

void BM_Export32InProcess(benchmark::State& state) {
    Budget b{state};
    int n = 0;
    for (auto _ : state) {
        std::string name = "b";  // appended: g++ 12 at -O3 warns falsely on "literal" + std::string
        name += std::to_string(n++);
        const fs::path zip = store().dir / (name + ".zip");
        manage(store().dir / "store", zip, store().ids);
        state.PauseTiming();
        fs::remove(zip);
        state.ResumeTiming();
    }
}

int runProgram(const std::vector<std::string>& args) {
    const char* bin = getenv("VARDAKIT");
    const std::string program = bin ? bin : "vardakit";
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!freopen("/dev/null", "w", stdout)) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Set VARDAKIT to the built program (build/bin/vardakit).
void BM_QrProgram(benchmark::State& state) {
    Budget b{state};
    for (auto _ : state)
        if (runProgram({"qr", (store().dir / "store").string(), store().ids[0]}) != 0) state.SkipWithError("qr failed");
}

void BM_Export32Program(benchmark::State& state) {
    Budget b{state};
    int n = 0;
    for (auto _ : state) {
        std::string name = "p";  // appended: g++ 12 at -O3 warns falsely on "literal" + std::string
        name += std::to_string(n++);
        const fs::path zip = store().dir / (name + ".zip");
        std::vector<std::string> args{"export", (store().dir / "store").string(), zip.string()};
        args.insert(args.end(), store().ids.begin(), store().ids.end());
        if (runProgram(args) != 0) state.SkipWithError("export failed");
        state.PauseTiming();
        fs::remove(zip);
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_QrInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export32InProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QrProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export32Program)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
