// Kovex protocol core benchmarks, peers side by side in one run:
//   - transport seal+open of 1,280-byte packets through the keypair, and through the whole
//     datagram path (prefix, header, padding, header protection, classification), each as a
//     ratio to libsodium's raw ChaCha20-Poly1305 on the same sizes (goal >= 0.8);
//   - handshake initiation+response pairs per second on one core (goal >= 1,000).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "kovex/device/handshake.h"
#include "kovex/device/random.h"
#include "kovex/device/wire.h"

using namespace kovex::device;

namespace {

// Times sealing and opening at three depths (bare libsodium, the keypair, the whole datagram) and
// a full handshake between two in-process ends. The three sealing loops use the same payload size,
// so their times per iteration compare directly. RatioReporter collects those times by benchmark
// name as runs finish and prints the ratios at the end.
constexpr size_t kPacket = 1280;

void BM_RawSodiumSealOpen(benchmark::State& state) {
    EnsureSodium();
    std::array<uint8_t, 32> key;
    CryptoRandom(key);
    // The 16 bytes past the packet hold the Poly1305 tag.
    std::vector<uint8_t> buf(kPacket + 16, 0x45);
    uint8_t nonce[12] = {};
    uint64_t counter = 0;
    for (auto _ : state) {
        // The counter fills nonce bytes 4 to 11 and the first four stay zero, so each iteration
        // seals under a fresh nonce.
        PutU64(nonce + 4, counter++);
        unsigned long long len = 0;
        // Works in place: encryption overwrites the plaintext and the decryption below restores
        // it, so every iteration starts from the same bytes.
        crypto_aead_chacha20poly1305_ietf_encrypt(buf.data(), &len, buf.data(), kPacket, nullptr, 0, nullptr, nonce,
                                                  key.data());
        if (crypto_aead_chacha20poly1305_ietf_decrypt(buf.data(), &len, nullptr, buf.data(), kPacket + 16, nullptr, 0,
                                                      nonce, key.data()) != 0)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(buf.data());
    }
    // Counts 1,280 bytes per iteration, though each is both sealed and opened.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

void BM_KeypairSealOpen(benchmark::State& state) {
    Keypair kp;
    CryptoRandom(kp.sendKey);
    // With equal keys in both directions, one keypair can open what it has sealed itself.
    kp.receiveKey = kp.sendKey;
    std::vector<uint8_t> buf(kPacket + 16, 0x45);
    uint64_t counter = 0;
    for (auto _ : state) {
        kp.Seal(counter, std::span<const uint8_t>(buf.data(), kPacket), buf.data());
        if (!kp.Open(counter, buf, buf.data())) state.SkipWithError("open failed");
        // Advances only after the open, which needs the counter the packet was sealed with.
        ++counter;
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

// The whole transport datagram with every obfuscation on (S4 prefix, drawn H4, header
// protection) and classification plus header removal on the receiving side.
void BM_ObfuscatedDatagramSealOpen(benchmark::State& state) {
    WireSettings w;
    w.headers.transport.Store(UintRange::Of(22, 30));
    w.paddings.transport = 16;
    w.headerProtection.key.b.fill(7);
    Keypair kp;
    CryptoRandom(kp.sendKey);
    kp.receiveKey = kp.sendKey;
    // The plaintext has its own buffer here and is never overwritten; dgram is reused from one
    // iteration to the next.
    std::vector<uint8_t> packet(kPacket, 0x45), dgram, plain(kPacket);
    uint64_t counter = 0;
    for (auto _ : state) {
        if (w.BuildTransportDatagram(kp, counter, packet, 0, dgram)) state.SkipWithError("build failed");
        Classification cls;
        Error err;
        auto msg = w.Unprotect(dgram, cls, err);
        // A wrong type short-circuits, so Open sees only a datagram classified as transport, from
        // byte 16 of the message on.
        if (cls.type != MessageTransportType || !kp.Open(counter, msg.subspan(16), plain.data()))
            state.SkipWithError("open failed");
        ++counter;
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

// One side of a handshake, with a single known peer and a clock set by hand. The callbacks in ctx
// capture this, so an End must stay where it was built: a copy's callbacks would still read the
// original.
struct End {
    StaticIdentity identity;
    IndexTable index;
    WireSettings wire;
    std::shared_ptr<PeerCore> peer = std::make_shared<PeerCore>();
    // Finds the peer by its static key; any other key gives null.
    HandshakeContext ctx{identity, index, wire, [this](const NoisePublicKey& pk) -> std::shared_ptr<PeerCore> {
                             return peer->handshake.remoteStatic == pk ? peer : nullptr;
                         }};
    TimePoint now = TimePoint(std::chrono::hours(1));
    End() {
        (void)newPrivateKey(identity.privateKey);
        identity.publicKey = identity.privateKey.publicKey();
        ctx.now = [this] { return now; };
    }
};

// Each iteration is a complete exchange: initiation, response, then session keys on both ends. The
// create and begin calls return something true on error, the consume calls something false, hence
// the mixed negations.
void BM_HandshakePair(benchmark::State& state) {
    End i, r;
    NoisePresharedKey psk;
    // The two ends are mirrored: each has its own private key, the other's public key and the same
    // preshared key.
    i.peer->SetKeys(i.identity.privateKey, r.identity.publicKey, psk);
    r.peer->SetKeys(r.identity.privateKey, i.identity.publicKey, psk);
    uint64_t stampSeconds = 1700000000;
    i.ctx.timestampNow = [&] {
        return kovex::tai64n::stamp(std::chrono::system_clock::time_point(std::chrono::seconds(stampSeconds)));
    };
    for (auto _ : state) {
        // Both the initiator's timestamp and the responder's clock move on a second per round, so
        // no initiation repeats an earlier stamp or arrives at the same instant as the last.
        ++stampSeconds;
        r.now += std::chrono::seconds(1);
        MessageInitiation mi;
        MessageResponse mr;
        if (CreateMessageInitiation(i.ctx, *i.peer, mi)) state.SkipWithError("initiation");
        mi.Type = MessageInitiationType;
        if (!ConsumeMessageInitiation(r.ctx, mi)) state.SkipWithError("consume initiation");
        if (CreateMessageResponse(r.ctx, *r.peer, mr)) state.SkipWithError("response");
        // The responder derives its keys once its response exists; the initiator can do so only
        // after consuming that response.
        if (BeginSymmetricSession(r.ctx, *r.peer)) state.SkipWithError("responder keys");
        mr.Type = MessageResponseType;
        if (!ConsumeMessageResponse(i.ctx, mr)) state.SkipWithError("consume response");
        if (BeginSymmetricSession(i.ctx, *i.peer)) state.SkipWithError("initiator keys");
    }
    // kIsRate divides the count by the measured time: 5,000 iterations in 2 s show as 2,500.
    state.counters["pairs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The function names become the benchmark names, which Finalize looks up as strings; after a
// rename there would be no time under the old name and its ratio would not be printed.
BENCHMARK(BM_RawSodiumSealOpen);
BENCHMARK(BM_KeypairSealOpen);
BENCHMARK(BM_ObfuscatedDatagramSealOpen);
BENCHMARK(BM_HandshakePair);

// Prints the throughput ratios once all runs are in.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            std::string name = r.benchmark_name();
            // CPU time per iteration: the goals are per core, and the machine may be busy.
            double perIter = r.GetAdjustedCPUTime();
            if (perIter > 0) times_[name] = perIter;
            auto it = r.counters.find("pairs_per_s");
            if (it != r.counters.end()) pairs_ = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // A benchmark left out by a filter reads as 0 here, so the checks below skip its ratio and
        // avoid dividing by zero.
        double raw = times_["BM_RawSodiumSealOpen"];
        if (raw > 0) {
            for (const char* n : {"BM_KeypairSealOpen", "BM_ObfuscatedDatagramSealOpen"}) {
                // Time is the inverse of throughput, so the raw time goes on top: 800 ns raw
                // against 1,000 ns gives 0.800.
                if (times_[n] > 0) std::printf("ratio %s / raw libsodium: %.3f (goal >= 0.8)\n", n, raw / times_[n]);
            }
        }
        if (pairs_ > 0) std::printf("handshake pairs per second, one core: %.0f (goal >= 1000)\n", pairs_);
    }

private:
    std::map<std::string, double> times_;
    double pairs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the benchmark library's own flags out of argv, so it must come before the run.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
