// Transfer strings: one profile as "varda-profile:1:" + base64url(zlib(record)),
// read from and imported into a store, and the text a QR code carries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vardakit {

inline constexpr std::string_view kTransferPrefix = "varda-profile:1:";
inline constexpr size_t kMaxTransferText = 4096;
inline constexpr size_t kMaxTransferRecord = 65536;
inline constexpr size_t kMaxTransferName = 512;
inline constexpr size_t kQrDocumentLimit = 1600;  // documents this long or longer travel as transfer strings

inline constexpr const char* kBadTransfer = "Некорректный или неподдерживаемый профиль QR";

struct Transfer {
    std::string kind;    // k
    std::string name;    // n, left out when empty
    std::string config;  // c
    std::string ca;      // ca, left out when empty (naive only)
};

// Canonical JSON of the record: k, n, c, ca in that order.
std::string transferJson(const Transfer& t);
// The transfer string.
std::string encodeTransfer(const Transfer& t);
// Decodes a text that begins with the prefix; throws UserError(kBadTransfer).
Transfer decodeTransfer(std::string_view text);

// Imports a transfer; 1 when a profile was added, 0 when it was already stored.
int importTransfer(const std::filesystem::path& store, const Transfer& t);
// The `add` branch for transfer strings: decodeTransfer + importTransfer.
int addTransfer(const std::filesystem::path& store, std::string_view text);

// Reads a stored profile as a transfer.
Transfer readTransfer(const std::filesystem::path& store, const std::string& id);

// The QR text: a small Xray-family document itself, otherwise the transfer string.
std::string qrText(const Transfer& t);

}  // namespace vardakit
