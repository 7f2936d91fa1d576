/*
 * Builds a headless sway desktop with its own session bus, PipeWire and screen-cast portal, so
 * that a test can share a screen while a script answers the chooser. The constructor starts the
 * services in the order they depend on each other and waits for a socket or bus answer where the
 * next one needs it; a failed wait leaves its reason in error_. The portal's backend reaches sway
 * through Relay, which adds an event to the screen copies. startService records each pid in
 * services_, which the destructor walks backwards. The scripts exchange answers and counts with
 * the test through files in dir_.
 */
#include "tests/support/WaylandSession.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

namespace tavtest {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPortalBackend = "/usr/libexec/xdg-desktop-portal-wlr";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
// sway.conf sizes this output and the chooser answers with it, so both have to use the same name.
constexpr const char* kHeadlessOutput = "HEADLESS-1";

// An empty result means not found. The constructor uses the results unchecked, so
// unavailableReason() has to have been empty before a session is made.
std::string desktopTool(const std::string& name)
{
    for (const char* folder : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        if (::access((folder + name).c_str(), X_OK) == 0) {
            return folder + name;
        }
    }
    return {};
}

bool waitForServiceEnd(pid_t pid, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        const pid_t result = ::waitpid(pid, nullptr, WNOHANG);
        if (result == pid || (result < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Ends a service started as the leader of its process group, with what it started.
void endService(pid_t pid)
{
    ::kill(-pid, SIGTERM);
    if (!waitForServiceEnd(pid, 3s)) {
        ::kill(-pid, SIGKILL);
        // Waits again to reap the killed leader; one service can thus take up to 6 s.
        waitForServiceEnd(pid, 3s);
    }
}

// Tests before it looks at the clock, so the condition runs at least once and one that already
// holds costs no pause. The bound does not interrupt a condition that itself takes long.
bool waitForCondition(const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// memcpy because the offset need not be aligned in the string. Wayland sends words in the host's
// byte order, so nothing is swapped; the caller makes sure four bytes are there.
uint32_t wireWord(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

void putWireWord(std::string& bytes, uint32_t value)
{
    bytes.append(reinterpret_cast<const char*>(&value), 4);
}

// The string argument of a Wayland message at `at`: its text, and the offset after it.
std::pair<std::string, size_t> wireStringAt(const std::string& message, size_t at)
{
    if (at + 4 > message.size()) {
        return {{}, message.size()};
    }
    // The length counts the terminating NUL, and the text is padded to four bytes. "wl_shm" has
    // length 7, padded to 8, so the six characters are returned with the offset at + 12.
    const uint32_t length = wireWord(message, at);
    // Widened first so that a length near the 32-bit limit cannot wrap to a small number.
    const size_t padded = (static_cast<size_t>(length) + 3) & ~size_t{3};
    if (length == 0 || at + 4 + padded > message.size()) {
        return {{}, message.size()};
    }
    return {message.substr(at + 4, length - 1), at + 4 + padded};
}

} // namespace

// Relays one Wayland client's connection to the compositor, byte for byte and with its
// file descriptors, and adds to every screen copy's "buffer" event (wl_shm) the
// "linux_dmabuf" event of the same size that a compositor with a GPU would send. Only the
// requests that make registries, bind the screen-copy manager and make screen copies are
// read; nothing is changed.
class WaylandSession::Relay {
public:
    Relay(std::string upstream, std::string path) : upstream_(std::move(upstream)), path_(std::move(path))
    {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listen_, 4) != 0) {
            return;
        }
        ok_ = true;
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~Relay()
    {
        // The accept thread is joined first, so that no pump is added while the pumps are joined.
        // Both loops poll for at most 100 ms at a time and so notice stopping_.
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        std::lock_guard lock(mutex_);
        for (auto& pump : pumps_) {
            pump.join();
        }
        if (listen_ >= 0) {
            ::close(listen_);
        }
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }

private:
    void acceptLoop()
    {
        while (!stopping_) {
            pollfd waiting{listen_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) {
                continue;
            }
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, upstream_.c_str(), sizeof(address.sun_path) - 1);
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                ::close(client);
                if (server >= 0) {
                    ::close(server);
                }
                continue;
            }
            std::lock_guard lock(mutex_);
            // From here the pump owns both sockets and closes them when it ends.
            pumps_.emplace_back([this, client, server] { pump(client, server); });
        }
    }

    // Reads what there is, with its descriptors; false at the end of the connection.
    static bool receive(int fd, std::string& data, std::vector<int>& fds)
    {
        char buffer[65536];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
        iovec io{buffer, sizeof(buffer)};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (got <= 0) {
            // 0 is the end of the stream. An interrupted read is not: it returns true with nothing
            // added, and the caller polls again.
            return got < 0 && (errno == EINTR || errno == EAGAIN);
        }
        data.append(buffer, static_cast<size_t>(got));
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                // cmsg_len includes its header. With two descriptors on 64-bit Linux it is 24, and
                // (24 - 16) / 4 gives 2.
                const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                const int* received = reinterpret_cast<const int*>(CMSG_DATA(header));
                fds.insert(fds.end(), received, received + count);
            }
        }
        return true;
    }

