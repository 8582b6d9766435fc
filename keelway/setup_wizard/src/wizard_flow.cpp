#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <istream>
#include <streambuf>

#include <fmt/format.h>

#include "keelway/common/toml.h"
#include "keelway/deeplink-bridge/utf8.h"
#include "keelway/setup_wizard/endpoint_sources.h"
#include "keelway/setup_wizard/prompt.h"
#include "keelway/setup_wizard/settings_composer.h"
#include "keelway/setup_wizard/settings_questions.h"
#include "keelway/setup_wizard/settings_reader.h"

namespace hc::wizard {
namespace {

constexpr std::string_view DEFAULT_SETTINGS_FILE = "keelway_client.toml";
constexpr std::string_view DOCUMENTATION_ADDRESS = "https://docs.keelway.example/client";

void out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

struct Candidate {
    std::string name;
    Settings settings;
};

// Longer lines than this hold no settings (a certificate chain in one string is a few
// dozen kilobytes); the reader gives up rather than let one token grow without bound.
constexpr size_t MAX_SETTINGS_LINE = size_t{1} << 20;

// A regular file read through a small buffer, for toml++ to read as a stream; it ends
// early, and says so, at a line longer than any a settings file holds.
class FileStream : public std::streambuf {
public:
    explicit FileStream(int fd) : fd_(fd) {}
    bool gave_up() const { return gave_up_; }

protected:
    int_type underflow() override {
        while (!gave_up_) {
            ssize_t n = ::read(fd_, buffer_, sizeof(buffer_));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                line_ = buffer_[i] == '\n' ? 0 : line_ + 1;
                if (line_ > MAX_SETTINGS_LINE) {
                    gave_up_ = true;
                    return traits_type::eof();
                }
            }
            setg(buffer_, buffer_, buffer_ + n);
            return traits_type::to_int_type(buffer_[0]);
        }
        return traits_type::eof();
    }
    // toml++ notes where it starts, looks for a byte-order mark and goes back there.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const off_type buffered = egptr() - gptr();
        if (dir == std::ios_base::cur && off == 0) {
            off_type at = ::lseek(fd_, 0, SEEK_CUR);
            return pos_type(at < 0 ? at : at - buffered);
        }
        if (dir == std::ios_base::cur) {
            off -= buffered;
        }
        off_type at = ::lseek(fd_, off,
                              dir == std::ios_base::beg   ? SEEK_SET
                              : dir == std::ios_base::cur ? SEEK_CUR
                                                          : SEEK_END);
        setg(buffer_, buffer_, buffer_);
        line_ = 0;
        return pos_type(at);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    int fd_;
    size_t line_ = 0;  // bytes of the current line so far
    bool gave_up_ = false;
    char buffer_[65536];
};

// Whether the file can be a settings file, judged without holding more of it than a
// buffer and a line: toml++ reads it as a stream and gives up at the first byte no TOML
// text holds (a NUL, another control byte, invalid UTF-8) or at its first syntax error,
// so a big or binary file costs a buffer, not its size. Only valid TOML with an
// `endpoint` is read whole afterwards.
bool may_hold_settings(int fd) {
    FileStream buffer(fd);
    std::istream in(&buffer);
    try {
        toml::table document = toml::parse(in);
        return !buffer.gave_up() && document.contains("endpoint");
    } catch (const toml::parse_error&) {
        return false;
    }
}

// The first regular file of the current directory, in listing order, that reads as
// settings. Every failure only passes an entry over.
std::optional<Candidate> find_existing_settings() {
    DIR* dir = opendir(".");
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<Candidate> found;
    while (!found.has_value()) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        std::string name = entry->d_name;
        if (find_utf8_fault(name).has_value()) {
            continue;
        }
        // Not following a symbolic link, and never waiting on a FIFO put in the file's place.
        int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        bool plausible = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && may_hold_settings(fd);
        ::close(fd);
        if (!plausible) {
            continue;
        }
        auto text = read_text_file(name);
        if (!std::holds_alternative<std::string>(text)) {
            continue;
        }
        auto settings = deserialize_settings(std::get<std::string>(text));
        if (auto* s = std::get_if<Settings>(&settings)) {
            found = Candidate{std::move(name), std::move(*s)};
        }
    }
    closedir(dir);
    return found;
}

std::optional<std::string> error_text(int error) {
    return std::string(std::strerror(error));
}

// The whole text, synced.
std::optional<std::string> write_all(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return error_text(errno);
        }
        written += size_t(n);
    }
    if (fsync(fd) != 0) {
        return error_text(errno);
    }
    return std::nullopt;
}

// Over the existing file itself, where no file can take its place.
std::optional<std::string> write_in_place(const std::filesystem::path& target, const std::string& text) {
    int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return error_text(errno);
    }
    auto error = write_all(fd, text);
    if (::close(fd) != 0 && !error.has_value()) {
        error = error_text(errno);
    }
    return error;
}

