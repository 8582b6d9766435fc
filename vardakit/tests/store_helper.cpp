// Test helper: drives insertSource from separate processes, for the tests of
// concurrent writers, the directory lock and writers killed half-way.
//   store_helper insert STORE ID...   one call with these items; prints the count
//   store_helper churn STORE N        N subscription refreshes, each replacing all ten profiles
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "errors.h"
#include "store.h"

using namespace vardakit;

namespace {

Item makeItem(const std::string& id) {
    Json doc = Json{{"outbounds", Json::array({Json{{"protocol", "freedom"}, {"tag", id}}})},
                    {"padding", std::string(2000, 'p')}};
    return Item{id, "vless", "helper " + id, doc};
}

std::string ownId(unsigned long n) {
    char buf[32];
    snprintf(buf, sizeof buf, "own-%020lx", n);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string cmd = argv[1];
    const fs::path store = argv[2];
    try {
        if (cmd == "insert") {
            std::vector<Item> items;
            for (int i = 3; i < argc; ++i) items.push_back(makeItem(argv[i]));
            printf("%d\n", insertSource(store, items, std::nullopt));
            return 0;
        }
        if (cmd == "churn" && argc == 4) {
            const long n = atol(argv[3]);
            Json rec = Json{{"url", "https://example.invalid/"},
                            {"name", "churn"},
                            {"hidden", false},
                            {"id", "00000000000000000000"}};
            for (long i = 0; i < n; ++i) {
                std::vector<Item> items;
                const unsigned long base = (static_cast<unsigned long>(getpid()) * 1000 + i) * 16;
                for (unsigned long k = 0; k < 10; ++k) items.push_back(makeItem(ownId(base + k)));
                insertSource(store, items, Subscription{rec, "00000000000000000000", "churn", false});
            }
            return 0;
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
