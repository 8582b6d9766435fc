// The receive routines and the handshake workers: how a receive error ends a routine, and how
// initiations are dispatched while the device is under load (cookie replies, MAC2, the rate
// limiter), on clocks the test moves.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "clock_node.h"
#include "kovex/conn/bind.h"

namespace kovex::device {
namespace {

using namespace std::chrono_literals;
using testing::ClockNode;
using testing::SentTo;
using testing::waitFor;

// A bind whose one receive function fails with a fixed error until the bind is closed.
class FailingBind final : public conn::Bind {
public:
    explicit FailingBind(int errnum) : errnum_(errnum) {}
    int BatchSize() const override { return 1; }
    conn::Status Close() override {
        closed_ = true;
        return std::nullopt;
    }
    conn::Status Open(uint16_t port, std::vector<conn::ReceiveFunc>& fns, uint16_t& actual) override {
        closed_ = false;
        actual = port ? port : 40000;
        conn::ReceiveFunc f;
        f.name = "fake";
        f.fn = [this](std::span<std::span<uint8_t>>, std::span<size_t>, std::span<std::shared_ptr<conn::Endpoint>>,
                      size_t& n) -> conn::Status {
            n = 0;
            ++calls;
            if (closed_) return conn::BindError{EBADF, true, "use of closed network connection"};
            return conn::BindError{errnum_, false, std::string("read udp: ") + std::strerror(errnum_)};
        };
        fns.push_back(f);
        return std::nullopt;
    }
    conn::Status ParseEndpoint(std::string_view text, std::shared_ptr<conn::Endpoint>& out) override {
        std::shared_ptr<conn::StdNetEndpoint> ep;
        if (auto err = conn::ParseAddrPort(text, ep)) return err;
        out = ep;
        return std::nullopt;
    }
    conn::Status Send(const std::vector<std::span<const uint8_t>>&, const conn::Endpoint&) override {
        return std::nullopt;
    }
    conn::Status SetMark(uint32_t) override { return std::nullopt; }

    std::atomic<int> calls{0};

private:
    const int errnum_;
    std::atomic<bool> closed_{false};
};

TEST(KovexReceive, LastingErrorEndsTheRoutineAtOnceTemporaryOnesAreRetried) {
    struct Case {
        int errnum;
        bool lasting;
    } cases[] = {{ENOTSOCK, true}, {EBADF, true}, {EINVAL, true}, {EAGAIN, false}, {ENOBUFS, false}};
    for (const auto& c : cases) {
        auto bind = std::make_shared<FailingBind>(c.errnum);
        std::mutex mu;
        std::vector<std::string> lines;
        Logger log;
        log.Verbosef = [&](const std::string& l) {
            std::lock_guard lk(mu);
            lines.push_back(l);
        };
        log.Errorf = log.Verbosef;
        auto stopped = [&] {
            std::lock_guard lk(mu);
            return std::find(lines.begin(), lines.end(), "Routine: receive incoming fake - stopped") != lines.end();
        };
        Device dev(bind, log, SystemNow, 1);
        ASSERT_FALSE(dev.Up());
        if (c.lasting) {
            EXPECT_TRUE(waitFor(stopped, 2s)) << std::strerror(c.errnum);
            EXPECT_EQ(bind->calls.load(), 1) << std::strerror(c.errnum) << ": no retry after a lasting error";
        } else {
            // A retry follows a third of a second later; the routine keeps going.
            EXPECT_TRUE(waitFor([&] { return bind->calls.load() >= 2; }, 2s)) << std::strerror(c.errnum);
            EXPECT_FALSE(stopped()) << std::strerror(c.errnum);
        }
        dev.Close();
        EXPECT_TRUE(stopped());
    }
}

// Both ends speak an obfuscated wire; b may be put under load.
const std::string kWire =
    "s1=20\ns2=21\ns3=22\ns4=23\nh1=5-10\nh2=11-20\nh3=21-25\nh4=26-30\nheader_protection_key=" + std::string(64, 'e') +
    "\nrandom_trailers=true\n";

struct UnderLoadCase {
    const char* name;
    bool underLoad;
    bool disableCookies;
};

class KovexUnderLoad : public ::testing::TestWithParam<UnderLoadCase> {
protected:
    void SetUp() override {
        a.Set("private_key=" + ToHex(a.priv.b) + "\n" + kWire);
        b.Set("private_key=" + ToHex(b.priv.b) + "\n" + kWire +
              (GetParam().disableCookies ? "disable_cookies=true\n" : ""));
        ASSERT_FALSE(a.dev->Up());
        ASSERT_FALSE(b.dev->Up());
        b.Set("public_key=" + a.Pub() + "\nallowed_ip=10.0.0.1/32\n");
        a.Set("public_key=" + b.Pub() + "\nendpoint=127.0.0.1:" + b.Port() + "\nallowed_ip=10.0.0.0/8\n");
        pa = a.dev->LookupPeer(b.priv.publicKey());
        pb = b.dev->LookupPeer(a.priv.publicKey());
        ASSERT_TRUE(pa && pb);
        if (GetParam().underLoad) {
            // Held under load for an hour of b's clock, which stands still.
            auto until = std::chrono::duration_cast<std::chrono::nanoseconds>((b.Now() + 1h).time_since_epoch());
            b.dev->rate.underLoadUntil = until.count();
            ASSERT_TRUE(b.dev->IsUnderLoad());
        }
        a.bind->Forget();
        b.bind->Forget();
    }
    // b's datagrams to a, classified with b's settings.
    std::vector<std::pair<Classification, std::vector<uint8_t>>> FromB() {
        std::vector<std::pair<Classification, std::vector<uint8_t>>> out;
        for (auto& d : SentTo(b, "127.0.0.1:" + a.Port())) {
            Classification cls;
            Error err;
            auto copy = d;
            auto msg = b.dev->wire.Unprotect(copy, cls, err);
            out.emplace_back(cls, std::vector<uint8_t>(msg.begin(), msg.end()));
            out.back().first.size = d.size();  // the whole datagram's length, for the trailer bound
        }
        return out;
    }
    // a's initiations to b, in clear.
    std::vector<std::vector<uint8_t>> Initiations() {
        std::vector<std::vector<uint8_t>> out;
        for (auto& d : SentTo(a, "127.0.0.1:" + b.Port())) {
            Classification cls;
            Error err;
            auto msg = a.dev->wire.Unprotect(d, cls, err);
            if (cls.type == MessageInitiationType) out.emplace_back(msg.begin(), msg.end());
        }
        return out;
    }
    bool Established() { return pa->keypairs.Current() && pb->keypairs.Current(); }

