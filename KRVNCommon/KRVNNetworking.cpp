/*
 * Keeps the machine's current LAN address and announces when it changes, appears or goes. A
 * dedicated thread runs an Asio loop whose two repeating timers reread the address and log
 * connection details. A reading filters the interfaces through lanCandidates, takes the first
 * address that is not self-assigned and stores it under stateMutex_, with availability in a
 * separate atomic flag. wifiIPAddress() also triggers a reading on the caller's thread while no
 * address is stored, so updateMutex_ keeps readings from overlapping. Connection details are
 * gathered on infoQueue_.
 */
#include "KRVNCommon/KRVNNetworking.h"

#include "KRVNCommon/KRVNIOLoop.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/NotificationCenter.h"
#include "platform/OfflineSwitch.h"

#include <boost/asio/steady_timer.hpp>

#include <netdb.h>
#include <pthread.h>

#include <utility>

using platform::NetworkInterfaces;

namespace {

constexpr std::chrono::seconds kNetworkInfoInterval{30};
// Bounds how long a caller of ownNetworkThread() can block.
constexpr std::chrono::seconds kThreadStartLimit{5};

bool isLinkLocal(const std::string& address) { return address.rfind("169.254", 0) == 0; }

// An interface that may carry the LAN address (link-local addresses are judged apart).
bool qualifies(const NetworkInterfaces::Address& entry)
{
    return entry.up && entry.running && !entry.loopback && !entry.pointToPoint &&
           (entry.kind == NetworkInterfaces::Kind::Ethernet || entry.kind == NetworkInterfaces::Kind::Wireless);
}

// A software device (a bridge) that carries the default route: the LAN address may sit on
// it when no Ethernet or Wi-Fi interface has one.
bool routesByDefault(const NetworkInterfaces::Address& entry)
{
    return entry.up && entry.running && !entry.loopback && !entry.pointToPoint && entry.defaultRoute &&
           entry.kind == NetworkInterfaces::Kind::Virtual;
}

} // namespace

std::vector<KRVNNetworking::Address> KRVNNetworking::lanCandidates(const std::vector<Address>& entries)
{
    std::vector<Address> candidates;
    bool usable = false;
    for (const Address& entry : entries) {
        if (qualifies(entry)) {
            candidates.push_back(entry);
            usable = usable || !isLinkLocal(entry.address);
        }
    }
    if (usable) {
        return candidates;
    }
    for (const Address& entry : entries) {
        if (routesByDefault(entry)) {
            candidates.push_back(entry);
        }
    }
    return candidates;
}

// A timer that rearms itself after each run. Its handler captures this, so the object must not
// move or die while the loop can still run the handler; timers_ therefore holds it by pointer.
struct KRVNNetworking::RepeatingTimer {
    RepeatingTimer(boost::asio::io_context& context, std::chrono::steady_clock::duration every, std::function<void()> work)
        : timer(context), interval(every), task(std::move(work))
    {
    }
    void arm()
    {
        timer.async_wait([this](const boost::system::error_code& error) {
            // A cancelled wait arrives as an error, and returning without arming ends the
            // repetition.
            if (error) {
                return;
            }
            // The task runs on the loop's thread and delays the other handlers while it works.
            // With a 30 s interval, a task due at 60 s that ends at 95 s gets 90 s as its next
            // time and runs again at once.
            task();
            // Fire times do not drift: each is the previous one plus the interval.
            timer.expires_at(timer.expiry() + interval);
            arm();
        });
    }
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::duration interval;
    std::function<void()> task;
};

KRVNNetworking& KRVNNetworking::instance()
{
    // Never deleted, so the thread and its loop stay usable while static objects are destroyed at
    // exit.
    static KRVNNetworking* networking = new KRVNNetworking();
    return *networking;
}

std::thread::id KRVNNetworking::networkThread() { return instance().ownNetworkThread(); }

