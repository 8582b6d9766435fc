/*
 * Converts the handshake and cookie messages to and from their fixed wire layouts. Integers are
 * placed at explicit offsets, then a cursor runs through the byte arrays, so Marshal and Unmarshal
 * must visit the fields in the same order. Unmarshal checks the length only; the type value is
 * stored for the caller to judge.
 */
#include "kovex/device/messages.h"

#include <cstring>

namespace kovex::device {

namespace {
// N comes from the array type, so the returned pointer is where the next field starts.
template <size_t N>
uint8_t* put(uint8_t* p, const std::array<uint8_t, N>& a) {
    std::memcpy(p, a.data(), N);
    return p + N;
}
template <size_t N>
const uint8_t* get(const uint8_t* p, std::array<uint8_t, N>& a) {
    std::memcpy(a.data(), p, N);
    return p + N;
}
}  // namespace

void MessageInitiation::Marshal(std::span<uint8_t, MessageInitiationSize> out) const {
    uint8_t* p = out.data();
    PutU32(p, Type);
    PutU32(p + 4, Sender);
    // The fields fill the buffer exactly: 8 + 32 + 48 + 28 + 16 + 16 = 148.
    p = put(p + 8, Ephemeral.b);
    p = put(p, Static);
    p = put(p, Timestamp);
    p = put(p, MAC1);
    put(p, MAC2);
}

bool MessageInitiation::Unmarshal(std::span<const uint8_t> in) {
    // The exact length keeps all the reads below in bounds.
    if (in.size() != MessageInitiationSize) return false;
    const uint8_t* p = in.data();
    Type = GetU32(p);
    Sender = GetU32(p + 4);
    p = get(p + 8, Ephemeral.b);
    p = get(p, Static);
    p = get(p, Timestamp);
    p = get(p, MAC1);
    get(p, MAC2);
    return true;
}

void MessageResponse::Marshal(std::span<uint8_t, MessageResponseSize> out) const {
    uint8_t* p = out.data();
    PutU32(p, Type);
    PutU32(p + 4, Sender);
    PutU32(p + 8, Receiver);
    // 12 + 32 + 16 + 16 + 16 = 92 bytes.
    p = put(p + 12, Ephemeral.b);
    p = put(p, Empty);
    p = put(p, MAC1);
    put(p, MAC2);
}

bool MessageResponse::Unmarshal(std::span<const uint8_t> in) {
    if (in.size() != MessageResponseSize) return false;
    const uint8_t* p = in.data();
    Type = GetU32(p);
    Sender = GetU32(p + 4);
    Receiver = GetU32(p + 8);
    p = get(p + 12, Ephemeral.b);
    p = get(p, Empty);
    p = get(p, MAC1);
    get(p, MAC2);
    return true;
}

void MessageCookieReply::Marshal(std::span<uint8_t, MessageCookieReplySize> out) const {
    uint8_t* p = out.data();
    PutU32(p, Type);
    PutU32(p + 4, Receiver);
    // 8 + 24 + 32 = 64 bytes.
    p = put(p + 8, Nonce);
    put(p, Cookie);
}

bool MessageCookieReply::Unmarshal(std::span<const uint8_t> in) {
    if (in.size() != MessageCookieReplySize) return false;
    const uint8_t* p = in.data();
    Type = GetU32(p);
    Receiver = GetU32(p + 4);
    p = get(p + 8, Nonce);
    get(p, Cookie);
    return true;
}

}  // namespace kovex::device
