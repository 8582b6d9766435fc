// The device configuration protocol: key=value lines, device lines first, then one block
// of lines per peer.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace kovex::device {

class Device;

inline constexpr int64_t ipcErrorInvalid = -22;
inline constexpr int64_t ipcErrorPortInUse = -48;
inline constexpr int64_t ipcErrorIO = -5;
inline constexpr int64_t ipcErrorProtocol = -100;

struct IPCError {
    int64_t code = 0;
    std::string err;
    std::string Error() const { return "IPC error " + std::to_string(code) + ": " + err; }
};

// Applies a configuration text to the device; on failure the error is also written to the
// device's error log.
std::optional<IPCError> IpcSetOperation(Device& device, std::istream& in);

}  // namespace kovex::device
