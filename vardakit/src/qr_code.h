// QR codes of profiles: level M, the smallest version that holds the text,
// 6 pixels per module and a 4-module quiet zone, as a black-on-white PNG.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vardakit {

inline constexpr const char* kQrTooLong = "Профиль слишком велик для одного QR-кода. Используйте ZIP.";
inline constexpr int kQrModulePixels = 6;
inline constexpr int kQrQuietModules = 4;

// The PNG bytes of the QR code of text. Throws UserError(kQrTooLong) when no
// QR version holds it.
std::string qrPng(std::string_view text);

// qr: the profile's QR text as a PNG in standard base64 with padding, no line end.
std::string makeQR(const std::filesystem::path& store, const std::string& id);

}  // namespace vardakit