boost::asio::io_context& KRVNNetworking::networkRunLoop()
{
    KRVNNetworking& networking = instance();
    networking.ownNetworkThread(); // the loop is served once the thread runs
    return networking.context_;
}

// self_ has an empty deleter: it only identifies this object in notifications and never owns it.
// The work guard keeps the loop from returning when nothing is pending. The thread starts in the
// body, after the members it uses are constructed.
KRVNNetworking::KRVNNetworking(InterfaceSource source, std::chrono::milliseconds updateInterval)
    : source_(std::move(source)), updateInterval_(updateInterval), self_(this, [](void*) {}),
      work_(boost::asio::make_work_guard(context_))
{
    KRVNLog(this, "Starting the network thread");
    thread_ = std::thread([this] { runNetworkThread(); });
}

// Stops the loop and joins its thread before stopping infoQueue_, because a timer task still
// running may queue work there. Must not run on the network thread, which cannot join itself.
KRVNNetworking::~KRVNNetworking()
{
    work_.reset();
    context_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    infoQueue_.stop();
}

std::thread::id KRVNNetworking::ownNetworkThread() const
{
    std::unique_lock lock(threadMutex_);
    // The predicate also covers a thread that started before this wait. On a timeout the returned
    // id is the empty one, which matches no running thread.
    if (!threadStarted_.wait_for(lock, kThreadStartLimit, [this] { return threadId_.has_value(); })) {
        KRVNLog(this, "ERROR: The network thread did not start within {} s", kThreadStartLimit.count());
        return {};
    }
    return *threadId_;
}

void KRVNNetworking::runNetworkThread()
{
    // Linux takes at most 15 characters plus the terminator and rejects a longer name outright.
    pthread_setname_np(pthread_self(), std::string(kNetworkThreadName).substr(0, 15).c_str());
    {
        std::lock_guard lock(threadMutex_);
        threadId_ = std::this_thread::get_id();
    }
    threadStarted_.notify_all();
    KRVNLog(this, "Network Thread started");

    // Both timers first fire after one full interval; the immediate reading comes from start().
    scheduleRepeating(updateInterval_, [this] { updateWifiIPAddress(); });
    scheduleRepeating(kNetworkInfoInterval, [this] { getNetWorkInfo(); });
    KRVNIOLoop::run(context_, kNetworkThreadName);
}

void KRVNNetworking::scheduleRepeating(std::chrono::steady_clock::duration interval, std::function<void()> task)
{
    auto timer = std::make_unique<RepeatingTimer>(context_, interval, std::move(task));
    // Must precede arm(): a new timer's expiry is the clock's epoch, so it would fire at once and
    // then repeatedly to catch up on the intervals since.
    timer->timer.expires_after(interval);
    timer->arm();
    timers_.push_back(std::move(timer));
}

// Returns the first candidate address that is not self-assigned. A failed interface reading and a
// machine without a network both give none, and the caller treats both as a lost address.
std::optional<std::string> KRVNNetworking::findWifiIPAddress()
{
    const auto entries = source_();
    if (!entries) {
        return std::nullopt;
    }
    std::optional<std::string> stored;
    {
        // Copied so that stateMutex_ is not held during the wireless query and the logging.
        std::lock_guard lock(stateMutex_);
        stored = wifiIPAddress_;
    }
    for (const Address& entry : lanCandidates(*entries)) {
        // The stored address is not logged again, which keeps the periodic readings quiet.
        if (entry.address != stored) {
            std::optional<std::string> ssid;
            if (entry.kind == NetworkInterfaces::Kind::Wireless) {
                if (auto info = NetworkInterfaces::wirelessInfo(entry.interfaceName)) {
                    ssid = info->ssid;
                }
            }
            if (ssid) {
                KRVNLog(this, "Found WiFi network interface {} with ip {} network SSID \"{}\"", entry.interfaceName,
                        entry.address, *ssid);
            } else if (entry.kind == NetworkInterfaces::Kind::Virtual) {
                KRVNLog(this, "Found bridged network interface \"{}\" with ip \"{}\", which carries the default route",
                        entry.interfaceName, entry.address);
            } else {
                KRVNLog(this, "Found Wired ethernet network interface \"{}\" with ip \"{}\"", entry.interfaceName,
                        entry.address);
            }
        }
        if (!isLinkLocal(entry.address)) {
            return entry.address;
        }
        KRVNLog(this, "Found WiFi network interface {} with self assigned ip {}. Skipping....", entry.interfaceName,
                entry.address);
    }
    return std::nullopt;
}

