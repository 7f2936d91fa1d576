/*
 * Builds a private network out of Linux namespaces by running iproute2 commands, and starts,
 * awaits and stops media renderers inside it. The constructor moves the calling thread into its
 * own namespace, so it has to run before the threads that are to share that network are made.
 * Setup steps go through run(), which keeps the first failure in error_, and are chained so that a
 * failed step ends its sequence. Programs start through startIn(), which records their pids for
 * stop() and the destructor. The watcher thread shares outsideTraffic_ with the callers under
 * trafficMutex_.
 */
#include "tests/rig/NetnsRig.h"

#include "tests/support/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace tavtest {

namespace {

// Whether a TCP connection to the address and port is accepted (within a second).
bool acceptsConnections(const char* address, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &target.sin_addr);
    bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
    // attempt ends either way, so SO_ERROR has to tell success (0) from, say, a refusal.
    if (!accepted && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        accepted = ::poll(&waiting, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                   error == 0;
    }
    ::close(fd);
    return accepted;
}

// A file that does not exist yet reads as empty and gives false, so callers can poll a log before
// its program has created it.
bool fileContains(const std::string& path, const std::string& text)
{
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str().find(text) != std::string::npos;
}

std::string tool(const std::string& name) { return NetnsRig::toolPath(name); }

// A packet bound for outside the rig's network, described ("udp 10.255.255.53:53"); empty for
// the rig's own traffic (its /24, multicast, broadcast, link-local) and for what is no IP.
std::string describeOutsidePacket(uint16_t protocol, const uint8_t* packet, size_t size)
{
    const auto transport = [](uint8_t number) -> std::string {
        return number == IPPROTO_TCP ? "tcp" : number == IPPROTO_UDP ? "udp" : "ip" + std::to_string(number);
    };
    // TCP and UDP both keep the destination port in header bytes 2 and 3, high byte first: 0x01
    // 0xBB gives 1 * 256 + 187 = 443. A packet cut off before those bytes is described without a
    // port.
    const auto port = [](const uint8_t* header, uint8_t number, size_t available) -> std::string {
        if ((number != IPPROTO_TCP && number != IPPROTO_UDP) || available < 4) return "";
        return ":" + std::to_string(header[2] << 8 | header[3]);
    };
    if (protocol == ETH_P_IP && size >= 20) {
        const uint32_t destination = uint32_t(packet[16]) << 24 | uint32_t(packet[17]) << 16 |
                                     uint32_t(packet[18]) << 8 | packet[19];
        in_addr rig{};
        ::inet_pton(AF_INET, NetnsRig::kAppAddress, &rig);
        const uint32_t rigNetwork = ntohl(rig.s_addr) & 0xFFFFFF00;
        if ((destination & 0xFFFFFF00) == rigNetwork || (destination >> 28) == 0xE || destination == 0xFFFFFFFF ||
            (destination >> 16) == 0xA9FE || destination == 0) {
            return "";
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, packet + 16, text, sizeof text);
        // The low four bits of the first byte count 32-bit words: 5 means 20 bytes, and IP options
        // make it more. The size comparison below keeps the unsigned subtraction from wrapping
        // when the packet is shorter than its header claims.
        const size_t headerLength = size_t(packet[0] & 0x0F) * 4;
        return transport(packet[9]) + " " + text +
               port(packet + headerLength, packet[9], size > headerLength ? size - headerLength : 0);
    }
    if (protocol == ETH_P_IPV6 && size >= 40) {
        const uint8_t* destination = packet + 24;
        // FF starts a multicast address. Link-local is fe80::/10, so the second byte is compared
        // by its top two bits only, which covers fe80 to febf.
        if (destination[0] == 0xFF || (destination[0] == 0xFE && (destination[1] & 0xC0) == 0x80)) return "";
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, destination, text, sizeof text);
        // The fixed IPv6 header is 40 bytes long and byte 6 names what follows it. Extension
        // headers are not followed: a packet that has one is described by that header's number,
        // without a port.
        return transport(packet[6]) + " [" + text + "]" + port(packet + 40, packet[6], size - 40);
    }
    return "";
}

ChildResult runTool(std::vector<std::string> command)
{
    // The name becomes a full path first, so that tools in the system folders are found even when
    // PATH lacks them.
    command[0] = tool(command[0]);
    return runChild(command);
}