    // Sends the bytes, the descriptors with the first of them.
    static bool send(int fd, const std::string& data, std::vector<int>& fds)
    {
        size_t sent = 0;
        // sendmsg may take part of the data, so the rest goes in further rounds. With no data the
        // loop is skipped and the descriptors stay in `fds` for a later call.
        while (sent < data.size()) {
            iovec io{const_cast<char*>(data.data() + sent), data.size() - sent};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
            if (!fds.empty()) {
                const size_t count = std::min<size_t>(fds.size(), 64);
                message.msg_control = control;
                message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
                cmsghdr* header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(sizeof(int) * count);
                std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * count);
            }
            // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE and end the test
            // process.
            const ssize_t done = ::sendmsg(fd, &message, MSG_NOSIGNAL);
            if (done < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return false;
            }
            // The kernel has given the receiver its own copies, so these are closed, and clearing
            // the list keeps them from going out again with the next part.
            for (int passed : fds) {
                ::close(passed);
            }
            fds.clear();
            sent += static_cast<size_t>(done);
        }
        return true;
    }

    // Serves one connection on its own thread. Ids are learned in a chain: get_registry names a
    // registry, a bind on it names a manager, a capture on that names a frame, and the frame's
    // "buffer" event is the one to extend. The sets are local because ids have meaning within one
    // connection.
    void pump(int client, int server)
    {
        std::set<uint32_t> registries;
        std::set<uint32_t> managers;
        std::set<uint32_t> frames;
        std::string fromClient;
        std::string fromServer;
        std::vector<int> clientFds;
        std::vector<int> serverFds;
        while (!stopping_) {
            pollfd waiting[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(waiting, 2, 100) <= 0) {
                continue;
            }
            // Hang-ups and errors go to receive() as well, which then reports the end; ignored,
            // they would make poll return at once again and again.
            if (waiting[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                std::string data;
                if (!receive(client, data, clientFds)) {
                    break;
                }
                fromClient += data;
                // Requests: wl_display.get_registry, wl_registry.bind of the screen-copy
                // manager (version 3 and later), and its capture requests.
                while (fromClient.size() >= 8) {
                    // A message starts with the object id, then a word with the size, header
                    // included, in the upper half and the opcode in the lower.
                    const uint32_t object = wireWord(fromClient, 0);
                    const uint32_t size = wireWord(fromClient, 4) >> 16;
                    const uint32_t opcode = wireWord(fromClient, 4) & 0xffff;
                    if (size < 8 || fromClient.size() < size) {
                        break;
                    }
                    const std::string message = fromClient.substr(0, size);
                    fromClient.erase(0, size);
                    // Object 1 is the display on each connection, and its request 1 is
                    // get_registry, with the new id after the header.
                    if (object == 1 && opcode == 1 && size >= 12) {
                        registries.insert(wireWord(message, 8));
                    } else if (registries.count(object) && opcode == 0) {
                        // The bind's global number is at 8, so the interface name starts at 12;
                        // the version and the new id follow it.
                        const auto [name, after] = wireStringAt(message, 12);
                        if (name == "zwlr_screencopy_manager_v1" && after + 8 <= message.size() &&
                            wireWord(message, after) >= 3) {
                            managers.insert(wireWord(message, after + 4));
                        }
                    } else if (managers.count(object) && (opcode == 0 || opcode == 1) && size >= 12) {
                        // Opcodes 0 and 1 capture a whole output or a region of it; both carry the
                        // new frame's id first.
                        frames.insert(wireWord(message, 8));
                    }
                }
                // The bytes go on as they came, partial messages included. Sending after the
                // reading above means a frame's id is known before the compositor can answer for
                // it.
                if (!send(server, data, clientFds)) {
                    break;
                }
            }
            if (waiting[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!receive(server, fromServer, serverFds)) {
                    break;
                }
                std::string out;
                while (fromServer.size() >= 8) {
                    const uint32_t object = wireWord(fromServer, 0);
                    const uint32_t size = wireWord(fromServer, 4) >> 16;
                    const uint32_t opcode = wireWord(fromServer, 4) & 0xffff;
                    if (size < 8 || fromServer.size() < size) {
                        break;
                    }
                    // Whole messages are passed on and a partial one stays behind, so an added
                    // event falls between two messages and not inside one.
                    out.append(fromServer, 0, size);
                    if (frames.count(object) && opcode == 0 && size >= 24) {
                        // buffer(format, width, height, stride) → linux_dmabuf(fourcc, width, height).
                        const uint32_t format = wireWord(fromServer, 8);
                        // wl_shm numbers two formats 0 and 1 and uses the DRM code itself for the
                        // others, so just these two are translated.
                        const uint32_t fourcc = format == 0 ? 0x34325241u : format == 1 ? 0x34325258u : format;
                        putWireWord(out, object);
                        // The event is 20 bytes, 8 of header and three words, and linux_dmabuf is
                        // event 5 of a frame. The stride has no place in it.
                        putWireWord(out, (20u << 16) | 5u);
                        putWireWord(out, fourcc);
                        putWireWord(out, wireWord(fromServer, 12));
                        putWireWord(out, wireWord(fromServer, 16));
                    }
                    fromServer.erase(0, size);
                }
                if (!out.empty() && !send(client, out, serverFds)) {
                    break;
                }
            }
        }
        // Descriptors that were received but not passed on still belong to this thread.
        for (int fd : clientFds) {
            ::close(fd);
        }
        for (int fd : serverFds) {
            ::close(fd);
        }
        ::close(client);
        ::close(server);
    }

    std::string upstream_;
    std::string path_;
    int listen_ = -1;
    bool ok_ = false;
    // Written by the destructor while the accept and pump threads read it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

std::string WaylandSession::unavailableReason()
{
    for (const char* tool : {"sway", "foot", "swaymsg", "pipewire", "wireplumber", "dbus-daemon", "dbus-send", "unshare"}) {
        if (desktopTool(tool).empty()) {
            return std::string("needs ") + tool;
        }
    }
    for (const char* program : {kPortal, kPortalBackend, kPermissionStore}) {
        if (::access(program, X_OK) != 0) {
            return std::string("needs ") + program;
        }
    }
    // sway runs as an ordinary user of a user namespace.
    if (runChild({desktopTool("unshare"), "--user", "--map-user=1000", "--map-group=1000", "/bin/true"}).status != 0) {
        return "needs user namespaces (sway refuses to run as root)";
    }
    return {};
}

WaylandSession::WaylandSession(uint32_t width, uint32_t height)
{
    // Socket paths below this folder have to fit into sockaddr_un's 108 bytes, for which the short
    // name leaves room.
    char folder[] = "/tmp/tavwayland.XXXXXX";
    if (!::mkdtemp(folder)) {
        error_ = "no temporary folder";
        return;
    }
    // Set after mkdtemp has succeeded: an empty dir_ tells the destructor that there is nothing to
    // remove.
    dir_ = folder;
    runtimeDir_ = dir_ + "/run";
    ::mkdir(runtimeDir_.c_str(), 0700);
    for (const char* sub : {"/config", "/config/xdg-desktop-portal-wlr", "/data", "/home"}) {
        ::mkdir((dir_ + sub).c_str(), 0700);
    }

    // A session bus of the desktop's own, on which nothing is started on demand: every
    // service is started here, and the desktop's other services (the document portal) stay away.
    writeFile(dir_ + "/bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" + runtimeDir_ + "/bus</listen>\n"
              "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    busAddress_ = "unix:path=" + runtimeDir_ + "/bus";
    writeFile(dir_ + "/sway.conf", "output " + std::string(kHeadlessOutput) + " resolution " + std::to_string(width) + "x" +
                                       std::to_string(height) + "\noutput * bg #000000 solid_color\n"
                                       "default_border none\nfocus_follows_mouse no\n");
    // Each run adds one line to chooser.calls, which chooserCalls() counts, and prints
    // chooser.answer as the choice. The file is read anew each time, so a test can change the
    // answer while the desktop runs.
    writeFile(dir_ + "/chooser.sh", "#!/bin/sh\necho shown >> '" + dir_ + "/chooser.calls'\ncat '" + dir_ +
                                        "/chooser.answer' 2>/dev/null\n");
    ::chmod((dir_ + "/chooser.sh").c_str(), 0700);
    writeFile(dir_ + "/config/xdg-desktop-portal-wlr/config",
              "[screencast]\nchooser_type=simple\nchooser_cmd=" + dir_ + "/chooser.sh\nmax_fps=30\n");
    setChooserAnswer(true);

    const std::vector<std::pair<std::string, std::string>> common = {
        {"XDG_RUNTIME_DIR", runtimeDir_}, {"XDG_CONFIG_HOME", dir_ + "/config"}, {"XDG_DATA_HOME", dir_ + "/data"},
        {"HOME", dir_ + "/home"},         {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
        {"XDG_CURRENT_DESKTOP", "sway"},  {"XDG_SESSION_TYPE", "wayland"}};

    // A positive pid says that the program was started, not that it is ready; the socket file
    // shows that.
    if (startService("bus", {desktopTool("dbus-daemon"), "--nofork", "--config-file=" + dir_ + "/bus.conf"}, common) <= 0 ||
        !waitForCondition([&] { return ::access((runtimeDir_ + "/bus").c_str(), F_OK) == 0; }, 5s)) {
        error_ = "the session bus did not start";
        return;
    }
    auto swayEnvironment = common;
    // A headless backend and software rendering need neither screen nor GPU, and the empty display
    // variables keep sway from opening as a window on a desktop around the test.
    swayEnvironment.insert(swayEnvironment.end(), {{"WLR_BACKENDS", "headless"},
                                                   {"WLR_RENDERER", "pixman"},
                                                   {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                                   {"WAYLAND_DISPLAY", ""},
                                                   {"DISPLAY", ""}});
    // unshare replaces itself with sway, so the recorded pid becomes sway's.
    if (startService("sway", {desktopTool("unshare"), "--user", "--map-user=1000", "--map-group=1000", desktopTool("sway"),
                              "-c", dir_ + "/sway.conf"},
                     swayEnvironment) <= 0) {
        error_ = "sway did not start";
        return;
    }
    std::string socket;
    waitForCondition(
        [&] {
            for (const auto& entry : std::filesystem::directory_iterator(runtimeDir_)) {
                const std::string name = entry.path().filename().string();
                // sway picks the number, as in wayland-1, and puts wayland-1.lock beside it. The
                // search has to end before Relay makes wayland-relay, which starts with the same
                // letters.
                if (name.starts_with("wayland-") && !name.ends_with(".lock")) {
                    socket = name;
                }
            }
            return !socket.empty();
        },
        10s);
    if (socket.empty()) {
        error_ = "sway made no Wayland socket:\n" + logOf("sway");
        return;
    }
    waylandDisplay_ = socket;
    relay_ = std::make_unique<Relay>(runtimeDir_ + "/" + socket, runtimeDir_ + "/wayland-relay");
    if (!relay_->ok()) {
        error_ = "the relay to the compositor did not start";
        return;
    }

    if (startService("pipewire", {desktopTool("pipewire")}, common) <= 0 ||
        !waitForCondition([&] { return ::access((runtimeDir_ + "/pipewire-0").c_str(), F_OK) == 0; }, 10s)) {
        error_ = "PipeWire did not start:\n" + logOf("pipewire");
        return;
    }
    startService("wireplumber", {desktopTool("wireplumber")}, common);
    startService("permissions", {kPermissionStore, "--replace"}, common);
    auto backendEnvironment = common;
    // Just the backend gets the relay's name; the portal and the terminal use sway's own socket.
    backendEnvironment.emplace_back("WAYLAND_DISPLAY", "wayland-relay");
    portalBackend_ = startService("xdpw", {kPortalBackend, "--loglevel=DEBUG"}, backendEnvironment);
    // The portal reads what its backend offers (the cursor modes among it) when it starts:
    // the backend is on the bus first.
    const bool backendUp = waitForCondition(
        [&] {
            // NameHasOwner also answers, with false, when nobody has the name, so the text counts
            // and not the status.
            return runChild({desktopTool("dbus-send"), "--bus=" + busAddress_, "--print-reply",
                             "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                             "string:org.freedesktop.impl.portal.desktop.wlr"})
                       .output.find("boolean true") != std::string::npos;
        },
        10s);
    if (!backendUp) {
        error_ = "the portal's wlroots backend did not come up:\n" + logOf("xdpw");
        return;
    }
    auto portalEnvironment = common;
    portalEnvironment.emplace_back("WAYLAND_DISPLAY", socket);
    startService("portal", {kPortal, "--verbose"}, portalEnvironment);
    if (!waitForPortal()) {
        error_ = "the screen-cast portal did not come up:\n" + logOf("portal") + logOf("xdpw");
    }
}

WaylandSession::~WaylandSession()
{
    // Backwards, so that clients end before the services they use. Entries of services that did
    // not start or were ended by stopSharing() hold no positive pid and are skipped.
    for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
        if (it->second > 0) {
            endService(it->second);
        }
        if (it->first == "pipewire") {
            relay_.reset(); // the compositor's clients are gone by now
        }
    }
    relay_.reset();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

pid_t WaylandSession::startService(const std::string& name, const std::vector<std::string>& command,
                                   const std::vector<std::pair<std::string, std::string>>& environment)
{
    ChildOptions options;
    options.environment = environment;
    options.output = ChildStream::file(dir_ + "/" + name + ".log");
    options.errors = ChildStream::file(dir_ + "/" + name + ".log");
    options.input = ChildStream::null();
    // endService() signals the group of this pid, so each service has to lead one.
    options.newProcessGroup = true;
    const pid_t pid = spawnChild(command, options);
    services_.emplace_back(name, pid);
    return pid;
}

bool WaylandSession::waitForPortal()
{
    return waitForCondition(
        [&] {
            // Reading a property of the ScreenCast interface fails until the portal offers it,
            // which shows more than the portal's name on the bus.
            return runChild({desktopTool("dbus-send"), "--bus=" + busAddress_, "--print-reply",
                             "--dest=org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.portal.ScreenCast",
                             "string:version"})
                       .status == 0;
        },
        15s);
}

std::vector<std::pair<std::string, std::string>> WaylandSession::environment() const
{
    // The absolute path lets a client find sway without sharing the session's XDG_RUNTIME_DIR.
    return {{"WAYLAND_DISPLAY", runtimeDir_ + "/" + waylandDisplay_}, {"DBUS_SESSION_BUS_ADDRESS", busAddress_}};
}

void WaylandSession::setChooserAnswer(bool chooseScreen)
{
    // The empty file makes the script print nothing, so no output is chosen.
    writeFile(dir_ + "/chooser.answer", chooseScreen ? std::string(kHeadlessOutput) + "\n" : std::string());
}

int WaylandSession::chooserCalls() const
{
    const std::string calls = readFile(dir_ + "/chooser.calls");
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
}

bool WaylandSession::startPattern()
{
    // Truecolour bars over the whole terminal; the counter in the red bar's last row changes
    // the screen ten times a second (the portal sends pictures when the screen changes).
    writeFile(dir_ + "/pattern.sh",
              "#!/bin/bash\nprintf '\\e[?25l'\nn=0\nwhile true; do\n"
              "  read -r rows cols < <(stty size)\n  w=$((cols / 4))\n  out='\\e[H'\n"
              "  for ((r = 0; r < rows; r++)); do\n"
              "    if ((r == rows - 1)); then label=$n; else label=''; fi\n"
              "    out+=$(printf '\\e[38;2;0;0;0m\\e[48;2;255;0;0m%-*s\\e[48;2;0;255;0m%*s\\e[48;2;0;0;255m%*s"
              "\\e[48;2;255;255;255m%*s' $w \"$label\" $w '' $w '' $((cols - 3 * w)) '')\n"
              "    ((r < rows - 1)) && out+='\\n'\n  done\n  printf \"$out\"\n  n=$((n + 1))\n"
              "  echo $n > " + dir_ + "/pattern.count\n  sleep 0.1\ndone\n");
    ::chmod((dir_ + "/pattern.sh").c_str(), 0700);
    auto environment = std::vector<std::pair<std::string, std::string>>{
        {"XDG_RUNTIME_DIR", runtimeDir_}, {"WAYLAND_DISPLAY", waylandDisplay_}, {"HOME", dir_ + "/home"},
        {"XDG_CONFIG_HOME", dir_ + "/config"}};
    if (startService("foot", {desktopTool("foot"), "--fullscreen", "--override=pad=0x0", "--override=font=monospace:size=8",
                              dir_ + "/pattern.sh"},
                     environment) <= 0) {
        return false;
    }
    // On screen once sway lists it full-screen.
    std::string swaySocket;
    for (const auto& entry : std::filesystem::directory_iterator(runtimeDir_)) {
        if (entry.path().filename().string().starts_with("sway-ipc.")) {
            swaySocket = entry.path().string();
        }
    }
    const bool shown = waitForCondition(
        [&] {
            ChildResult tree = runChild({desktopTool("swaymsg"), "-s", swaySocket, "-t", "get_tree"});
            return tree.status == 0 && tree.output.find("\"app_id\": \"foot\"") != std::string::npos &&
                   tree.output.find("\"fullscreen_mode\": 1") != std::string::npos;
        },
        10s);
    // The script reads the terminal's size before each picture: the ones it drew before the
    // window filled the screen are gone after a few more. On a busy machine the script can be
    // slow to draw at all: wait for two pictures drawn once the window was full-screen.
    const auto drawn = [&] { return std::atoi(readFile(dir_ + "/pattern.count").c_str()); };
    const int before = drawn();
    // If the counter stood at 7, this waits for 9: picture 8 may have been begun before the window
    // was full-screen, picture 9 was not. `shown` comes first, so a window that did not appear
    // costs no second wait.
    const bool drawnFullScreen = shown && waitForCondition([&] { return drawn() >= before + 2; }, 10s);
    // The counter rises when the script has written a picture; the terminal and sway still have to
    // show it.
    std::this_thread::sleep_for(500ms);
    return drawnFullScreen;
}

// Ends the portal's backend alone and leaves the desktop running. The entry's pid becomes -1 so
// that the destructor does not signal a number the system may have given away, and a second call
// finds nothing to end.
void WaylandSession::stopSharing()
{
    for (auto& [name, pid] : services_) {
        if (pid == portalBackend_ && pid > 0) {
            endService(pid);
            pid = -1;
        }
    }
    portalBackend_ = -1;
}

std::string WaylandSession::logOf(const std::string& name) const
{
    return readFile(dir_ + "/" + name + ".log");
}

} // namespace tavtest