    ClockNode a, b;
    std::shared_ptr<Peer> pa, pb;
};

TEST_P(KovexUnderLoad, Dispatch) {
    const auto& c = GetParam();
    ASSERT_FALSE(pa->SendHandshakeInitiation(false));
    auto zeroMac2 = [](const std::vector<uint8_t>& m) {
        return std::all_of(m.begin() + 132, m.begin() + 148, [](uint8_t x) { return x == 0; });
    };
    if (!c.underLoad || c.disableCookies) {
        // No load, or cookies off: the initiation is consumed at once, without a cookie reply and
        // without asking the rate limiter.
        ASSERT_TRUE(waitFor([&] { return Established(); }));
        for (const auto& [cls, msg] : FromB()) EXPECT_NE(cls.type, MessageCookieReplyType);
        EXPECT_EQ(b.dev->rate.limiter.Size(), 0u);
        return;
    }
    // Under load, an initiation without a valid MAC2 gets a cookie reply at its source: S3 prefix,
    // a type from H3, at most the device's fixed window of 500 bytes with its trailer; it is answered
    // to the sender index of the initiation, and the rate limiter is not asked.
    ASSERT_TRUE(waitFor([&] { return !FromB().empty(); }));
    auto replies = FromB();
    ASSERT_EQ(replies.size(), 1u);
    const auto& [cls, reply] = replies[0];
    EXPECT_EQ(cls.type, MessageCookieReplyType);
    EXPECT_EQ(cls.padding, 22u);
    EXPECT_TRUE(UintRange::Of(21, 25).Contains(GetU32(reply.data())));
    EXPECT_GE(cls.size, 22u + MessageCookieReplySize);
    EXPECT_LT(cls.size, 500u);
    auto first = Initiations();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(zeroMac2(first[0])) << "no cookie yet, no MAC2";
    EXPECT_EQ(GetU32(reply.data() + 4), GetU32(first[0].data() + 4));
    EXPECT_EQ(b.dev->rate.limiter.Size(), 0u) << "MAC2 failed: the rate limiter is not consulted";
    EXPECT_FALSE(pb->keypairs.Current() || pb->keypairs.Next());
    // a consumes the cookie; its retransmission (5 s plus at most 333 ms on a's clock) carries MAC2,
    // which b accepts, asking the rate limiter for a's address, and the handshake completes.
    ASSERT_TRUE(waitFor([&] { return a.Logged("Receiving cookie response from 127.0.0.1:" + b.Port()) == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.Logged("Could not decrypt invalid cookie response"), 0u);
    a.SetClock(5334ms);
    ASSERT_TRUE(waitFor([&] { return Established(); }));
    EXPECT_EQ(a.Logged("Handshake did not complete after 5 seconds, retrying (try 2)"), 1u);
    auto all = Initiations();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(zeroMac2(all[1]));
    std::shared_ptr<conn::Endpoint> seen;
    {
        std::lock_guard lk(pb->endpoint.mutex);
        seen = pb->endpoint.val;
    }
    ASSERT_TRUE(seen);
    EXPECT_TRUE(b.dev->cookieChecker.CheckMAC2(all[1], seen->DstToBytes()));
    EXPECT_EQ(b.dev->rate.limiter.Size(), 1u) << "MAC2 held: the rate limiter decided";
    size_t cookieReplies = 0;
    for (const auto& [k, m] : FromB()) cookieReplies += k.type == MessageCookieReplyType;
    EXPECT_EQ(cookieReplies, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, KovexUnderLoad,
                         ::testing::Values(UnderLoadCase{"NotUnderLoad", false, false},
                                           UnderLoadCase{"UnderLoad", true, false},
                                           UnderLoadCase{"UnderLoadCookiesDisabled", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kovex::device
