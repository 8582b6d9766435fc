// Arbitrary server bytes, cut into arbitrary chunks, fed to a TLS codec right after its
// connect, and to a secured socket over a socket double: only error values may come out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "keelway/dns/net/secured_socket.h"
#include "keelway/dns/net/tls_codec.h"
#include "keelway/dns/tests/support/recording_socket.h"

namespace {

using namespace hc::dns;

const ApplicationVerifier& verifier() {
    // Static, so that it outlives the codecs and sockets given its address. The callback answers
    // each event with an empty optional.
    static const ApplicationVerifier v([](CertificateVerificationEvent) { return std::optional<std::string>{}; });
    return v;
}

// The first byte of each chunk gives its length (1..64), the rest is server data.
template <typename F>
void chunks(std::span<const uint8_t> data, F&& feed) {
    while (!data.empty()) {
        // Only the low six bits count: 0x00 gives 1, 0x3f gives 64 and 0x40 gives 1 again. The
        // length is then cut to what is left, so a lone final byte feeds an empty chunk. Each pass
        // uses up at least the length byte, so the loop ends.
        size_t n = 1 + (data[0] & 63);
        data = data.subspan(1);
        n = std::min(n, data.size());
        if (!feed(data.first(n))) {
            return;
        }
        data = data.subspan(n);
    }
}

void fuzz_codec(std::span<const uint8_t> data) {
    TlsSessionCache cache("fuzz.codec");
    TlsCodec codec(&verifier(), &cache, {});
    if (codec.connect("fuzz.test", {"dot"}, false) != nullptr) {
        return;
    }
    chunks(data, [&](std::span<const uint8_t> chunk) {
        // An error ends the input; nothing is fed to the codec after it.
        if (codec.recv_encrypted(chunk) != nullptr) {
            return false;
        }
        // The output is thrown away, as no peer reads it. Index 1 is the error alternative.
        while (codec.has_pending_encrypted_data()) {
            auto piece = codec.send_encrypted();
            if (piece.index() == 1 || std::get<0>(piece).empty()) {
                break;
            }
        }
        while (codec.has_pending_decrypted_data()) {
            auto piece = codec.read_decrypted();
            if (piece.index() == 1) {
                return false;
            }
        }
        return true;
    });
}

void on_read(void*, std::span<const uint8_t>) {}
void on_close(void* arg, hc::Error<SocketError>) {
    *static_cast<bool*>(arg) = true;
}

void fuzz_socket(std::span<const uint8_t> data) {
    TlsSessionCache cache("fuzz.socket");
    // The secured socket owns the double; `raw` is kept only to play events into it.
    auto* raw = new test::RecordingSocket();
    SecuredSocket socket(SocketPtr(raw), &verifier(),
                         SocketFactory::SecureSocketParameters{&cache, "fuzz.test", {"dot"}, {}, false});
    bool closed = false;
    AddressVariant peer = hc::SocketAddress{"127.0.0.1", 853};
    if (socket.connect({nullptr, peer, {nullptr, &on_read, &on_close, &closed}, {}}) != nullptr) {
        return;
    }
    // The connection has to be reported before any server bytes are played.
    raw->play_connected();
    chunks(data, [&](std::span<const uint8_t> chunk) {
        raw->play_read(std::vector<uint8_t>(chunk.begin(), chunk.end()));
        // on_close sets `closed`, which stops the feed.
        return !closed;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    fuzz_codec(input);
    fuzz_socket(input);
    return 0;
}
