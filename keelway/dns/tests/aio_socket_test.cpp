/*
 * Drives AioSocket over a recording socket double: a test starts an operation, then plays
 * connected, read and close events by hand and checks what the handler was given. Outcomes keeps a
 * list rather than the last value, so comparing it shows both the result and how many times the
 * handler ran. The last test goes through the coroutine form of connect instead of a handler.
 */
#include "keelway/dns/net/aio_socket.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/common/coro.h"
#include "keelway/dns/tests/support/recording_socket.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::RecordingSocket;

// Completion handlers that record what they were given.
struct Outcomes {
    std::vector<std::optional<SocketError>> got;  // nullopt: success
    // The handler keeps a pointer to this object, so the Outcomes must outlive the operation it
    // was given to. Destroying the AioSocket also calls a pending handler.
    AioSocket::Handler handler() {
        return [this](Error<SocketError> e) { got.push_back(e ? std::optional(e->code()) : std::nullopt); };
    }
};

// Returns true to go on receiving and false to end. It searches all the text gathered so far,
// after appending the chunk, so bytes behind the '.' in the same chunk are kept.
bool keep_reading(void* arg, Uint8View data) {
    auto* seen = static_cast<std::string*>(arg);
    seen->append(data.begin(), data.end());
    return seen->find('.') == std::string::npos;  // a '.' ends the receive
}

// The AioSocket owns the double and `raw` only watches it, so `raw` must not be used after
// `aio.reset()`. `reader` holds the address of `seen`, so a Fixture has to stay where it was
// built.
struct Fixture {
    RecordingSocket* raw = new RecordingSocket();
    std::unique_ptr<AioSocket> aio = std::make_unique<AioSocket>(SocketPtr{raw});
    AddressVariant peer = SocketAddress{"127.0.0.1", 53};
    std::string seen;
    AioSocket::OnReadCallback reader{&keep_reading, &seen};
};

TEST(AioSocket, ConnectSetsTheIdleTimeoutOfSevenDays) {
    Fixture f;
    Outcomes out;
    f.aio->connect({nullptr, f.peer, 2s}, out.handler());
    EXPECT_TRUE(out.got.empty());
    f.raw->play_connected();
    ASSERT_EQ(out.got.size(), 1u);
    EXPECT_EQ(out.got[0], std::nullopt);
    // The connect timeout comes first and the idle timeout replaces it once connected: 7 * 24 *
    // 3600 s = 604800 s = 604800000000 microseconds.
    EXPECT_EQ(f.raw->timeouts, (std::vector<Micros>{2s, Micros{604800000000}}));
    EXPECT_EQ(f.raw->callbacks.on_read, nullptr);  // connect does not read
}

TEST(AioSocket, SecondOperationGetsAsyncInProgressWhileTheFirstGoesOn) {
    Fixture f;
    Outcomes first;
    Outcomes second;
    Outcomes third;
    f.aio->receive(f.reader, std::nullopt, first.handler());
    f.aio->receive(f.reader, std::nullopt, second.handler());
    f.aio->connect({nullptr, f.peer, {}}, third.handler());
    // The refused operations get their error inside the call itself, before any event is played,
    // and the pending receive is left untouched.
    EXPECT_EQ(second.got, (std::vector<std::optional<SocketError>>{SE_ASYNC_IN_PROGRESS}));
    EXPECT_EQ(third.got, (std::vector<std::optional<SocketError>>{SE_ASYNC_IN_PROGRESS}));
    EXPECT_TRUE(first.got.empty());
    f.raw->play_read({'a', 'b'});
    EXPECT_TRUE(first.got.empty());
    f.raw->play_read({'c', '.', 'd'});
    EXPECT_EQ(first.got, (std::vector<std::optional<SocketError>>{std::nullopt}));
    // "ab" has no '.', so the receive goes on; "c.d" is appended whole before the search, which
    // gives "abc.d" and ends it.
    EXPECT_EQ(f.seen, "abc.d");
    EXPECT_EQ(f.raw->callbacks.on_read, nullptr);  // no more data once the receive ended
}

TEST(AioSocket, CloseEndsAPendingReceiveAndAnUnclaimedErrorWaitsForTheNext) {
    Fixture f;
    Outcomes out;
    f.aio->receive(f.reader, 1s, out.handler());
    f.raw->play_close(nullptr);                   // an orderly end completes with success
    f.raw->play_close(make_error(SE_TIMED_OUT));  // nothing pending: kept
    f.aio->receive(f.reader, std::nullopt, out.handler());
    f.raw->play_close(nullptr);
    // The second receive takes the kept error at once, so the close played after it finds nothing
    // pending and adds no third entry.
    EXPECT_EQ(out.got, (std::vector<std::optional<SocketError>>{std::nullopt, SE_TIMED_OUT}));
    EXPECT_EQ(f.raw->timeouts, (std::vector<Micros>{1s}));
}