// The text goes to a private temporary file beside the target, is synced and renamed
// over it, so a failed write leaves the old file whole; the file holds secrets, so it
// is readable by its owner only. A symbolic link is followed to the file it names.
// Where a new file cannot take the old one's place, the old file is written in place:
// when it has further hard links (which a rename would split off), when nothing can be
// created in its directory (a writable file in a read-only directory), and when it
// cannot be renamed over (a mount point). Interruptions wait until the file is whole
// and the temporary file is gone.
std::optional<std::string> write_settings_file(const std::string& path, const std::string& text) {
    InterruptionsHeld held;
    std::error_code ec;
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(target, ec)) {
        target = std::filesystem::weakly_canonical(target, ec);
        if (ec) {
            return ec.message();
        }
    }
    if (std::filesystem::is_directory(target, ec)) {
        return error_text(EISDIR);
    }
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (exists && st.st_nlink > 1) {
        return write_in_place(target, text);
    }
    std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::string temp = (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        int error = errno;
        if (exists && (error == EACCES || error == EPERM || error == EROFS)) {
            return write_in_place(target, text);
        }
        return error_text(error);
    }
    std::optional<std::string> error;
    if (fchmod(fd, 0600) != 0) {
        error = error_text(errno);
    }
    if (!error.has_value()) {
        error = write_all(fd, text);
    }
    if (::close(fd) != 0 && !error.has_value()) {
        error = error_text(errno);
    }
    if (!error.has_value() && ::rename(temp.c_str(), target.c_str()) != 0) {
        int failed = errno;
        ::unlink(temp.c_str());
        if (exists && (failed == EBUSY || failed == EACCES || failed == EPERM || failed == EROFS)) {
            return write_in_place(target, text);
        }
        return error_text(failed);
    }
    if (error.has_value()) {
        ::unlink(temp.c_str());
    }
    return error;
}

// Composes and writes; false after the failure message.
bool compose_and_write(const std::optional<std::string>& existing, const std::string& path, const Settings& s) {
    auto document = compose_settings_file(existing, s);
    if (auto* error = std::get_if<std::string>(&document)) {
        throw WizardFailure(*error);
    }
    if (auto error = write_settings_file(path, std::get<toml_preserving::Document>(document).print())) {
        err(fmt::format("Couldn't write the settings to a file: {}\n", *error));
        return false;
    }
    return true;
}

void summary(const std::string& path) {
    std::string heavy;
    std::string light;
    for (int i = 0; i < 63; ++i) {
        heavy += "═";
        light += "─";
    }
    out(fmt::format(
        "\n{0}\n                    Setup Complete!\n{0}\n\nConfiguration file created:\n  • {2}  - Client "
        "settings\n\n{1}\n                      Next Steps\n{1}\n\n1. Start the client:\n   sudo ./keelway_client -c "
        "{2}\n\n2. For advanced settings (exclusions, DNS, kill switch), edit:\n   {2}\n\nSee {3} for "
        "documentation.\n\nRun `{4} -h` for all available options.\n",
        heavy, light, terminal_safe(path), DOCUMENTATION_ADDRESS, PROGRAM_NAME));
}

std::optional<Settings> build(const Settings* existing) {
    if (is_interactive_mode()) {
        out("Let's build the settings\n");
    }
    auto settings = ask_settings(existing);
    if (settings.has_value()) {
        out("The settings are successfully built\n");
    }
    return settings;
}

}  // namespace

int32_t run_wizard_flow(const ParsedOptions& parsed) {
    const bool interactive = is_interactive_mode();
    if (interactive && isatty(STDIN_FILENO) != 1) {
        err(
            fmt::format("Error: Interactive mode requires a terminal (TTY).\nPlease run {0} from a terminal, or use "
                        "non-interactive mode:\n  {0} --help\n",
                        PROGRAM_NAME));
        return 1;
    }
    if (interactive) {
        install_interrupt_handler();
    }
    if (!interactive && !parsed.get("endpoint_config") && !parsed.get("host") && !parsed.get("deeplink")) {
        err(wizard_usage_error(
            "Additional arguments required for non-interactive mode\n\nMust be provided either:\n1. All required "
            "options separately:\n   --address <address> --hostname <host> --creds <username>:<password>\n\nOR\n2. "
            "A configuration file generated on endpoint:\n   --endpoint_config <endpoint_config>\n\nOR\n3. A "
            "deep-link URI:\n   --deeplink \"kw://...\"\n\nNote: Cannot mix these variants"));
        return 2;
    }
    *lock_wizard_args() = read_wizard_args(parsed);
    if (interactive) {
        out("Welcome to the setup wizard\n");
        if (auto candidate = find_existing_settings()) {
            size_t choice = ask_select(fmt::format("Found existing settings: {}.", terminal_safe(candidate->name)),
                                       {"Use it", "Modify and overwrite", "Make new from scratch"}, 0);
            if (choice == 0) {
                summary(candidate->name);
                return 0;
            }
            if (choice == 1) {
                auto settings = build(&candidate->settings);
                if (!settings.has_value()) {
                    return 1;
                }
                if (!compose_and_write(candidate->name, candidate->name, *settings)) {
                    return 1;
                }
                summary(candidate->name);
                return 0;
            }
        }
    }
    auto settings = build(nullptr);
    if (!settings.has_value()) {
        return 1;
    }
    std::string path;
    {
        auto options = lock_wizard_args();
        path = ask_text("Path to a file to store the settings",
                        options->settings.value_or(std::string(DEFAULT_SETTINGS_FILE)));
    }
    if (!ask_overwrite(path, "Overwrite the existing settings file?")) {
        out("Config file was not saved.\n");
        return 0;
    }
    if (!compose_and_write(std::nullopt, path, *settings)) {
        return 1;
    }
    summary(path);
    return 0;
}

}  // namespace hc::wizard
