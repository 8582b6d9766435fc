// Blocks of bulk data shared by reference between buffers (TLS filter, TCP sockets and
// the upstreams that queue what they read).
#pragma once

#include <cstddef>
#include <cstdint>

struct evbuffer;

namespace hc {

// Bulk data is read, decrypted or copied into blocks of BULK_BLOCK_SIZE bytes that are
// kept for reuse by the thread that releases them, and handed to a buffer by reference:
// a chain malloc'd per 64 KiB is returned to the system and faulted in again each time.
inline constexpr size_t BULK_BLOCK_SIZE = 65536;
// A block of BULK_BLOCK_SIZE bytes, reused when this thread has one.
uint8_t* bulk_block_take();
// Appends the first `length` bytes of a block taken above to dst and gives the block
// up: a well-filled block becomes a chain of dst as it stands (shared by reference with
// any buffer bulk_add hands a piece of it to), a barely filled one is
// copied (so that small pieces share chains) and kept for reuse. False when dst
// refused the bytes; the block is given up anyway.
bool bulk_block_add(evbuffer* dst, uint8_t* block, size_t length);
// Appends data to dst: by reference when it lies in a block that a buffer holds by
// reference (those bytes stay unchanged until the last reference goes), else a copy,
// through a block when it is large enough to fill one well and through dst's own
// chains otherwise.
bool bulk_add(evbuffer* dst, const void* data, size_t length);
// The block that holds [data, data + length) when a buffer holds it by reference and the
// piece is large enough to be worth one, with one more reference taken for the caller (the
// bytes stay unchanged until it is given up); null otherwise (the bytes are to be copied).
uint8_t* bulk_block_share(const void* data, size_t length);
// Gives up a reference taken by bulk_block_share.
void bulk_block_unshare(uint8_t* block);
// Appends a piece of a block shared above to dst, which takes the caller's reference over;
// false when dst refused the bytes (the reference is given up anyway).
bool bulk_block_add_shared(evbuffer* dst, const uint8_t* data, size_t length, uint8_t* block);

}  // namespace hc
