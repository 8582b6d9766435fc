#include "keelway/dns/net/tls_session_cache.h"

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/common/event_loop.h"

namespace hc::dns {
namespace {

// Distinct sessions and connection objects for the table; names are unique per test
// because the table is process-wide.
class DnsSessionCacheTest : public ::testing::Test {
protected:
    DnsSessionCacheTest() : ctx_(SSL_CTX_new(TLS_method())) {}

    // A new session handed to the cache as the library would: returns it (not owned) and
    // whether the cache took it.
    SSL_SESSION* offer(TlsSessionCache* cache, bool prepared = true) {
        bssl::UniquePtr<SSL> ssl(SSL_new(ctx_.get()));
        if (prepared) {
            cache->prepare_ssl(ssl.get());
        }
        SSL_SESSION* session = SSL_SESSION_new(ctx_.get());
        if (TlsSessionCache::session_new_cb(ssl.get(), session) == 0) {
            SSL_SESSION_free(session);
            return nullptr;
        }
        return session;
    }

    bssl::UniquePtr<SSL_CTX> ctx_;
};

TEST_F(DnsSessionCacheTest, SixthSessionEvictsTheOldestAndTakesAreNewestFirst) {
    TlsSessionCache cache("evict.dns.test");
    std::vector<SSL_SESSION*> saved;
    for (int i = 0; i < 6; ++i) {
        saved.push_back(offer(&cache));
        ASSERT_NE(saved.back(), nullptr);
    }
    for (int i = 5; i >= 1; --i) {
        bssl::UniquePtr<SSL_SESSION> s = cache.get_session();
        EXPECT_EQ(s.get(), saved[i]) << i;
    }
    EXPECT_EQ(cache.get_session(), nullptr);
}

TEST_F(DnsSessionCacheTest, TwoTakesGetTheTwoNewestAndAThirdGetsNone) {
    TlsSessionCache cache("two.dns.test");
    SSL_SESSION* first = offer(&cache);
    SSL_SESSION* second = offer(&cache);
    EXPECT_EQ(cache.get_session().get(), second);
    EXPECT_EQ(cache.get_session().get(), first);
    EXPECT_EQ(cache.get_session(), nullptr);
}

TEST_F(DnsSessionCacheTest, NamesNeverMixAndOneNameIsOneList) {
    TlsSessionCache a("a.dns.test");
    TlsSessionCache b("b.dns.test");
    TlsSessionCache a_again("a.dns.test");
    SSL_SESSION* of_a = offer(&a);
    SSL_SESSION* of_b = offer(&b);
    EXPECT_EQ(a_again.get_session().get(), of_a);
    EXPECT_EQ(a.get_session(), nullptr);
    EXPECT_EQ(b.get_session().get(), of_b);
}

TEST_F(DnsSessionCacheTest, UnpreparedObjectsAndNullArgumentsSaveNothing) {
    TlsSessionCache cache("unprepared.dns.test");
    EXPECT_EQ(offer(&cache, false), nullptr);
    EXPECT_EQ(cache.get_session(), nullptr);
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx_.get()));
    EXPECT_EQ(TlsSessionCache::session_new_cb(ssl.get(), nullptr), 0);
    bssl::UniquePtr<SSL_SESSION> session(SSL_SESSION_new(ctx_.get()));
    EXPECT_EQ(TlsSessionCache::session_new_cb(nullptr, session.get()), 0);
}

// The table holds sessions of a bounded number of server names: a process that meets
// ever new servers (health tests of addresses typed in) does not grow it without end.
// The name whose session was saved longest ago goes first.
TEST_F(DnsSessionCacheTest, NamesBeyondTheBoundEvictTheOldestName) {
    std::vector<SSL_SESSION*> saved;
    for (size_t i = 0; i <= TlsSessionCache::kMaxServerNames; ++i) {
        TlsSessionCache cache("bound" + std::to_string(i) + ".dns.test");
        saved.push_back(offer(&cache));
        ASSERT_NE(saved.back(), nullptr);
    }
    EXPECT_EQ(TlsSessionCache("bound0.dns.test").get_session(), nullptr);
    for (size_t i = 1; i <= TlsSessionCache::kMaxServerNames; ++i) {
        EXPECT_EQ(TlsSessionCache("bound" + std::to_string(i) + ".dns.test").get_session().get(), saved[i]) << i;
    }
}

// A connection may receive its session after the object that prepared it is gone (the
// owner of a losing connection attempt went first): the session is still saved under
// that object's name.
TEST_F(DnsSessionCacheTest, SessionArrivingAfterItsCacheObjectIsSavedUnderItsName) {
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx_.get()));
    {
        TlsSessionCache gone("gone.dns.test");
        gone.prepare_ssl(ssl.get());
    }
    SSL_SESSION* session = SSL_SESSION_new(ctx_.get());
    ASSERT_EQ(TlsSessionCache::session_new_cb(ssl.get(), session), 1);
    EXPECT_EQ(TlsSessionCache("gone.dns.test").get_session().get(), session);
}

TEST_F(DnsSessionCacheTest, TwoLoopsSaveAndTakeUnderOneName) {
    EventLoopPtr loops[2] = {EventLoop::create(), EventLoop::create()};
    std::atomic<int> taken{0};
    std::vector<std::future<void>> done;
    for (auto& loop : loops) {
        loop->start();
        done.push_back(loop->async<void>(std::function<void()>([this, &taken] {
            TlsSessionCache cache("shared.dns.test");
            for (int i = 0; i < 200; ++i) {
                offer(&cache);
                if (cache.get_session() != nullptr) {
                    ++taken;
                }
            }
        })));
    }
    for (auto& f : done) {
        f.get();
    }
    for (auto& loop : loops) {
        loop->stop();
        loop->join();
    }
    TlsSessionCache cache("shared.dns.test");
    int left = 0;
    while (cache.get_session() != nullptr) {
        ++left;
    }
    EXPECT_LE(left, int(TlsSessionCache::kMaxSessions));
    EXPECT_GT(taken.load(), 0);
}

}  // namespace
}  // namespace hc::dns
