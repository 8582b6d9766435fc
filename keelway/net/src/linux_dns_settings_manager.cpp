/*
 * Puts the given DNS servers into the system's resolver file, keeps them there across default
 * route changes, and reports the servers the system itself wants. The file we write carries the
 * text it replaced in prefixed lines, so a later run can recover it after a crash. start() reads,
 * imposes and reports once; after that a thread running run() owns the state and reacts to file
 * events and to route changes queued by the path source. shutdown() stops both and puts the
 * system's text back. With no usable servers given, the file is only watched and reported.
 */
#include "keelway/net/linux_dns_settings_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "keelway/common/cidr_range.h"
#include "keelway/common/text_utils.h"
#include "keelway/net/network_manager.h"

namespace hc {

namespace {

// A file replaced by rename or deleted shows up in the directory, not as a write to the old inode,
// so the directory watch asks for those events too.
constexpr uint32_t kDirectoryEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE;
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE;

// Managers that still have to give the file back when the process exits.
std::mutex g_live_mutex;
// Access needs g_live_mutex.
std::set<VpnLinuxDnsSettingsManager*>& live_managers() {
    static auto* managers = new std::set<VpnLinuxDnsSettingsManager*>;  // never destroyed: used at exit
    return *managers;
}

std::string errno_text(int error) {
    return fmt::format("({}) {}", error, std::strerror(error));
}

// Write may take only a part of the text, so the loop goes on with the rest. False leaves the file
// partly written.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(size_t(n));
    }
    return true;
}

// An address literal, optionally with a zone of interface-name characters: nothing else may
// become a line of the resolver file.
bool is_server_literal(std::string_view text) {
    // "fe80::1%eth0" splits into the address fe80::1 and the zone eth0. The separate search for
    // '%' tells "fe80::1%", refused for its empty zone, from "fe80::1", which has none. A zone has
    // at most 15 characters, the longest interface name Linux allows.
    auto [address, zone] = utils::split2_by(text, '%');
    if (text.find('%') != std::string_view::npos &&
        (zone.empty() || zone.size() >= 16 ||
         zone.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") !=
             std::string_view::npos)) {
        return false;
    }
    return CidrRange::get_address_from_string(address).has_value();
}

// The result points into the caller's strings. A refused entry is logged in hex, so its control
// characters or line feeds do not reach the log.
std::vector<std::string_view> usable_servers(std::span<const std::string_view> servers, const Logger& log) {
    std::vector<std::string_view> out;
    for (std::string_view server : servers) {
        if (is_server_literal(server)) {
            out.push_back(server);
        } else {
            warnlog(log, "Skipping DNS server that is no address: {}", utils::encode_to_hex(utils::as_bytes(server)));
        }
    }
    return out;
}

}  // namespace

// Builds our file: a header line, the nameserver lines, then the replaced text under a prefix. The
// header differs when there was no file, because an empty file and a missing one must be restored
// differently. Replaced text "a\nb\n" gives three prefixed lines: a, b and an empty one.
std::string VpnLinuxDnsSettingsManager::resolver_text(std::span<const std::string_view> servers,
                                                      const std::optional<std::string>& replaced) {
    std::string text{replaced.has_value() ? kOwnHeader : kOwnHeaderWithoutFile};
    text += '\n';
    for (std::string_view server : servers) {
        text += fmt::format("nameserver {}\n", server);
    }
    if (replaced.has_value()) {
        // Line by line, the last piece too (empty when the file ended in a line feed), so that the
        // bytes come back exactly.
        for (std::string_view rest = *replaced;;) {
            size_t end = rest.find('\n');
            text += fmt::format("{}{}\n", kReplacedPrefix, rest.substr(0, end));
            if (end == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(end + 1);
        }
    }
    return text;
}

// The reverse of resolver_text. False means the text is not ours and leaves replaced alone; true
// with no value means there was no file before.
bool VpnLinuxDnsSettingsManager::replaced_file(std::string_view text, std::optional<std::string>& replaced) {
    std::string_view first = text.substr(0, text.find('\n'));
    if (first == kOwnHeaderWithoutFile) {
        replaced.reset();
        return true;
    }
    if (first != kOwnHeader) {
        return false;
    }
    std::string original;
    // An empty original cannot stand for "no piece yet": a file that began with a blank line has
    // an empty first piece, and its line feed would be lost.
    bool any = false;
    for (std::string_view rest = text; !rest.empty();) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.starts_with(kReplacedPrefix)) {
            if (any) {
                original += '\n';
            }
            original += line.substr(kReplacedPrefix.size());
            any = true;
        }
    }
    replaced = std::move(original);
    return true;
}