// Named namespaces left behind by test processes that no longer run.
void removeStaleNamespaces()
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        const std::string name = entry.path().filename();
        if (!name.starts_with("tavtv")) continue;
        // atoi stops at the first character that is no digit, so "tavtv1234" and the second
        // television's "tavtv1234b" both give owner 1234.
        const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + 5));
        // Signal 0 only asks whether the process exists. A namespace goes only on ESRCH, since
        // another error such as EPERM means that its owner is still alive. The test for a positive
        // number matters because kill() takes 0 as the caller's own process group.
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) runTool({"ip", "netns", "del", name});
    }
}

} // namespace

std::string NetnsRig::toolPath(const std::string& name)
{
    std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
    folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        // The last folder has no colon after it, so the end is clamped to the string's length.
        // Empty entries, such as the one that an unset PATH leaves at the front, are skipped by
        // the test on end below.
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

std::string NetnsRig::unavailableReason()
{
    if (::geteuid() != 0) return "needs root (network namespaces)";
    if (runTool({"ip", "-V"}).status != 0) return "needs iproute2";
    return {};
}

bool NetnsRig::run(const std::vector<std::string>& command)
{
    const ChildResult result = runTool(command);
    // Later failures mostly follow from the first, so the first message is kept. Nothing clears
    // it: after one failed command ok() stays false for the rest of the rig's life.
    if (result.status != 0 && error_.empty()) {
        error_ = "command failed:";
        for (const auto& part : command) error_ += " " + part;
        error_ += ": " + result.output;
    }
    return result.status == 0;
}

NetnsRig::NetnsRig()
{
    error_ = unavailableReason();
    if (!error_.empty()) return;
    removeStaleNamespaces();
    // The process id keeps test processes that run at the same time apart, and lets
    // removeStaleNamespaces() find the owner later. A second rig alive in the same process would
    // ask for the same name, and its "netns add" would fail.
    tvNamespace_ = "tavtv" + std::to_string(::getpid());
    char pattern[] = "/tmp/tavrig.XXXXXX";
    // mkdtemp writes the final name into the pattern itself. The fallback "/tmp" does not match
    // the prefix that the destructor checks, so the shared folder is not deleted.
    workDir_ = ::mkdtemp(pattern) ? pattern : "/tmp";
    // This thread (and every thread and child it makes from now on) gets a network of its own.
    if (::unshare(CLONE_NEWNET) != 0) {
        error_ = std::string("unshare: ") + std::strerror(errno);
        return;
    }
    const std::string tv = tvNamespace_;
    // The order matters: the IPv6 defaults are set before the veth exists because a new interface
    // takes them over when it is made, and a link has to be up before a route can go through it.
    // The chain's result is not needed, as run() leaves a failure in error_.
    run({"ip", "netns", "add", tv}) &&
        // No duplicate-address wait on the television's side: its stack binds at once.
        run({"ip", "netns", "exec", tv, "sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0",
             "net.ipv6.conf.all.accept_dad=0"}) &&
        run({"ip", "link", "add", kAppInterface, "type", "veth", "peer", "name", kTvInterface, "netns", tv}) &&
        run({"ip", "addr", "add", std::string(kAppAddress) + "/24", "dev", kAppInterface}) &&
        run({"ip", "link", "set", "lo", "up"}) && run({"ip", "link", "set", kAppInterface, "up"}) &&
        run({"ip", "route", "add", "224.0.0.0/4", "dev", kAppInterface}) &&
        run({"ip", "-n", tv, "addr", "add", std::string(kTvAddress) + "/24", "dev", kTvInterface}) &&
        run({"ip", "-n", tv, "link", "set", "lo", "up"}) && run({"ip", "-n", tv, "link", "set", kTvInterface, "up"}) &&
        run({"ip", "-n", tv, "route", "add", "224.0.0.0/4", "dev", kTvInterface});
}

// The address and the multicast route leave the veth before the bridge takes them, so that two
// interfaces do not hold the same address. The default route comes last because its gateway is
// reachable only through the bridge's address. The steps work once per rig: a second call fails at
// the first command, as the bridge exists by then.
bool NetnsRig::putAppAddressOnBridge()
{
    const std::string address = std::string(kAppAddress) + "/24";
    // The virtual machines' bridge first, so that it comes before ours in the system's order.
    return run({"ip", "link", "add", kVMBridge, "type", "bridge"}) &&
           run({"ip", "addr", "add", std::string(kVMBridgeAddress) + "/24", "dev", kVMBridge}) &&
           // A virtual machine's link as its running port.
           run({"ip", "link", "add", "tavvnet0", "type", "veth", "peer", "name", "tavvnet0p"}) &&
           run({"ip", "link", "set", "tavvnet0", "master", kVMBridge}) &&
           run({"ip", "link", "set", "tavvnet0", "up"}) && run({"ip", "link", "set", "tavvnet0p", "up"}) &&
           run({"ip", "link", "set", kVMBridge, "up"}) &&
           run({"ip", "route", "del", "224.0.0.0/4", "dev", kAppInterface}) &&
           run({"ip", "addr", "del", address, "dev", kAppInterface}) &&
           // Multicast (SSDP) crosses the bridge whoever has joined which group.
           run({"ip", "link", "add", kAppBridge, "type", "bridge", "mcast_snooping", "0"}) &&
           run({"ip", "link", "set", kAppInterface, "master", kAppBridge}) &&
           run({"ip", "link", "set", kAppBridge, "up"}) && run({"ip", "addr", "add", address, "dev", kAppBridge}) &&
           run({"ip", "route", "add", "224.0.0.0/4", "dev", kAppBridge}) &&
           run({"ip", "route", "add", "default", "via", kTvAddress, "dev", kAppBridge});
}

bool NetnsRig::startWatchingOutsideTraffic()
{
    if (watcher_.joinable()) return true;
    // "replace" adds the default route or overwrites the present one, and no device is named: the
    // kernel picks the interface whose network holds the gateway, which is the veth or, after
    // putAppAddressOnBridge(), the bridge.
    if (!run({"ip", "route", "replace", "default", "via", kTvAddress})) return false;
    // The socket is made on the thread, inside the television's namespace; it reports once
    // it listens.
    std::promise<std::string> ready;
    auto listening = ready.get_future();
    // A network namespace belongs to a thread, so entering the television's side here leaves the
    // caller on the application side. The promise is captured by reference, which relies on the
    // caller waiting in get() below until a value is set.
    watcher_ = std::thread([this, &ready] {
        if (!enterTv()) {
            ready.set_value("cannot enter the television's namespace");
            return;
        }
        // With SOCK_DGRAM the kernel strips the link-layer header, so a packet starts at its IP
        // header, as describeOutsidePacket() expects.
        const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_ALL);
        // Interface names are looked up in the thread's current namespace, so this finds the
        // television's interface only after enterTv().
        link.sll_ifindex = static_cast<int>(::if_nametoindex(kTvInterface));
        if (fd < 0 || link.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
            ready.set_value(std::string("packet socket: ") + std::strerror(errno));
            if (fd >= 0) ::close(fd);
            return;
        }
        ready.set_value("");
        uint8_t packet[2048];
        while (!stopWatching_.load()) {
            pollfd watched{fd, POLLIN, 0};
            // The time-out bounds how long the destructor waits for this thread: it looks at the
            // stop flag again at least every 100 ms while the link is quiet.
            if (::poll(&watched, 1, 100) <= 0) continue;
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got =
                ::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            // A packet socket also sees what its own side sends. Those packets are skipped, so
            // that the television's traffic is not taken for the application's.
            if (got <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
            std::string seen = describeOutsidePacket(ntohs(from.sll_protocol), packet, static_cast<size_t>(got));
            if (seen.empty()) continue;
            std::lock_guard lock(trafficMutex_);
            outsideTraffic_.push_back(std::move(seen));
        }
        ::close(fd);
    });
    const std::string failure = listening.get();
    if (!failure.empty() && error_.empty()) error_ = failure;
    return failure.empty();
}

std::vector<std::string> NetnsRig::outsideTraffic() const
{
    std::lock_guard lock(trafficMutex_);
    return outsideTraffic_;
}

void NetnsRig::clearOutsideTraffic()
{
    std::lock_guard lock(trafficMutex_);
    outsideTraffic_.clear();
}

NetnsRig::~NetnsRig()
{
    // The watcher is joined first, because it uses the mutex and the list, and destroying a thread
    // object that is still joinable would end the process.
    stopWatching_ = true;
    if (watcher_.joinable()) watcher_.join();
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) stop(*it, SIGTERM);
    if (!secondTvNamespace_.empty()) runTool({"ip", "netns", "del", secondTvNamespace_});
    if (!tvNamespace_.empty()) runTool({"ip", "netns", "del", tvNamespace_});
    std::error_code ec;
    // Programs write their logs here, so the folder goes after they have been stopped.
    if (workDir_.starts_with("/tmp/tavrig.")) std::filesystem::remove_all(workDir_, ec);
}

