// MAC1/MAC2 of handshake messages and the cookie replies handed out under load.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>

#include "kovex/device/clock.h"
#include "kovex/device/errors.h"
#include "kovex/device/messages.h"
#include "kovex/device/noise_types.h"

namespace kovex::device {

inline constexpr std::chrono::seconds CookieRefreshTime{120};

// Responder side, one per device, keyed with the device's public key.
class CookieChecker {
public:
    explicit CookieChecker(NowFunc now = SystemNow) : now_(std::move(now)) {}
    void Init(const NoisePublicKey& pk);
    bool CheckMAC1(std::span<const uint8_t> msg) const;
    bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const;
    Error CreateReply(std::span<const uint8_t> msg, uint32_t recv, std::span<const uint8_t> src, uint32_t msgType,
                      MessageCookieReply& out);

private:
    mutable std::shared_mutex mutex_;
    NowFunc now_;
    std::array<uint8_t, 32> mac1Key_{};
    std::array<uint8_t, 32> mac2Secret_{};
    std::optional<TimePoint> mac2SecretSet_;
    std::array<uint8_t, 32> mac2EncryptionKey_{};
};

// Initiator side, one per peer, keyed with the peer's public key.
class CookieGenerator {
public:
    explicit CookieGenerator(NowFunc now = SystemNow) : now_(std::move(now)) {}
    void Init(const NoisePublicKey& pk);
    // Writes MAC1 and, while a cookie is fresh, MAC2 into the message's last 32 bytes.
    void AddMacs(std::span<uint8_t> msg);
    bool ConsumeReply(const MessageCookieReply& reply);

private:
    std::shared_mutex mutex_;
    NowFunc now_;
    std::array<uint8_t, 32> mac1Key_{};
    std::array<uint8_t, 16> mac2Cookie_{};
    std::optional<TimePoint> mac2CookieSet_;
    bool hasLastMAC1_ = false;
    std::array<uint8_t, 16> lastMAC1_{};
    std::array<uint8_t, 32> mac2EncryptionKey_{};
};

}  // namespace kovex::device