// Gives the system's own text for whatever the file holds: ours is unwrapped, other text is
// returned as it is, and no value stays no value.
std::optional<std::string> VpnLinuxDnsSettingsManager::system_file(const std::optional<std::string>& content) {
    std::optional<std::string> replaced;
    if (content.has_value() && replaced_file(*content, replaced)) {
        return replaced;
    }
    return content;
}

// A link-local address is usable only together with an interface, so fe80::1 becomes fe80::1%eth0
// when interface is eth0. Addresses that already have a zone stay as they are, and so does the
// whole list when interface is empty.
SystemDnsServers VpnLinuxDnsSettingsManager::system_servers(std::string_view resolver_text,
                                                            std::string_view interface) {
    static const CidrRange link_local("fe80::/10");
    SystemDnsServers servers = utils::parse_system_dns_servers(resolver_text);
    for (SystemDnsServer& server : servers.main) {
        if (interface.empty() || server.address.find('%') != std::string::npos) {
            continue;
        }
        auto address = CidrRange::get_address_from_string(server.address);
        if (address.has_value() && link_local.contains(Uint8View(*address))) {
            server.address += fmt::format("%{}", interface);
        }
    }
    return servers;
}

// Returns null when start() fails; the destructor then closes what had been opened. A manager
// enters the live set only after a successful start.
std::unique_ptr<VpnLinuxDnsSettingsManager> VpnLinuxDnsSettingsManager::create(
    std::span<const std::string_view> servers, Options options) {
    auto manager = std::make_unique<VpnLinuxDnsSettingsManager>(ConstructorAccess{}, servers, std::move(options));
    if (!manager->start()) {
        return nullptr;
    }
    {
        std::scoped_lock lock(g_live_mutex);
        live_managers().insert(manager.get());
    }
    // Registered after the first report, so the state that reports reach outlives the handler.
    static const bool registered = [] {
        std::atexit(&VpnLinuxDnsSettingsManager::shutdown_all_at_exit);
        return true;
    }();
    (void)registered;
    return manager;
}

// The servers are copied, so the caller's strings need not outlive the call. Unset options get the
// system-wide implementations.
VpnLinuxDnsSettingsManager::VpnLinuxDnsSettingsManager(ConstructorAccess, std::span<const std::string_view> servers,
                                                       Options options)
    : options_(std::move(options)) {
    std::vector<std::string_view> usable = usable_servers(servers, log_);
    servers_.assign(usable.begin(), usable.end());
    if (!options_.report) {
        options_.report = [](SystemDnsServers list) { vpn_network_manager_update_system_dns(std::move(list)); };
    }
    if (!options_.read_path) {
        options_.read_path = utils::read_network_path;
    }
    if (!options_.path_source) {
        options_.path_source = utils::make_netlink_path_source;
    }
}

// Leaves the live set first, so that the exit handler cannot pick up an object that is being
// destroyed.
VpnLinuxDnsSettingsManager::~VpnLinuxDnsSettingsManager() {
    {
        std::scoped_lock lock(g_live_mutex);
        live_managers().erase(this);
    }
    shutdown();
}

void VpnLinuxDnsSettingsManager::shutdown_all_at_exit() {
    // Held throughout, so a destructor on another thread waits in its erase until its manager has
    // been shut down here.
    std::scoped_lock lock(g_live_mutex);
    for (VpnLinuxDnsSettingsManager* manager : live_managers()) {
        manager->shutdown();
    }
    live_managers().clear();
}

bool VpnLinuxDnsSettingsManager::start() {
    std::error_code ec;
    // Symbolic links are resolved, so the file behind a link is replaced and the link itself
    // stays. The weak form also accepts a file that does not exist yet.
    std::filesystem::path target = std::filesystem::weakly_canonical(options_.path, ec);
    if (ec) {
        errlog(log_, "Cannot resolve {}: {}", options_.path, ec.message());
        return false;
    }
    target_ = target.string();
    directory_ = target.parent_path().string();
    file_name_ = target.filename().string();

    // Non-blocking, because run() reads until nothing is left and must not hang on the last read.
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_fd_ < 0 || wake_fd_ < 0) {
        errlog(log_, "Cannot watch {}: {}", target_, errno_text(errno));
        return false;
    }
    // The watches are in place before the first read: a write that comes in between raises an
    // event instead of going unnoticed.
    if (inotify_add_watch(inotify_fd_, directory_.c_str(), kDirectoryEvents) < 0) {
        errlog(log_, "Cannot watch {}: {}", directory_, errno_text(errno));
        return false;
    }
    watch_file();

    last_seen_ = read_current();
    system_content_ = system_file(last_seen_);
    primary_ = utils::interface_name_of(options_.read_path(), options_.tunnel_interface);
    if (!primary_.empty()) {
        // Opens the rewrite window for the start as well, so a system that is still setting up its
        // network does not displace our servers.
        primary_changed_at_ = std::chrono::steady_clock::now();
    }
    infolog(log_, "Default route interface: {}", primary_.empty() ? "<none>" : primary_);
    if (system_content_ != last_seen_) {
        // A run that could not give the file back (killed, or the machine went down) left its own
        // text, with the file it replaced inside: that file is the system's.
        infolog(log_, "{} still holds the DNS servers of an earlier run; the file it replaced comes back", target_);
        // With servers to impose there is nothing to put back here: impose() writes a new text
        // around system_content_, so an earlier run's text is not nested in ours.
        if (servers_.empty() && write_file(system_content_.value_or(std::string{}), !system_content_.has_value())) {
            last_seen_ = system_content_;
        }
    }
    if (!servers_.empty()) {
        dbglog(log_, "Imposing DNS servers {} on {}", utils::join(servers_, ", "), target_);
        if (!impose()) {
            return false;
        }
    }
    // This first report runs on the caller's thread, before the watching thread exists; later ones
    // come from that thread.
    report();

    source_ = options_.path_source();
    thread_ = std::thread([this] { run(); });
    // The callback only queues the path and wakes the thread. The paths are handled in run(),
    // which is why primary_ and the file state need no lock.
    if (source_ != nullptr && !source_->start([this](const utils::NetworkPath& path) {
            {
                std::scoped_lock lock(mutex_);
                posted_paths_.push_back(path);
            }
            uint64_t one = 1;
            (void)!write(wake_fd_, &one, sizeof(one));
        })) {
        warnlog(log_, "Default route changes are not watched");
        source_.reset();
    }
    return true;
}

