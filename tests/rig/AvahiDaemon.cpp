/*
 * Runs a private dbus-daemon and, on top of it, an avahi-daemon as child processes for one side of
 * the rig. The constructor writes both configurations into a folder of its own, starts the bus and
 * waits for its socket; startDaemon() then launches avahi-daemon in the right namespaces and
 * watches its log for the start-up line. A child that does not come up is reported through error_.
 * The two pids carry the state: a positive one is a child still to be ended, and end() puts it
 * back to -1.
 */
#include "tests/rig/AvahiDaemon.h"

#include "tests/rig/NetnsRig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace tavtest {

namespace {

std::string tool(const std::string& name) { return NetnsRig::toolPath(name); }

// Polls every 20 ms. The condition is tried once more after the deadline, so one that came true
// during the last sleep still counts, and a zero limit still gets one try.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

void end(pid_t& pid)
{
    // Must come first: kill() with -1 signals every process it may, and with 0 the caller's whole
    // process group. It also makes a second call do nothing.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Polling waitpid() both notices the exit and reaps the child; after SIGKILL the blocking call
    // does the reaping, so no zombie stays behind.
    bool gone = waitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(5));
    if (!gone) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

} // namespace

AvahiDaemon::AvahiDaemon(NetnsRig& rig, Side side, bool startNow) : rig_(rig), side_(side)
{
    const std::string name = side == Side::App ? "app" : "tv";
    // libdbus reads the system bus address once per process: every daemon of this process
    // on one side keeps the same bus socket path.
    folder_ = "/tmp/tavavahi." + std::to_string(::getpid()) + "/" + name;
    // A bus.sock left by an earlier instance would satisfy the wait for the new bus before that
    // one listens.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    std::filesystem::create_directories(folder_);
    busAddress_ = "unix:path=" + folder_ + "/bus.sock";
    writeFile(folder_ + "/bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>" + busAddress_ + "</listen><auth>EXTERNAL</auth>\n"
              "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
              "<allow send_type=\"*\"/><allow receive_sender=\"*\"/><allow receive_type=\"*\"/></policy></busconfig>\n");
    writeFile(folder_ + "/avahi.conf",
              "[server]\nhost-name=tav" + name + "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" +
                  (side == Side::App ? NetnsRig::kAppInterface : NetnsRig::kTvInterface) +
                  "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                  "[publish]\npublish-hinfo=no\npublish-workstation=no\n");

    ChildOptions options;
    options.output = ChildStream::file(folder_ + "/bus.log");
    options.errors = options.output;
    bus_ = spawnChild({tool("dbus-daemon"), "--nofork", "--nopidfile", "--config-file=" + folder_ + "/bus.conf"}, options);
    if (bus_ <= 0 || !waitFor([&] { return std::filesystem::exists(folder_ + "/bus.sock"); }, std::chrono::seconds(5))) {
        error_ = "dbus-daemon did not start: " + readFile(folder_ + "/bus.log");
        return;
    }
    if (startNow) startDaemon();
}

AvahiDaemon::~AvahiDaemon()
{
    // The daemon is a client of the bus, so it ends first; the folder goes once neither process
    // uses it.
    stopDaemon();
    end(bus_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    std::filesystem::remove(std::filesystem::path(folder_).parent_path(), ignored); // once empty
}

bool AvahiDaemon::startDaemon()
{
    if (bus_ <= 0) return false;
    if (daemon_ > 0) return true;
    const std::string log = folder_ + "/avahi.log";
    // The daemon's pid file and socket go to a tmpfs only it sees.
    const std::string script = "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && exec " +
                               tool("avahi-daemon") + " -f " + folder_ +
                               "/avahi.conf --no-drop-root --no-chroot --no-rlimits";
    std::vector<std::string> command;
    // The application's side is this thread's own namespace, which children inherit.
    if (side_ == Side::Tv) command = {tool("ip"), "netns", "exec", rig_.tvNamespace()};
    // Each program in this chain execs the next, down to the script's own exec, so the child's pid
    // ends up being avahi-daemon's and SIGTERM reaches it directly.
    command.insert(command.end(), {tool("unshare"), "-m", "sh", "-c", script});
    ChildOptions options;
    options.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress_}};
    options.output = ChildStream::file(log, true);
    options.errors = options.output;
    daemon_ = spawnChild(command, options);
    const bool started = daemon_ > 0 && waitFor([&] {
        return readFile(log).find("Server startup complete") != std::string::npos;
    }, std::chrono::seconds(10));
    if (!started) {
        // The log has to be read before stopDaemon() renames it.
        error_ = "avahi-daemon did not start: " + readFile(log);
        stopDaemon();
    }
    return started;
}

void AvahiDaemon::stopDaemon()
{
    end(daemon_);
    // The next start waits for its own start-up line.
    std::error_code ignored;
    // Without the rename, startDaemon() would find the old start-up line and report success at
    // once. Having no log to move is no error here, as when the daemon was never started.
    std::filesystem::rename(folder_ + "/avahi.log", folder_ + "/avahi.old.log", ignored);
}

} // namespace tavtest