TEST(AioSocket, ImmediateFailuresGoToTheNewHandlerOnly) {
    struct Case {
        const char* what;
        void (*arrange)(RecordingSocket&);
        bool connect;
        SocketError code;
    } cases[] = {
        {"connect fails", [](RecordingSocket& s) { s.connect_result = make_error(SE_CONNECTION_REFUSED); }, true,
         SE_CONNECTION_REFUSED},
        {"callbacks refused", [](RecordingSocket& s) { s.callbacks_result = make_error(SE_PROXY_ERROR); }, false,
         SE_PROXY_ERROR},
        {"timeout refused", [](RecordingSocket& s) { s.timeout_result = false; }, false, SE_SET_TIMEOUT_FAILED},
    };
    for (const Case& c : cases) {
        Fixture f;
        c.arrange(*f.raw);
        Outcomes out;
        if (c.connect) {
            f.aio->connect({nullptr, f.peer, {}}, out.handler());
        } else {
            // The timeout matters here: a receive without one sets none on the socket, and the
            // "timeout refused" case would not fail.
            f.aio->receive(f.reader, 1s, out.handler());
        }
        EXPECT_EQ(out.got, (std::vector<std::optional<SocketError>>{c.code})) << c.what;
        // Nothing stays pending: the next operation may start.
        f.raw->callbacks_result = nullptr;
        f.raw->timeout_result = true;
        Outcomes next;
        f.aio->receive(f.reader, std::nullopt, next.handler());
        EXPECT_TRUE(next.got.empty()) << c.what;
        f.aio.reset();  // completes `next` while it still exists
    }
}

TEST(AioSocket, DestroyingWithAPendingReceiveCompletesItOnce) {
    Fixture f;
    Outcomes out;
    f.aio->receive(f.reader, std::nullopt, out.handler());
    f.aio.reset();
    // Destruction counts as an orderly end, so the outcome is success; a second call of the
    // handler would add a second entry.
    EXPECT_EQ(out.got, (std::vector<std::optional<SocketError>>{std::nullopt}));
}

TEST(AioSocket, SendIsAllowedWhileAReceiveIsPending) {
    Fixture f;
    Outcomes out;
    f.aio->receive(f.reader, std::nullopt, out.handler());
    static const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(f.aio->send(bytes), nullptr);
    EXPECT_EQ(f.raw->sent, (std::vector<Uint8Vector>{{1, 2, 3}}));
    EXPECT_TRUE(out.got.empty());
    // `out` is declared after `f` and so dies before it; the receive has to be completed here,
    // while its handler still has somewhere to write.
    f.aio.reset();
}

// A chunk after a receive that ended by a timeout reaches no reader: the reader's
// state went with the receive.
TEST(AioSocket, AChunkAfterATimedOutReceiveReachesNoReader) {
    Fixture f;
    Outcomes out;
    f.aio->receive(f.reader, 1s, out.handler());
    f.raw->play_read({'a'});
    f.raw->play_close(make_error(SE_TIMED_OUT));
    f.raw->play_read({'y'});  // the socket still reads: nothing stopped it
    EXPECT_EQ(f.seen, "a");
    EXPECT_EQ(out.got, (std::vector<std::optional<SocketError>>{SE_TIMED_OUT}));
}

// The peer is taken by value so that the coroutine frame owns it across the suspension; `aio` is a
// bare pointer and must outlive the coroutine.
coro::Task<Error<SocketError>> await_connect(AioSocket* aio, AddressVariant peer) {
    auto connect = aio->connect<Error<SocketError>>({nullptr, peer, {}});
    Error<SocketError> err = co_await connect;
    co_return err;
}

TEST(AioSocketAwaitable, ResumesWithTheOutcomeAndGoesOnAfterAnImmediateFailure) {
    Fixture f;
    // Two levels: an empty optional means the coroutine has not ended, while a null error inside
    // it means it ended with success.
    std::optional<Error<SocketError>> result;
    coro::detach(await_connect(f.aio.get(), f.peer), [&](Error<SocketError> e) { result = e; });
    EXPECT_FALSE(result.has_value());
    f.raw->play_close(make_error(SE_TIMED_OUT));
    ASSERT_TRUE(result.has_value());
    ASSERT_NE(*result, nullptr);
    EXPECT_EQ((*result)->code(), SE_TIMED_OUT);

    Fixture g;
    g.raw->connect_result = make_error(SE_CONNECTION_REFUSED);
    // Emptied so that the check below can only be met by the second coroutine.
    result.reset();
    coro::detach(await_connect(g.aio.get(), g.peer), [&](Error<SocketError> e) { result = e; });
    ASSERT_TRUE(result.has_value());  // ended inside the start, without suspending
    EXPECT_EQ((*result)->code(), SE_CONNECTION_REFUSED);
}

}  // namespace
}  // namespace hc::dns