// The order matters. The source stops first, so that it no longer writes to wake_fd_; the thread
// is joined next, so that it cannot impose our servers again after the file was restored; the
// descriptors close last. A second call returns early, which lets the exit handler and the
// destructor both call this.
void VpnLinuxDnsSettingsManager::shutdown() {
    std::scoped_lock lock(shutdown_mutex_);
    if (shut_down_) {
        return;
    }
    shut_down_ = true;
    if (source_ != nullptr) {
        source_->stop();
        source_.reset();
    }
    if (thread_.joinable()) {
        {
            std::scoped_lock state_lock(mutex_);
            stopping_ = true;
        }
        uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof(one));
        thread_.join();
    }
    // The file goes back to what the system wrote only while it still holds ours.
    if (!servers_.empty() && !target_.empty() && read_current() == ours_) {
        dbglog(log_, "Restoring {}", target_);
        write_file(system_content_.value_or(std::string{}), !system_content_.has_value());
    }
    for (int* fd : {&inotify_fd_, &wake_fd_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// Wraps the latest system_content_, which therefore has to be up to date before the call.
// last_seen_ changes only after a successful write, and it makes on_file_event ignore the event
// our own write causes.
bool VpnLinuxDnsSettingsManager::impose() {
    std::vector<std::string_view> servers(servers_.begin(), servers_.end());
    ours_ = resolver_text(servers, system_content_);
    if (!write_file(ours_, false)) {
        return false;
    }
    last_seen_ = ours_;
    return true;
}

void VpnLinuxDnsSettingsManager::watch_file() {
    // The file itself is watched too: through a bind mount its writes reach no directory watch.
    int wd = inotify_add_watch(inotify_fd_, target_.c_str(), kFileEvents);
    // The same inode gives the same descriptor again and a new inode gives a new one. If the file
    // is missing, the old value stays and the directory watch reports its return.
    if (wd >= 0) {
        file_watch_ = wd;
    }
}

// No value means the file could not be opened, which callers keep apart from an empty file.
std::optional<std::string> VpnLinuxDnsSettingsManager::read_current() {
    int fd = open(target_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> chunk{};
    for (;;) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(chunk.data(), size_t(n));
    }
    close(fd);
    return text;
}

// With remove set, text is ignored and the file is deleted; one that is already gone counts as
// success.
bool VpnLinuxDnsSettingsManager::write_file(const std::string& text, bool remove) {
    if (remove) {
        if (unlink(target_.c_str()) != 0 && errno != ENOENT) {
            errlog(log_, "Cannot remove {}: {}", target_, errno_text(errno));
            return false;
        }
        return true;
    }
    // Readers see the old file or the new one, never a part: a new file renamed onto the name.
    mode_t mode = 0644;
    struct stat st {};
    // mkostemp creates its file with mode 0600, which would shut other users out of the resolver
    // file, so the present mode is carried over.
    if (stat(target_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    }
    // mkostemp replaces the six trailing template characters with a unique suffix.
    std::string temp = fmt::format("{}/.{}.{}", directory_, file_name_, std::string(6, 'X'));
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) {
        bool ok = fchmod(fd, mode) == 0 && write_all(fd, text);
        close(fd);
        if (ok && rename(temp.c_str(), target_.c_str()) == 0) {
            return true;
        }
        // Saved before unlink, which may overwrite errno.
        int error = errno;
        unlink(temp.c_str());
        // Other rename errors end here. EBUSY, EXDEV and a temporary file that could not be
        // created or filled go on to the write in place.
        if (ok && error != EBUSY && error != EXDEV) {
            errlog(log_, "Cannot replace {}: {}", target_, errno_text(error));
            return false;
        }
    }
    // A mount point (a bind-mounted file, as containers have) cannot be replaced: write in place.
    fd = open(target_.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) {
        errlog(log_, "Cannot write {}: {}", target_, errno_text(errno));
        return false;
    }
    bool ok = write_all(fd, text);
    close(fd);
    if (!ok) {
        errlog(log_, "Cannot write {}: {}", target_, errno_text(errno));
    }
    return ok;
}

// Reports the system's servers, not the imposed ones: system_content_ holds the unwrapped text
// even while the file holds ours.
void VpnLinuxDnsSettingsManager::report() {
    SystemDnsServers servers = system_servers(system_content_.value_or(std::string{}), primary_);
    dbglog(log_, "System DNS servers: {}", servers);
    options_.report(std::move(servers));
}

// Sleeps until the file changes or wake_fd_ is written, for a queued path or for stopping.
// Returning on a poll error ends the watching, while shutdown() can still join the thread.
void VpnLinuxDnsSettingsManager::run() {
    std::array<pollfd, 2> fds{{{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    alignas(inotify_event) std::array<char, 8192> events{};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            errlog(log_, "poll: {}", errno_text(errno));
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // Reading resets the counter; otherwise poll would return at once each time. Several
            // wake-ups may merge into one, which loses nothing because the paths are in their own
            // queue.
            uint64_t count = 0;
            (void)!read(wake_fd_, &count, sizeof(count));
        }
        std::vector<utils::NetworkPath> paths;
        {
            std::scoped_lock lock(mutex_);
            if (stopping_) {
                return;
            }
            // Taken out under the lock and handled after it, so the source's callback does not
            // wait for file writes.
            paths.swap(posted_paths_);
        }
        // Routes come before file events: when both arrive together, on_path has opened the
        // rewrite window by the time on_file_event checks it.
        for (const auto& path : paths) {
            on_path(path);
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        bool ours = false;
        for (;;) {
            ssize_t n = read(inotify_fd_, events.data(), events.size());
            if (n <= 0) {
                break;
            }
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events.data() + offset);
                // Records vary in length: a 16-byte header plus len bytes of padded name. For
                // "resolv.conf" len is 16, so the next record starts 32 bytes further on.
                offset += ssize_t(sizeof(inotify_event) + event->len);
                // Events from the file's own watch carry no name and are told by their descriptor;
                // those from the directory are told by name.
                bool named = event->len > 0 && file_name_ == event->name;
                if (event->wd == file_watch_ || named) {
                    ours = true;
                }
            }
        }
        if (ours) {
            watch_file();  // a renamed-in file is a new inode
            // Runs once for the whole drained queue, and after the watch is renewed, so a write
            // that follows this read raises a new event.
            on_file_event();
        }
    }
}

// Compares content instead of trusting the event, since our own writes and rewrites with the same
// text raise events too.
void VpnLinuxDnsSettingsManager::on_file_event() {
    std::optional<std::string> content = read_current();
    if (content == last_seen_) {
        return;
    }
    last_seen_ = content;
    // Somebody put our text back: the system's servers have not changed, so there is nothing to
    // report.
    if (!servers_.empty() && content == ours_) {
        return;
    }
    system_content_ = system_file(content);
    // A rewrite soon after a route change is taken as the network setup's doing and is overridden.
    // A later one is left standing until the route's interface changes again, and shutdown() then
    // leaves the file alone as well.
    bool in_window = std::chrono::steady_clock::now() < primary_changed_at_ + kRewriteWindow;
    if (!servers_.empty() && in_window) {
        infolog(log_, "{} rewritten after a default route change; imposing DNS servers again", target_);
        impose();
    } else {
        dbglog(log_, "{} rewritten by the system", target_);
    }
    report();
}

// An empty name keeps the last interface, so losing the default route for a while and getting the
// same one back changes nothing.
void VpnLinuxDnsSettingsManager::on_path(const utils::NetworkPath& path) {
    std::string name = utils::interface_name_of(path, options_.tunnel_interface);
    if (name.empty() || name == primary_) {
        return;
    }
    infolog(log_, "Default route interface: {}", name);
    primary_ = name;
    primary_changed_at_ = std::chrono::steady_clock::now();
    // The file is rewritten only when it no longer holds our text; a rewrite that is still to come
    // falls into the window opened above.
    if (!servers_.empty() && read_current() != ours_) {
        impose();
    }
    // Needed even if the file is unchanged, because the zone added to link-local servers follows
    // primary_.
    report();
}

}  // namespace hc