pid_t NetnsRig::startInTv(const std::vector<std::string>& command, const std::string& log,
                          const std::vector<std::string>& environment, bool ownGroup)
{
    return startIn(tvNamespace_, command, log, environment, ownGroup);
}

pid_t NetnsRig::startIn(const std::string& space, const std::vector<std::string>& command, const std::string& log,
                        const std::vector<std::string>& environment, bool ownGroup)
{
    // The result reads "ip netns exec <space> env NAME=value program ...". Both ip and env replace
    // themselves with what they run, so the pid from spawnChild() becomes the program's own and
    // signals reach it directly.
    std::vector<std::string> full = {tool("ip"), "netns", "exec", space};
    if (!environment.empty()) {
        full.push_back("env");
        full.insert(full.end(), environment.begin(), environment.end());
    }
    full.insert(full.end(), command.begin(), command.end());
    ChildOptions options;
    options.searchPath = true;
    options.output = ChildStream::file(workDir_ + "/" + log);
    options.errors = options.output;
    options.newProcessGroup = ownGroup;
    const pid_t pid = spawnChild(full, options);
    if (pid > 0) children_.push_back(pid);
    if (pid > 0 && ownGroup) groups_.push_back(pid);
    return pid;
}

pid_t NetnsRig::startRygel(const std::string& friendlyName, const std::string& manufacturer,
                           const std::string& modelName)
{
    namespace fs = std::filesystem;
    const std::string home = workDir_ + "/rygel";
    const std::string config = home + "/config";
    std::error_code ec;
    fs::create_directories(config, ec);
    fs::create_directories(home + "/run", ec);
    // The session's runtime folder has to be accessible to its owner alone.
    fs::permissions(home + "/run", fs::perms::owner_all, ec);
    // Every plugin but the renderer off, here (the system-wide file fills in what is missing).
    {
        // The block closes the stream, which puts the settings on disk before rygel starts.
        std::ofstream out(config + "/rygel.conf");
        out << "[general]\nipv6=false\nenable-transcoding=false\ninterface=" << kTvInterface
            << "\nport=49152\nlog-level=*:4\n"
               "[Tracker3]\nenabled=false\n[Tracker]\nenabled=false\n[LMS]\nenabled=false\n"
               "[MediaExport]\nenabled=false\n[External]\nenabled=false\n[MPRIS]\nenabled=false\n"
               "[GstLaunch]\nenabled=false\n"
               "[Playbin]\nenabled=true\ntitle="
            << friendlyName << "\naudio-sink=fakesink sync=true\nvideo-sink=fakesink sync=true\n";
    }
    // Its maker and model come from the description template, not from the settings.
    const std::string system = "/usr/share/rygel/xml/MediaRenderer2.xml";
    std::ifstream in(system);
    std::stringstream text;
    text << in.rdbuf();
    std::string description = text.str();
    // Swaps the text of the first such element: with "TV" as the value, <modelName>Old</modelName>
    // becomes <modelName>TV</modelName>. A description without the element stays as it is. The
    // value goes in unescaped, so it must be valid XML text.
    const auto replace = [&description](const std::string& element, const std::string& value) {
        const std::string open = "<" + element + ">";
        const std::string close = "</" + element + ">";
        const size_t start = description.find(open);
        const size_t end = description.find(close, start);
        if (start != std::string::npos && end != std::string::npos)
            description.replace(start + open.size(), end - start - open.size(), value);
    };
    replace("manufacturer", manufacturer);
    replace("modelName", modelName);
    const std::string edited = home + "/MediaRenderer2.xml";
    std::ofstream(edited) << description;

    const std::string log = workDir_ + "/rygel.log";
    // The bind mount lays the edited template over the installed one inside a private mount
    // namespace, so the system's file is untouched for everyone else. The process group is needed
    // because dbus-run-session keeps a bus and rygel as children, which stop() has to end along
    // with it.
    const pid_t pid = startInTv(
        {tool("unshare"), "-m", "/bin/sh", "-c",
         "mount --bind " + edited + " " + system + " && exec dbus-run-session -- rygel"},
        "rygel.log",
        {"HOME=" + home, "XDG_CONFIG_HOME=" + config, "XDG_RUNTIME_DIR=" + home + "/run",
         "XDG_CACHE_HOME=" + home + "/cache", "XDG_DATA_HOME=" + home + "/data"},
        true);
    for (int i = 0; i < 600 && !fileContains(log, "New plugin"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above lasts about 30 s at most (600 times 50 ms). On a time-out the program stays
    // in children_, so the destructor still ends it.
    if (!fileContains(log, "New plugin")) return -1;
    // The plugin is loaded before the network context that publishes the renderer (and
    // answers searches) is up, which on a busy machine can take a while longer; its HTTP
    // server comes with that context.
    for (int i = 0; i < 300; ++i) {
        // The check comes from the calling thread's namespace, so it also proves that the renderer
        // can be reached across the link.
        if (acceptsConnections(kTvAddress, 49152)) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

bool NetnsRig::addSecondTv()
{
    if (!secondTvNamespace_.empty()) return true;
    const std::string tv = tvNamespace_;
    const std::string second = tvNamespace_ + "b";
    if (!run({"ip", "netns", "add", second})) return false;
    // Noted as soon as the namespace exists, so that the destructor removes it even when a later
    // step fails.
    secondTvNamespace_ = second;
    // The macvlan has to be made where its parent interface is and moved afterwards. Its address
    // and routes are set after the move, because an interface loses them when it changes
    // namespace.
    return run({"ip", "-n", tv, "link", "add", kSecondTvInterface, "link", kTvInterface, "type", "macvlan", "mode",
                "bridge"}) &&
           run({"ip", "-n", tv, "link", "set", kSecondTvInterface, "netns", second}) &&
           run({"ip", "-n", second, "addr", "add", std::string(kSecondTvAddress) + "/24", "dev", kSecondTvInterface}) &&
           run({"ip", "-n", second, "link", "set", "lo", "up"}) &&
           run({"ip", "-n", second, "link", "set", kSecondTvInterface, "up"}) &&
           run({"ip", "-n", second, "route", "add", "224.0.0.0/4", "dev", kSecondTvInterface});
}

bool NetnsRig::removeTvAddress()
{
    return run({"ip", "-n", tvNamespace_, "addr", "del", std::string(kTvAddress) + "/24", "dev", kTvInterface});
}

pid_t NetnsRig::startInSecondTv(const std::vector<std::string>& command, const std::string& log)
{
    if (secondTvNamespace_.empty()) return -1;
    return startIn(secondTvNamespace_, command, log, {}, false);
}

pid_t NetnsRig::startGmediarender(const std::string& uuid, const std::string& friendlyName,
                                  const std::string& audioPipe, bool inSecondTv)
{
    const std::string log = workDir_ + (inSecondTv ? "/gmediarender-2.log" : "/gmediarender.log");
    // Both televisions can use the same port, since each namespace has its own. The log names
    // differ because the work folder is shared, and a shared log would make the second start look
    // ready at once.
    const std::vector<std::string> command = {
        "gmediarender", "-I", inSecondTv ? kSecondTvInterface : kTvInterface, "-p", "49494", "-f", friendlyName, "-u",
        uuid, "--gstout-videopipe=fakesink sync=true", "--gstout-audiopipe=" + audioPipe, "--logfile=" + log};
    const pid_t pid = inSecondTv ? startInSecondTv(command, "gmediarender-2.out") : startInTv(command, "gmediarender.out");
    // GStreamer start-up can take a while on a busy machine.
    for (int i = 0; i < 600 && !fileContains(log, "Ready for rendering"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The log is read once more to catch a line written during the last pause.
    return fileContains(log, "Ready for rendering") ? pid : -1;
}

void NetnsRig::stop(pid_t pid, int signal)
{
    if (pid <= 0) return;
    // A pid that is not on the list, because it was stopped before or never started here, is left
    // alone: the kernel may have given the number to another process since.
    const auto found = std::find(children_.begin(), children_.end(), pid);
    if (found == children_.end()) return;
    children_.erase(found);
    const auto group = std::find(groups_.begin(), groups_.end(), pid);
    // A negative number makes kill() address a whole process group: leader 4321 is signalled as
    // -4321.
    const pid_t target = group == groups_.end() ? pid : -pid;
    if (group != groups_.end()) groups_.erase(group);
    ::kill(target, signal);
    for (int i = 0; i < 100; ++i) {
        // WNOHANG lets the loop keep its own time limit, 100 rounds of 50 ms. A successful call
        // also reaps the child, so no zombie remains.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            if (target < 0) ::kill(target, SIGKILL); // what the leader left behind
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(target, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool NetnsRig::enterTv() const
{
    return enter(tvNamespace_);
}

bool NetnsRig::enterSecondTv() const
{
    return !secondTvNamespace_.empty() && enter(secondTvNamespace_);
}

bool NetnsRig::enter(const std::string& space)
{
    const int fd = ::open(("/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Only the calling thread moves, and nothing here keeps its former namespace for a way back.
    // The descriptor is not needed once the thread is inside.
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

} // namespace tavtest
