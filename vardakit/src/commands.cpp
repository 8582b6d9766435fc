/*
 * Turns the program's words and standard input into one store operation, and its outcome into
 * output text and an exit status. runMain calls run, which picks the command by its first word
 * together with the word count, so a known word with the wrong count ends as kBadCommand. Failures
 * travel as exceptions up to runMain, the one place that turns them into a message, and output is
 * written only after run has returned.
 */
#include "commands.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "common/encoding.h"
#include "copy_profile.h"
#include "errors.h"
#include "import_input.h"
#include "manage.h"
#include "preserve.h"
#include "qr_code.h"
#include "store.h"
#include "subscribe.h"  // addSubscriptionAddress, subscribeRecord
#include "transfer.h"   // addTransfer, importTransfer, readTransfer, qrText

namespace vardakit {

int carryTransferProfile(const fs::path& oldStore, const fs::path& newStore, const std::string& id) {
    return importTransfer(newStore, readTransfer(oldStore, id));
}

std::string profileQrText(const fs::path& store, const std::string& id) {
    return qrText(readTransfer(store, id));
}

namespace {

int addCommand(const fs::path& store, const std::string& input) {
    const std::string text(common::trimSpace(input));
    // Transfer strings, then subscription addresses (the scheme exactly as
    // written), then links and documents without any certificate exception.
    if (text.starts_with("varda-profile:1:")) return addTransfer(store, text);
    if (text.starts_with("https://") || text.starts_with("http://") || text.starts_with("happ://add/"))
        return addSubscriptionAddress(store, text);
    return insertSource(store, parseWithOptions(text, ImportOptions{}), std::nullopt);
}

int subscribeCommand(const fs::path& store, const std::string& input) {
    auto doc = common::parseJson(input);
    if (!doc || !(doc->is_object() || doc->is_null())) throw UserError(kBadSubscription);
    // A JSON null counts as an empty object; arrays, strings and numbers were refused above.
    if (doc->is_null()) *doc = Json::object();
    return subscribeRecord(store, *doc);
}

}  // namespace

std::string readInput(int fd) {
    std::string data;
    char buf[65536];
    while (data.size() <= kMaxInput) {
        // Allows one byte past the limit, so that too much input can be told from exactly enough.
        // With 1048576 bytes held, one more byte is requested: end of input returns the data,
        // while a byte that arrives ends the loop and throws.
        const size_t want = std::min(sizeof buf, kMaxInput + 1 - data.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw UserError(kBadLink);
        }
        if (n == 0) return data;
        data.append(buf, static_cast<size_t>(n));
    }
    throw UserError(kBadLink);
}

std::string run(const std::vector<std::string>& args, const std::function<std::string()>& input) {
    const size_t n = args.size();
    const std::string cmd = n ? args[0] : std::string();
    if (n == 3 && cmd == "qr") return makeQR(args[1], args[2]);
    if (n == 3 && cmd == "copy-json") return copyProfile(args[1], args[2]);
    if (n >= 3) {
        if (cmd == "delete") {
            manage(args[1], std::nullopt, {args.begin() + 2, args.end()});
            return {};
        }
        if (cmd == "export" && n >= 4) {
            manage(args[1], fs::path(args[2]), {args.begin() + 3, args.end()});
            return {};
        }
        if (cmd == "preserve" && n == 3) {
            preserve(args[1], args[2]);
            return {};
        }
    }
    // input() runs only once the command has matched, so a wrong command fails without waiting on
    // standard input.
    if (n == 2 && cmd == "add") return std::to_string(addCommand(args[1], input())) + "\n";
    if (n == 2 && cmd == "subscribe") return std::to_string(subscribeCommand(args[1], input())) + "\n";
    throw UserError(kBadCommand);
}

std::string failureMessage(const std::exception& e) {
    // what() of a filesystem error can carry paths and system text, so a fixed message replaces
    // it; other exceptions show their own text.
    if (dynamic_cast<const fs::filesystem_error*>(&e)) return kStoreError;
    return e.what();
}

namespace {

bool writeFd(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may accept only part of the data, so the loop goes on with the remainder. Empty
        // data succeeds without a write.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int runMain(const std::vector<std::string>& args, int inFd, int outFd, int errFd) {
    std::string message;
    try {
        const std::string out = run(args, [inFd] { return readInput(inFd); });
        return writeFd(outFd, out) ? 0 : 1;
    } catch (const std::exception& e) {
        message = failureMessage(e);
    } catch (...) {
        message = "Неизвестная ошибка";
    }
    writeFd(errFd, message + "\n");
    return 1;
}

}  // namespace vardakit
