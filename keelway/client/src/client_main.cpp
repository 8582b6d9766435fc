// The process entry: the wizard's first-argument form, the signal set-up and the
// command line's ends.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "keelway/client/client_run.h"
#include "keelway/client/cmd_args.h"
#include "keelway/client/export.h"
#include "keelway/setup_wizard/wizard.h"

namespace hc {

namespace {
const Logger g_log{"KEELWAY_CLIENT_APP"};
}  // namespace

int keelway_main(int argc, char** argv) {
    // The wizard takes its arguments as one block with a zero byte after each: "--setup-wizard a
    // bc" gives a, 0, b, c, 0, five bytes. The size goes along because the zeros inside would end
    // a C string early. This branch returns before the signal set-up, so the wizard runs with the
    // signal handling the process started with.
    if (argc >= 2 && std::string_view{argv[1]} == "--setup-wizard") {
        std::string block;
        for (int i = 2; i < argc; ++i) {
            block.append(argv[i]);
            block.push_back('\0');
        }
        return wizard::run_setup_wizard(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    }

    // A write to a closed connection then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Block first, start threads second: a new thread inherits the mask, so these signals stay
    // pending until sigwait in signal_thread_main takes them. A thread started before this call
    // could still be ended by one.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(signal_thread_main, signals).detach();

    static constexpr std::string_view kFunc = "main";
    try {
        cxxopts::Options options = make_client_options();
        cxxopts::ParseResult result = options.parse(argc, argv);
        if (result.count("version") != 0) {
            std::fputs("keelway_client", stdout);
            std::fputs(" 1.3.0", stdout);
            std::fputs("\n", stdout);
            return 0;
        }
        if (result.count("help") != 0) {
            std::string help = options.help();
            std::fputs(help.c_str(), stdout);
            std::fputs("\n", stdout);
            return 1;
        }
        // The flag in first place has already returned above; this catches it after another
        // option, as in "-l info --setup-wizard".
        if (result["setup-wizard"].as<bool>()) {
            g_log.log(LOG_LEVEL_ERROR, "{}: --setup-wizard must be the first argument", kFunc);
            return 1;
        }
        bool export_link = result["export-deeplink"].as<bool>();
        if (result.count("name") != 0 && !export_link) {
            if (g_log.is_enabled(LOG_LEVEL_WARN)) {
                g_log.log(LOG_LEVEL_WARN, "{}: --name is only used together with --export-deeplink and is ignored",
                          kFunc);
            }
        }
        if (export_link) {
            // Export does not pass through apply_cmd_args, so the level is checked here; without
            // -l the option's default, "info", is read.
            const auto& text = result["loglevel"].as<std::string>();
            std::optional<LogLevel> level = find_log_level(text);
            if (!level.has_value()) {
                g_log.log(LOG_LEVEL_ERROR, "{}: Unexpected log level: {}", kFunc, text);
                return 1;
            }
            Logger::set_default_level(*level);
            return export_deeplink(result["config"].as<std::string>(), result["name"].as<std::string>());
        }
        return run_client(result);
    } catch (const cxxopts::exceptions::exception& e) {
        // The parser throws on an unknown option or a malformed value, which ends the process with
        // status 1.
        std::fputs(e.what(), stderr);
        std::fputs("\n", stderr);
        return 1;
    }
}

}  // namespace hc
