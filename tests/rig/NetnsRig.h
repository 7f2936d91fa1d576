#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavtest {

// A private network for one test process (root only): the test's own thread moves into a
// fresh network namespace of its own (gone with the process), and a second, named
// namespace plays the television; a veth pair joins them, with a multicast route on each
// side, so SSDP never leaves the two. Peers started in the television's namespace and
// the named namespace are removed by the destructor, also after a failed assertion.
class NetnsRig {
public:
    static constexpr const char* kAppAddress = "10.99.0.1";
    static constexpr const char* kTvAddress = "10.99.0.2";
    static constexpr const char* kAppInterface = "tavapp0";
    static constexpr const char* kTvInterface = "tavtv0";
    // A second television (addSecondTv), on an address of its own.
    static constexpr const char* kSecondTvAddress = "10.99.0.3";
    static constexpr const char* kSecondTvInterface = "tavtv1";

    // Empty when the rig can run here, else the reason it cannot.
    static std::string unavailableReason();
    // The full path of a tool (PATH, then the system folders root's tools live in).
    static std::string toolPath(const std::string& name);

    NetnsRig();
    ~NetnsRig();
    NetnsRig(const NetnsRig&) = delete;
    NetnsRig& operator=(const NetnsRig&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& tvNamespace() const { return tvNamespace_; }
    const std::string& workDir() const { return workDir_; }

    // Starts a program in the television's namespace; its output goes to workDir/<log>.
    // With ownGroup the program leads a process group, which stop() ends as a whole.
    pid_t startInTv(const std::vector<std::string>& command, const std::string& log,
                    const std::vector<std::string>& environment = {}, bool ownGroup = false);
    // A second television's namespace on the same link: a macvlan over the television's
    // veth, moved into a namespace of its own with kSecondTvAddress, so that everything it
    // sends comes from that address. Removed by the destructor.
    bool addSecondTv();
    // The television's address leaves its interface (as when the television is off the
    // network, or took another address): nothing answers at kTvAddress any more, not even
    // with a refusal. The link stays up, so the second television, a macvlan over it, stays
    // on the network. False (with error()) on a failure.
    bool removeTvAddress();
    // Starts a program in the second television's namespace, as startInTv does.
    pid_t startInSecondTv(const std::vector<std::string>& command, const std::string& log);
    // gmediarender on port 49494 (in the second television's namespace when asked); waits
    // until it is ready (-1 on time-out). The sound it plays goes to `audioPipe` (a GStreamer
    // pipeline description), by default nowhere.
    pid_t startGmediarender(const std::string& uuid, const std::string& friendlyName,
                            const std::string& audioPipe = "fakesink sync=true", bool inSecondTv = false);
    // rygel's playback renderer ("Playbin", playing into fakesinks in real time) on port
    // 49152, a stricter DLNA stack that checks MIME types against its own sink list. It
    // poses as a television of the given maker and model (its description is edited in a
    // mount namespace of its own) and has a private session bus, home and settings. Waits
    // until it is ready (-1 on time-out).
    pid_t startRygel(const std::string& friendlyName, const std::string& manufacturer, const std::string& modelName);
    // Sends the signal and waits (up to 5 s, then SIGKILL) for the program to end.
    void stop(pid_t pid, int signal);

    // Moves the calling thread into the television's namespace (for a listener there).
    bool enterTv() const;
    // The same into the second television's namespace (after addSecondTv).
    bool enterSecondTv() const;

    // The application side as on a desktop that runs virtual machines: its address (and
    // the multicast route) moves to a bridge kAppBridge with the veth as its port, and the
    // bridge carries the default route (to the television's side, which forwards nothing).
    // A second bridge kVMBridge, with an address and a running port of its own but no
    // default route, stands for the virtual machines' network. False (with error()) on a
    // failure.
    static constexpr const char* kAppBridge = "tavbr0";
    static constexpr const char* kVMBridge = "tavvirbr0";
    static constexpr const char* kVMBridgeAddress = "192.168.122.1";
    bool putAppAddressOnBridge();

    // Watches for traffic that leaves the application side for anywhere but the rig's own
    // network: the application side's default route (added when it has none) leads to the
    // television's side, which forwards nothing; there every packet that arrives for another
    // address than the rig's, multicast, broadcast or link-local ones is recorded (a DNS
    // query to the system's name server included). Runs on a thread of its own, in the
    // television's namespace, until the rig ends. False (with error()) when it cannot start.
    bool startWatchingOutsideTraffic();
    // What was seen so far, one entry a packet: "udp 10.255.255.53:53", "tcp 203.0.113.9:443".
    std::vector<std::string> outsideTraffic() const;
    void clearOutsideTraffic();

private:
    static bool enter(const std::string& space);
    bool run(const std::vector<std::string>& command);
    pid_t startIn(const std::string& space, const std::vector<std::string>& command, const std::string& log,
                  const std::vector<std::string>& environment, bool ownGroup);

    std::string error_;
    std::string tvNamespace_;
    std::string secondTvNamespace_;
    std::string workDir_;
    std::vector<pid_t> children_;
    std::thread watcher_;
    std::atomic<bool> stopWatching_{false};
    mutable std::mutex trafficMutex_;
    std::vector<std::string> outsideTraffic_;
    std::vector<pid_t> groups_; // children that lead a process group
};

} // namespace tavtest