// The payload is empty, so observers ask this object for the new state.
void KRVNNetworking::postChange(const char* name)
{
    platform::NotificationCenter::defaultCenter().post(platform::Notification{name, self_, nlohmann::json::object()});
}

void KRVNNetworking::updateWifiIPAddress()
{
    std::lock_guard update(updateMutex_);
    const auto address = findWifiIPAddress();
    if (address) {
        bool changed = false;
        {
            std::lock_guard lock(stateMutex_);
            if (wifiIPAddress_ != address) {
                wifiIPAddress_ = address;
                changed = true;
            }
        }
        // Posted after stateMutex_ is released, since an observer may call wifiIPAddress(), which
        // takes it.
        if (changed) {
            postChange(kWiFiIPAddressChangedNotification);
        }
        updateWifiAvailability(true);
        return;
    }
    {
        // Servers must not hand out URLs on an address this machine no longer has.
        std::lock_guard lock(stateMutex_);
        wifiIPAddress_.reset();
    }
    // Comes after the reset, so observers of the flip cannot read the lost address.
    updateWifiAvailability(false);
}

void KRVNNetworking::updateWifiAvailability(bool available)
{
    // Stored before anyone hears of the flip: an observer that reads the address again
    // (none is known once it went) must find the flip made, or it would announce it anew
    // from inside its own notification, without end.
    if (wifiAvailable_.exchange(available) == available) {
        return;
    }
    postChange(kWiFiIPAddressChangedNotification);
    postChange(kWiFiAvailabilityChangedNotification);
}

void KRVNNetworking::start()
{
    // The exchange lets one of several concurrent callers through; later calls do nothing until
    // stop() clears the flag.
    if (started_.exchange(true)) {
        return;
    }
    updateWifiIPAddress();
    getNetWorkInfo();
}

// Clears only the flag, so that start() reads again; the thread and its timers run on until
// destruction.
void KRVNNetworking::stop() { started_.store(false); }

// Returns the stored address at once if there is one, otherwise takes a reading on the calling
// thread, which can block. The lock is dropped in between because updateWifiIPAddress() takes it
// too.
std::optional<std::string> KRVNNetworking::wifiIPAddress()
{
    bool known = false;
    {
        std::lock_guard lock(stateMutex_);
        known = wifiIPAddress_.has_value();
    }
    if (!known) {
        updateWifiIPAddress();
        // Logged only when the reading found a network: callers may ask often while
        // there is none.
        if (wifiAvailable_.load()) {
            getNetWorkInfo();
        }
    }
    std::lock_guard lock(stateMutex_);
    return wifiIPAddress_;
}

