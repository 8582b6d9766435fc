// DNS stamps and DNSCrypt messages beside their bare primitives, in one run, as ratios:
//  - stamp reads per second vs base64url decoding of the same texts alone;
//  - encrypt + decrypt of 512-byte queries per second vs libsodium's crypto box with a
//    precomputed key sealing and opening the same sizes;
//  - DNSCrypt exchanges per second with dnsdist on loopback (Client::exchange) vs plain
//    UDP exchanges (dns_exchange) with dnsdist's own plain port, one at a time, each
//    over a socket of its own, both answered by the same dnsmasq backend.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "keelway/common/text_utils.h"
#include "keelway/dns/dnscrypt/dnscrypt_client.h"
#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"
#include "keelway/dns/dnscrypt/dnscrypt_server_info.h"
#include "keelway/dns/dnsstamp/dns_stamp.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/dnscrypt_fixtures.h"
#include "keelway/dns/tests/support/dnscrypt_keys.h"

namespace {

using Clock = std::chrono::steady_clock;
using hc::Uint8Vector;
using namespace hc::dns::dnscrypt;

using keelway_bench::seconds_since;

using keelway_bench::best_rates;
using keelway_bench::print_ratio;

// Builds one stamp for each protocol byte from 0 to 4 by writing the binary form by hand and then
// encoding it. The later fields depend on the protocol, so the five texts differ in length and
// layout.
std::vector<std::string> stamp_texts() {
    std::vector<std::string> texts;
    for (uint8_t proto = 0; proto <= 4; ++proto) {
        // The protocol byte is followed by eight bytes of properties, little-endian, so the
        // leading 1 sets only the lowest bit. The longest stamp (protocol 1) comes to 9 + 18 + 33
        // + 28 = 88 bytes, which fits the reserve below.
        Uint8Vector b{proto, 1, 0, 0, 0, 0, 0, 0, 0};
        b.reserve(128);
        // Writes a string behind a single length byte, so it suits only short strings:
        // "/dns-query" becomes 10 and then its ten characters.
        auto lp = [&](std::string_view s) {
            b.push_back(static_cast<uint8_t>(s.size()));
            b.insert(b.end(), s.begin(), s.end());
        };
        lp("203.0.113.53:8443");
        if (proto == 1) {
            b.push_back(32);
            b.insert(b.end(), 32, 0x5a);
            lp("2.dnscrypt-cert.example.org");
        } else if (proto >= 2) {
            // A certificate hash goes in as a list. A length byte with its top bit clear marks the
            // last entry, so a plain 32 means one hash and no more.
            b.push_back(32);
            b.insert(b.end(), 32, 0x6b);
            lp("dns.example.org");
            if (proto == 2) {
                lp("/dns-query");
            }
        }
        texts.push_back("sdns://" + hc::utils::encode_base64(b, true));
    }
    return texts;
}

void bench_stamps() {
    const std::vector<std::string> texts = stamp_texts();
    // Both arms add to this sum so that their results are used and the compiler cannot drop the
    // timed work. It stays zero only if neither arm read anything.
    size_t sink = 0;
    auto [ours, peer] = best_rates(
        10, 20000,
        [&] {
            for (const std::string& text : texts) {
                auto stamp = hc::dns::ServerStamp::from_sdns(text);
                sink += stamp.has_value() ? stamp->server_addr_str.size() : 0;
            }
        },
        [&] {
            for (const std::string& text : texts) {
                auto bytes = hc::utils::decode_base64(std::string_view{text}.substr(7), true);
                sink += bytes ? bytes->size() : 0;
            }
        },
        texts.size());
    print_ratio("stamp reads", ours, peer, "base64url decoding alone");
    if (sink == 0) {
        std::printf("(nothing read)\n");
    }
}

// Measures a full round of message work without a network. The response is sealed here with the
// shared key held in info, which works because a precomputed box key is the same for both ends.
void bench_messages() {
    ServerInfo info = hc::dns::test::make_dnscrypt_keys(CryptoConstruction::X_SALSA_20_POLY_1305).info;

    const Uint8Vector query(512, 0x42);
    // The response to decrypt: a 512-byte answer padded to 576 bytes, sealed by the resolver.
    Uint8Vector client_nonce(12, 0x01);
    // The 24-byte nonce is two halves: the first 12 bytes repeat the client's nonce, the last 12
    // are the resolver's own.
    nonce_array nonce{};
    std::memcpy(nonce.data(), client_nonce.data(), 12);
    std::memset(nonce.data() + 12, 0x02, 12);
    Uint8Vector padded(query);
    // DNSCrypt padding is one 0x80 byte and then zeros up to a multiple of 64: 512 + 1 + 63 = 576.
    // The marker lets the receiver find where the message ends.
    padded.push_back(0x80);
    padded.resize(576, 0);
    Uint8Vector response{'r', '6', 'f', 'n', 'v', 'W', 'j', '8'};
    // Eight bytes of magic, 24 of nonce, then the padded answer with its 16-byte tag: 8 + 24 + 576
    // + 16 = 624 bytes.
    response.reserve(8 + nonce.size() + padded.size() + 16);
    response.insert(response.end(), nonce.begin(), nonce.end());
    auto sealed = cipher_seal(CryptoConstruction::X_SALSA_20_POLY_1305, padded, nonce, info.server_cert.shared_key);
    response.insert(response.end(), sealed->begin(), sealed->end());

    // The same sizes through the bare box: the padded query (640 - 68 bytes) sealed, the
    // response's sealed part opened.
    const size_t query_plain = 640 - 68;
    Uint8Vector box_in(query_plain, 0x42);
    // Sealing adds a 16-byte tag, so 572 bytes in need 588 out; opening drops it again, so 592
    // sealed bytes give 576.
    Uint8Vector box_out(query_plain + 16);
    Uint8Vector opened(padded.size());
    size_t sink = 0;
    auto [ours, peer] = best_rates(
        10, 20000,
        [&] {
            auto encrypted = info.encrypt(hc::utils::TP_UDP, query);
            // Takes the fixed client_nonce, not one from the encryption just above, because the
            // response was sealed once under that nonce and is reused in every call.
            auto plain = info.decrypt(hc::utils::TP_UDP, response, client_nonce);
            sink += encrypted->first.size() + plain->size();
        },
        [&] {
            // A new random half per call, with the other 12 bytes left zero, so the bare arm pays
            // for nonce generation too.
            nonce_array n{};
            randombytes_buf(n.data(), 12);
            crypto_box_easy_afternm(box_out.data(), box_in.data(), box_in.size(), n.data(),
                                    info.server_cert.shared_key.data());
            // The sealed part starts at offset 32, after the magic and the nonce. A return of 0
            // means the tag matched.
            if (crypto_box_open_easy_afternm(opened.data(), response.data() + 32, response.size() - 32, nonce.data(),
                                             info.server_cert.shared_key.data()) == 0) {
                sink += box_out.size() + opened.size();
            }
        });
    print_ratio("DNSCrypt encrypt + decrypt, 512-byte query", ours, peer, "crypto_box_*_afternm");
    if (sink == 0) {
        std::printf("(nothing sealed)\n");
    }
}

using namespace std::chrono_literals;

// Awaits each exchange before starting the next, so one is under way at a time. The parameters are
// references held across suspensions: the caller must keep them alive until the task ends, which
// blocking on the future does.
hc::coro::Task<size_t> crypt_exchanges(const Client& client, const ldns_pkt& query, const ServerInfo& info,
                                       hc::dns::EventLoop& loop, const hc::dns::SocketFactory* factory, int count) {
    size_t answered = 0;
    for (int i = 0; i < count; ++i) {
        auto exchange = client.exchange(query, info, loop, 2000ms, factory, {});
        Client::ExchangeResult reply = co_await exchange;
        answered += reply.has_value() ? 1 : 0;
    }
    co_return answered;
}

// The query comes already in wire form and the same buffer is sent count times. Failed exchanges
// are not retried, only left out of the result.
hc::coro::Task<size_t> plain_exchanges(const hc::SocketAddress& address, ldns_buffer& query, hc::dns::EventLoop& loop,
                                       const hc::dns::SocketFactory* factory, int count) {
    size_t answered = 0;
    for (int i = 0; i < count; ++i) {
        auto exchange = dns_exchange(loop, 2000ms, address, query, factory, {});
        DnsExchangeUnparsedResult reply = co_await exchange;
        answered += reply.has_value() ? 1 : 0;
    }
    co_return answered;
}

void bench_exchanges() {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    hc::dns::test::DnsdistOptions options;
    options.records = {{"bench.example", "192.0.2.1"}};
    // The certificate's validity runs from a minute ago to an hour ahead, so it is already in
    // force when the client dials.
    options.certs = {{1, 2, now - 60, now + 3600}};
    hc::dns::test::Dnsdist dnsdist(options);
    if (!dnsdist.ready()) {
        std::printf("exchanges: dnsdist did not start: %s\n", dnsdist.log().c_str());
        return;
    }
    const std::string stamp = hc::dns::test::dnscrypt_stamp("127.0.0.1:" + std::to_string(dnsdist.dnscrypt_port()),
                                                            dnsdist.provider_key(), options.provider_name);

    hc::dns::EventLoopPtr loop = hc::dns::EventLoop::create();
    loop->start();
    {
        // The inner scope destroys the factory, client and packets while the loop still runs,
        // before it is stopped and joined below.
        hc::dns::SocketFactory factory{hc::dns::SocketFactory::Parameters{.loop = *loop}};
        Client client;
        // The task runs on the loop while this thread blocks for its result, so this must not be
        // called from the loop's own thread.
        auto dialled = hc::coro::to_future(*loop, client.dial(stamp, *loop, 2000ms, &factory, {})).get();
        if (dialled.has_error()) {
            std::printf("exchanges: dial failed: %s\n", dialled.error()->str().c_str());
        } else {
            // ldns allocates the packet into raw, and the smart pointer below takes over freeing
            // it.
            ldns_pkt* raw = nullptr;
            ldns_pkt_query_new_frm_str(&raw, "bench.example.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
            hc::dns::ldns_pkt_ptr query{raw};
            LdnsEncodeResult plain = create_ldns_buffer(*query);
            const hc::SocketAddress plain_address{"127.0.0.1", dnsdist.port()};
            constexpr int kSlices = 8;
            constexpr int kCount = 500;
            // Warm both paths up (dnsdist's backend selection, the kernel's socket caches).
            (void)hc::coro::to_future(*loop, crypt_exchanges(client, *query, dialled->first, *loop, &factory, 200))
                .get();
            (void)hc::coro::to_future(*loop, plain_exchanges(plain_address, *plain.value(), *loop, &factory, 200))
                .get();
            // The best of alternating slices, as above.
            double ours = 0;
            double peer = 0;
            size_t crypt_ok = 0;
            size_t plain_ok = 0;
            for (int slice = 0; slice < kSlices; ++slice) {
                auto start = Clock::now();
                size_t ok =
                    hc::coro::to_future(*loop, crypt_exchanges(client, *query, dialled->first, *loop, &factory, kCount))
                        .get();
                // Only answered exchanges count, while time lost on failures still does: 500
                // answers in 0.05 s give 10000/s. Keeping the maximum stops one disturbed slice
                // from lowering the figure.
                ours = std::max(ours, ok / seconds_since(start));
                crypt_ok += ok;
                start = Clock::now();
                ok = hc::coro::to_future(*loop, plain_exchanges(plain_address, *plain.value(), *loop, &factory, kCount))
                         .get();
                peer = std::max(peer, ok / seconds_since(start));
                plain_ok += ok;
            }
            print_ratio("exchanges with dnsdist, one at a time", ours, peer, "plain UDP dns_exchange");
            // Each side should reach 8 * 500 = 4000 answers; a shortfall is printed beside the
            // ratio, not treated as a failure.
            if (crypt_ok != kSlices * kCount || plain_ok != kSlices * kCount) {
                std::printf("(answered: DNSCrypt %zu, plain %zu of %d)\n", crypt_ok, plain_ok, kSlices * kCount);
            }
        }
    }
    loop->stop();
    loop->join();
}

}  // namespace

int main() {
    // libsodium must be initialised before its other functions are used. A negative result is
    // failure; 1 only means it was already done.
    if (sodium_init() < 0) {
        return 1;
    }
    bench_stamps();
    bench_messages();
    // The only part that needs outside servers; if dnsdist does not start, it prints the log and
    // the program still exits with 0.
    bench_exchanges();
    return 0;
}
