// Test driver of the setup wizard (never installed): runs one prompt, one endpoint
// source or one whole wizard run per invocation and prints its result on standard
// output as "RESULT=<value>"; with KW_DRIVER_OUT set the raw result is also written to
// that file.
//
//   driver [--non-interactive] select QUESTION DEFAULT|- ENTRY...
//   driver [--non-interactive] text QUESTION [DEFAULT]
//   driver [--non-interactive] password QUESTION
//   driver [--non-interactive] confirm QUESTION yes|no
//   driver [--non-interactive] overwrite PATH QUESTION
//   driver pasted QUESTION
//   driver endpoint [--existing SETTINGS_FILE] [WIZARD OPTIONS...]
//   driver link ENDPOINT_TOML                     (the kw:// link of an "[endpoint]" document)
//   driver [--interrupt-handler] --setup-wizard [WIZARD OPTIONS...]
//                                                 (as keelway_client's entry hands them over)
//
// With KW_DRIVER_SIGNAL_AT_SYNC=<signal number> the driver sends itself that signal from its
// first fsync (the settings file's, while it is being written) and says so on standard error.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "keelway/deeplink/deeplink.h"
#include "keelway/setup_wizard/endpoint_sources.h"
#include "keelway/setup_wizard/prompt.h"
#include "keelway/setup_wizard/settings_reader.h"
#include "keelway/setup_wizard/wizard.h"

namespace {

using namespace hc::wizard;

int usage() {
    std::fputs("usage: keelway_wizard_test_driver [--non-interactive] COMMAND ARGS...\n", stderr);
    return 2;
}

int result(const std::string& value) {
    if (const char* out = std::getenv("KW_DRIVER_OUT")) {
        std::ofstream(out, std::ios::binary) << value;
    }
    std::printf("RESULT=%s\n", value.c_str());
    std::fflush(stdout);
    return 0;
}

int endpoint_command(std::vector<std::string> args) {
    std::optional<hc::Endpoint> existing;
    if (args.size() >= 2 && args[0] == "--existing") {
        auto read = read_text_file(args[1]);
        if (auto* error = std::get_if<FileReadError>(&read)) {
            std::fprintf(stderr, "cannot read %s: %s\n", args[1].c_str(), error->message.c_str());
            return 2;
        }
        auto settings = deserialize_settings(std::get<std::string>(read));
        if (auto* failure = std::get_if<ReadFailure>(&settings)) {
            std::fprintf(stderr, "%s\n", failure->report.c_str());
            return 2;
        }
        existing = std::get<Settings>(settings).endpoint;
        args.erase(args.begin(), args.begin() + 2);
    }
    auto started = start_wizard_run(PROGRAM_NAME, std::move(args));
    if (const auto* status = std::get_if<int32_t>(&started)) {
        return *status;
    }
    WizardArgs options = read_wizard_args(std::get<ParsedOptions>(started));
    *lock_wizard_args() = options;
    auto endpoint = ask_endpoint(existing ? &*existing : nullptr, options);
    if (!endpoint.has_value()) {
        return result("DECLINED");
    }
    std::string error;
    auto text = hc::serialize_endpoint(*endpoint, &error);
    return result(text.value_or(error));
}

int run(std::vector<std::string> args) {
    // A whole run with the interrupt handler in place from the start, as an interactive
    // run has it, also in non-interactive mode.
    if (args.size() >= 2 && args[0] == "--interrupt-handler" && args[1] == "--setup-wizard") {
        install_interrupt_handler();
        args.erase(args.begin());
    }
    if (!args.empty() && args[0] == "--setup-wizard") {
        std::string buffer;
        for (size_t i = 1; i < args.size(); ++i) {
            buffer += args[i];
            buffer += '\0';
        }
        return run_setup_wizard(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size());
    }
    if (args.size() == 2 && args[0] == "link") {
        auto read = read_text_file(args[1]);
        std::string error;
        auto endpoint = std::holds_alternative<std::string>(read)
                            ? hc::deserialize_endpoint(std::get<std::string>(read), &error)
                            : std::nullopt;
        if (!endpoint.has_value()) {
            std::fprintf(stderr, "cannot read the endpoint: %s\n", error.c_str());
            return 2;
        }
        auto config = hc::endpoint_to_config(*endpoint);
        if (auto* failure = std::get_if<std::string>(&config)) {
            std::fprintf(stderr, "%s\n", failure->c_str());
            return 2;
        }
        auto link = hc::encode_deeplink(std::get<hc::DeepLinkConfig>(config));
        if (auto* failure = std::get_if<hc::DeepLinkError>(&link)) {
            std::fprintf(stderr, "%s\n", failure->text().c_str());
            return 2;
        }
        std::printf("%s\n", std::get<std::string>(link).c_str());
        return 0;
    }
    install_interrupt_handler();
    bool non_interactive = !args.empty() && args[0] == "--non-interactive";
    if (non_interactive) {
        args.erase(args.begin());
    }
    set_wizard_mode(non_interactive ? WizardMode::NonInteractive : WizardMode::Interactive);
    if (args.empty()) {
        return usage();
    }
    const std::string command = args[0];
    if (command == "endpoint") {
        return endpoint_command({args.begin() + 1, args.end()});
    }
    if (command == "select" && args.size() >= 4) {
        std::optional<size_t> def;
        if (args[2] != "-") {
            def = std::stoul(args[2]);
        }
        return result(std::to_string(ask_select(args[1], {args.begin() + 3, args.end()}, def)));
    }
    if (command == "text" && args.size() >= 2) {
        std::optional<std::string> def;
        if (args.size() >= 3) {
            def = args[2];
        }
        return result(ask_text(args[1], def));
    }
    if (command == "password" && args.size() == 2) {
        return result(ask_password(args[1]));
    }
    if (command == "confirm" && args.size() == 3) {
        return result(ask_confirm(args[1], args[2] == "yes") ? "yes" : "no");
    }
    if (command == "overwrite" && args.size() == 3) {
        return result(ask_overwrite(args[1], args[2]) ? "yes" : "no");
    }
    if (command == "pasted" && args.size() == 2) {
        return result(ask_pasted_text(args[1]));
    }
    return usage();
}

}  // namespace

// Takes the place of the C library's fsync for the code linked into the driver.
extern "C" int fsync(int fd) {
    static std::atomic<bool> sent{false};
    if (const char* number = std::getenv("KW_DRIVER_SIGNAL_AT_SYNC"); number != nullptr && !sent.exchange(true)) {
        const int signal = std::atoi(number);
        std::fprintf(stderr, "signal %d sent at the sync\n", signal);
        ::kill(::getpid(), signal);
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

int main(int argc, char** argv) {
    try {
        return run({argv + 1, argv + argc});
    } catch (const WizardFailure& failure) {
        std::fflush(stdout);
        const std::string line = terminal_safe(failure.message(), true) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
    }
}
