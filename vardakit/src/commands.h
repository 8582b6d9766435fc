// The command dispatcher of vardakit: one command per run, given by its
// positional words; data on standard input for add and subscribe; the result
// on standard output only when the command succeeds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"

namespace vardakit {

inline constexpr const char* kBadCommand = "Неверная команда";
inline constexpr const char* kBadSubscription = "Неверная подписка";
// The generic message for an unusable link or document; also an oversized or
// unreadable standard input.
inline constexpr const char* kBadLink = "Проверьте параметры ссылки VLESS XHTTP";
inline constexpr size_t kMaxInput = 1 << 20;  // 1 MiB

// Reads the descriptor to its end, at most kMaxInput bytes; more, or a read
// failure, throws UserError(kBadLink).
std::string readInput(int fd);

// Runs one command (the words without the program name) and returns what it
// prints. `input` is called only by the commands that read standard input.
// Failures are thrown: UserError, std::filesystem::filesystem_error, or
// another std::exception carrying the system's description.
std::string run(const std::vector<std::string>& args, const std::function<std::string()>& input);

// The line shown for a failure thrown by run().
std::string failureMessage(const std::exception& e);

// main's body: runs the command with standard input read from inFd; on success
// writes the output to outFd and returns 0; on failure writes one line to
// errFd, nothing to outFd, and returns 1.
int runMain(const std::vector<std::string>& args, int inFd, int outFd, int errFd);

// Bridges to the transfer-string feature, used by preserve and qr.
// readTransfer(oldStore, id) imported into newStore with importTransfer; returns its count.
int carryTransferProfile(const std::filesystem::path& oldStore, const std::filesystem::path& newStore,
                         const std::string& id);
// qrText(readTransfer(store, id)).
std::string profileQrText(const std::filesystem::path& store, const std::string& id);

}  // namespace vardakit
