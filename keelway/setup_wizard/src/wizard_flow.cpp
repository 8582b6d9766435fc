#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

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
        struct stat st {};
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            find_utf8_fault(name).has_value()) {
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

// The text goes to a private temporary file beside the target, is synced and renamed
// over it, so a failed write leaves the old file whole; the file holds secrets, so it
// is readable by its owner only. A symbolic link is followed to the file it names.
std::optional<std::string> write_settings_file(const std::string& path, const std::string& text) {
    std::error_code ec;
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(target, ec)) {
        target = std::filesystem::weakly_canonical(target, ec);
        if (ec) {
            return ec.message();
        }
    }
    if (std::filesystem::is_directory(target, ec)) {
        return std::strerror(EISDIR);
    }
    std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::string temp = (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        return std::strerror(errno);
    }
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::optional<std::string>(std::strerror(error));
    };
    if (fchmod(fd, 0600) != 0) {
        return fail(errno);
    }
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        written += size_t(n);
    }
    if (fsync(fd) != 0) {
        return fail(errno);
    }
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return std::strerror(error);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return std::strerror(error);
    }
    return std::nullopt;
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
        heavy, light, path, DOCUMENTATION_ADDRESS, PROGRAM_NAME));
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
            size_t choice = ask_select(fmt::format("Found existing settings: {}.", candidate->name),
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
