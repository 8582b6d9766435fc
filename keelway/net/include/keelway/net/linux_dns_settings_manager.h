// Points the system resolver file at fixed DNS servers while the OS tunnel runs, and keeps
// the network manager told which servers the system itself uses. The file's bytes are
// saved at start and come back at destruction and at process exit when the file still
// holds ours. Ours carries them too, as comment lines, so that the next run puts them back
// after a run that could not (killed, or the machine went down). A rewrite by anyone else
// shortly after the default-route interface changed is answered by writing ours again;
// later rewrites are left alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/network_monitor.h"

namespace hc {

struct VpnLinuxDnsSettingsOptions {
    // The resolver file; a symbolic link is followed to the file it names.
    std::string path = utils::kResolvConfPath;
    // Our own tunnel device, never taken for the default-route interface.
    std::string tunnel_interface;
    // Receives the system's servers (default: vpn_network_manager_update_system_dns); runs
    // on the manager's thread.
    std::function<void(SystemDnsServers)> report;
    // The default-route view at start and its source of changes (default: rtnetlink).
    std::function<utils::NetworkPath()> read_path;
    std::function<std::unique_ptr<utils::NetworkPathSource>()> path_source;
};

class VpnLinuxDnsSettingsManager {
public:
    using Options = VpnLinuxDnsSettingsOptions;

    // How long after a default-route interface change an outside rewrite is answered.
    static constexpr std::chrono::seconds kRewriteWindow{5};

    // Empty when the manager could not start (nothing is then written).
    static std::unique_ptr<VpnLinuxDnsSettingsManager> create(std::span<const std::string_view> servers,
                                                              Options options = {});
    ~VpnLinuxDnsSettingsManager();
    VpnLinuxDnsSettingsManager(const VpnLinuxDnsSettingsManager&) = delete;
    VpnLinuxDnsSettingsManager& operator=(const VpnLinuxDnsSettingsManager&) = delete;

    // The text written while servers are imposed: a header line, "nameserver X" lines and the
    // replaced file (none: there was no file) as comment lines behind kReplacedPrefix.
    static std::string resolver_text(std::span<const std::string_view> servers,
                                     const std::optional<std::string>& replaced);
    // Whether a resolver file's text is one of ours; if so `replaced` is set to the file it replaced.
    static bool replaced_file(std::string_view text, std::optional<std::string>& replaced);
    // What the system wrote: the file's content, or for one of ours the file it replaced.
    static std::optional<std::string> system_file(const std::optional<std::string>& content);

    static constexpr std::string_view kOwnHeader =
        "# Written by keelway_client while its tunnel runs. The file it replaced follows as \"#| \" lines "
        "and comes back when the run ends.";
    static constexpr std::string_view kOwnHeaderWithoutFile =
        "# Written by keelway_client while its tunnel runs. There was no file before; it goes when the run ends.";
    static constexpr std::string_view kReplacedPrefix = "#| ";
    // The servers of resolver text, link-local ones without a scope given `interface` as theirs.
    static SystemDnsServers system_servers(std::string_view resolver_text, std::string_view interface);

private:
    struct ConstructorAccess {};

public:
    VpnLinuxDnsSettingsManager(ConstructorAccess, std::span<const std::string_view> servers, Options options);

private:
    bool start();
    // Stops the watchers and restores the file; safe to call more than once, from any thread.
    void shutdown();
    static void shutdown_all_at_exit();

    void run();
    void on_file_event();
    void on_path(const utils::NetworkPath& path);
    void report();
    // Writes our text, with the system's file inside.
    bool impose();
    bool write_file(const std::string& text, bool remove);
    std::optional<std::string> read_current();
    void watch_file();

    Logger log_{"VpnLinuxDnsSettingsManager"};
    Options options_;
    std::vector<std::string> servers_;
    std::string ours_;
    std::string target_;  // the file itself, links resolved
    std::string directory_;
    std::string file_name_;

    // Touched at start, on the manager's thread and at shutdown (after the thread is gone).
    std::optional<std::string> system_content_;  // what the system wrote last; none: no file
    std::optional<std::string> last_seen_;
    std::string primary_;
    std::chrono::steady_clock::time_point primary_changed_at_{};

    int inotify_fd_ = -1;
    int wake_fd_ = -1;
    int file_watch_ = -1;
    std::thread thread_;
    std::unique_ptr<utils::NetworkPathSource> source_;

    std::mutex mutex_;  // guards the fields below between the path source and the manager's thread
    std::vector<utils::NetworkPath> posted_paths_;
    bool stopping_ = false;

    std::mutex shutdown_mutex_;
    bool shut_down_ = false;
};

}  // namespace hc