// Matches the stored address against a fresh interface reading, so the result is none if the
// address has left the machine since it was stored.
std::optional<KRVNNetworking::Address> KRVNNetworking::currentInterface()
{
    std::optional<std::string> address;
    {
        std::lock_guard lock(stateMutex_);
        address = wifiIPAddress_;
    }
    if (!address) {
        return std::nullopt;
    }
    const auto entries = source_();
    if (!entries) {
        return std::nullopt;
    }
    for (const Address& entry : lanCandidates(*entries)) {
        if (entry.address == *address) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<std::string> KRVNNetworking::fetchSSIDInfo()
{
    const auto entry = currentInterface();
    if (!entry || entry->kind != NetworkInterfaces::Kind::Wireless) {
        return std::nullopt;
    }
    const auto info = NetworkInterfaces::wirelessInfo(entry->interfaceName);
    return info ? info->ssid : std::nullopt;
}

void KRVNNetworking::getNetWorkInfo()
{
    // Queued because the wireless query and the reverse lookup can block, and the callers include
    // the network thread. Availability is checked when the job runs, not when it is queued.
    infoQueue_.async([this] {
        if (!wifiAvailable_.load()) {
            KRVNLog(this, "Connection not found");
            return;
        }
        getWifiPhysicalMode();
    });
}

std::string KRVNNetworking::getWifiPhysicalMode()
{
    const auto entry = currentInterface();
    std::optional<NetworkInterfaces::WirelessInfo> info;
    if (entry && entry->kind == NetworkInterfaces::Kind::Wireless) {
        info = NetworkInterfaces::wirelessInfo(entry->interfaceName);
    }
    const int rate = info ? static_cast<int>(info->bitRateMbps) : 0;
    // Covers a wired or bridged interface, no known interface, and a wireless one that reports no
    // rate. Past this branch info holds a value, which the code below relies on.
    if (rate == 0) {
        KRVNLog(this, "Found ethernet network interface ");
        printActiveEthernetConnectionDetails();
        return "";
    }
    // The protocol name lists the standards the device speaks ("IEEE 802.11bgn"); the
    // newest one stands for the mode.
    const size_t prefix = info->protocol.find("802.11");
    // Skips the six characters of "802.11", so "IEEE 802.11bgn" leaves "bgn" and yields "802.11n".
    const std::string standards = prefix == std::string::npos ? "" : info->protocol.substr(prefix + 6);
    std::string mode = "?unknown mode?";
    // The two-letter names are tested first, because "ax" and "ac" also contain the letter of the
    // oldest test, 'a'.
    if (standards.find("ax") != std::string::npos) {
        mode = "802.11ax";
    } else if (standards.find("ac") != std::string::npos) {
        mode = "802.11ac";
    } else if (standards.find('n') != std::string::npos) {
        mode = "802.11n";
    } else if (standards.find('g') != std::string::npos) {
        mode = "802.11g";
    } else if (standards.find('b') != std::string::npos) {
        mode = "802.11b";
    } else if (standards.find('a') != std::string::npos) {
        mode = "802.11a";
    }
    KRVNLog(this, "Found WiFi network interface with transmission rate {} Mbps, physical mode \"{}\" SSID \"{}\"", rate,
            mode, info->ssid.value_or(""));
    return mode;
}

// Logs the first candidate that is not self-assigned, the same choice findWifiIPAddress() makes
// from the same list.
void KRVNNetworking::printActiveEthernetConnectionDetails()
{
    const auto entries = source_();
    if (!entries) {
        return;
    }
    for (const Address& entry : lanCandidates(*entries)) {
        if (isLinkLocal(entry.address)) {
            KRVNLog(this, "Found Wired network interface {} with self assigned ipAddress {}. Skipping....",
                    entry.interfaceName, entry.address);
            continue;
        }
        // The reverse lookup asks DNS, which the offline switch keeps out of reach.
        const auto [hostName, error] = platform::OfflineSwitch::isOn() ? std::pair<std::string, int>{"", 0}
                                                                       : NetworkInterfaces::hostNameOf(entry.address);
        // An address without a name (none recorded, or no name server that answers) is no error.
        if (error != 0 && error != EAI_NONAME && error != EAI_AGAIN && error != EAI_NODATA && error != EAI_FAIL) {
            KRVNLog(this, "error in getnameinfo: {}\n", error);
        }
        KRVNLog(this, "Found Wired ethernet network interface \"{}\" with ipAddress \"{}\" network hostname \"{}\"",
                entry.interfaceName, entry.address, hostName);
        return;
    }
}
