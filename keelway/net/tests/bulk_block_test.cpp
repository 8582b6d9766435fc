#include <event2/buffer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../src/tls_filter.h"

namespace hc {
namespace {

struct BufferFree {
    void operator()(evbuffer* b) const { evbuffer_free(b); }
};
using Buffer = std::unique_ptr<evbuffer, BufferFree>;

Buffer new_buffer() {
    return Buffer(evbuffer_new());
}

std::vector<uint8_t> contents(evbuffer* b) {
    std::vector<uint8_t> out(evbuffer_get_length(b));
    evbuffer_copyout(b, out.data(), out.size());
    return out;
}

// Where the first chain of b keeps its bytes.
const uint8_t* first_bytes(evbuffer* b) {
    evbuffer_iovec v{};
    return evbuffer_peek(b, -1, nullptr, &v, 1) > 0 ? static_cast<const uint8_t*>(v.iov_base) : nullptr;
}

// A block with a pattern, held by reference in the returned buffer.
Buffer buffer_with_block(size_t filled, const uint8_t** bytes) {
    Buffer b = new_buffer();
    uint8_t* block = bulk_block_take();
    for (size_t i = 0; i < BULK_BLOCK_SIZE; ++i) {
        block[i] = uint8_t(i * 7 + 3);
    }
    EXPECT_TRUE(bulk_block_add(b.get(), block, filled));
    *bytes = first_bytes(b.get());
    return b;
}

// A piece of a block that a buffer holds goes to another buffer by reference and stays
// intact after the first buffer lets the block go; small pieces, pieces reaching past
// the block and bytes outside any block are copied.
TEST(BulkBlock, PiecesOfABlockInABufferAreSharedNotCopied) {
    struct Case {
        const char* name;
        size_t filled;  // of the block the first buffer holds
        size_t offset;  // of the piece in the block
        size_t length;
        bool shared;
    };
    const Case cases[] = {
        {"a DATA frame's payload", BULK_BLOCK_SIZE, 9, 16384, true},
        {"the whole block", BULK_BLOCK_SIZE, 0, BULK_BLOCK_SIZE, true},
        {"the last bytes", BULK_BLOCK_SIZE, BULK_BLOCK_SIZE - 4096, 4096, true},
        {"a small piece", BULK_BLOCK_SIZE, 100, 200, false},
        {"a barely filled block (copied into the buffer)", 1000, 0, 900, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* bytes = nullptr;
        Buffer first = buffer_with_block(c.filled, &bytes);
        ASSERT_NE(bytes, nullptr);
        std::vector<uint8_t> expected(bytes + c.offset, bytes + c.offset + c.length);
        Buffer second = new_buffer();
        ASSERT_TRUE(bulk_add(second.get(), bytes + c.offset, c.length));
        EXPECT_EQ(first_bytes(second.get()) == bytes + c.offset, c.shared);
        first.reset();
        // A block given up for reuse is taken (and overwritten) by the next one wanted.
        uint8_t* next = bulk_block_take();
        std::memset(next, 0xee, BULK_BLOCK_SIZE);
        EXPECT_EQ(contents(second.get()), expected);
        bulk_block_add(nullptr, next, 0);
    }
}

TEST(BulkBlock, BytesOutsideBlocksAreCopied) {
    struct Case {
        const char* name;
        bool in_buffer;  // a block exists, but the bytes lie past its end
    };
    for (const Case& c : {Case{"past a block's end", true}, Case{"no block", false}}) {
        SCOPED_TRACE(c.name);
        const uint8_t* bytes = nullptr;
        Buffer first = c.in_buffer ? buffer_with_block(BULK_BLOCK_SIZE, &bytes) : new_buffer();
        std::vector<uint8_t> outside(BULK_BLOCK_SIZE, 0x5a);
        const uint8_t* from = outside.data();
        Buffer second = new_buffer();
        ASSERT_TRUE(bulk_add(second.get(), from, 8192));
        EXPECT_NE(first_bytes(second.get()), from);
        EXPECT_EQ(contents(second.get()), std::vector<uint8_t>(8192, 0x5a));
    }
}

// A block is shared from the moment a buffer takes it by reference until the last reference
// goes: given up and taken again, it is being written, and its bytes are copied until it is
// added again.
TEST(BulkBlock, ABlockGivenUpAndTakenAgainIsSharedOnlyOnceAddedAgain) {
    const uint8_t* bytes = nullptr;
    Buffer first = buffer_with_block(BULK_BLOCK_SIZE, &bytes);
    Buffer second = new_buffer();
    ASSERT_TRUE(bulk_add(second.get(), bytes + 9, 16384));
    ASSERT_EQ(first_bytes(second.get()), bytes + 9);
    first.reset();
    second.reset();

    uint8_t* block = bulk_block_take();
    ASSERT_EQ(block, bytes);  // the pool hands the block out again
    std::memset(block, 0x42, BULK_BLOCK_SIZE);
    Buffer copied = new_buffer();
    ASSERT_TRUE(bulk_add(copied.get(), block + 9, 16384));
    EXPECT_NE(first_bytes(copied.get()), block + 9);
    std::memset(block, 0x43, BULK_BLOCK_SIZE);
    EXPECT_EQ(contents(copied.get()), std::vector<uint8_t>(16384, 0x42));

    Buffer holder = new_buffer();
    ASSERT_TRUE(bulk_block_add(holder.get(), block, BULK_BLOCK_SIZE));
    Buffer shared = new_buffer();
    ASSERT_TRUE(bulk_add(shared.get(), block + 9, 16384));
    EXPECT_EQ(first_bytes(shared.get()), block + 9);
    EXPECT_EQ(contents(shared.get()), std::vector<uint8_t>(16384, 0x43));
}

// Buffers that share a block may go on different threads, in either order.
TEST(BulkBlock, SharingBuffersGoOnDifferentThreads) {
    for (bool first_here : {true, false}) {
        SCOPED_TRACE(first_here ? "first freed here" : "first freed on the other thread");
        for (int round = 0; round < 64; ++round) {
            const uint8_t* bytes = nullptr;
            Buffer first = buffer_with_block(BULK_BLOCK_SIZE, &bytes);
            Buffer second = new_buffer();
            ASSERT_TRUE(bulk_add(second.get(), bytes + 4096, 16384));
            std::vector<uint8_t> expected(bytes + 4096, bytes + 4096 + 16384);
            Buffer& there = first_here ? second : first;
            Buffer& here = first_here ? first : second;
            std::thread other([&] {
                if (!first_here) {
                    there.reset();
                } else {
                    EXPECT_EQ(contents(there.get()), expected);
                    there.reset();
                }
            });
            here.reset();
            other.join();
        }
    }
}

}  // namespace
}  // namespace hc
