#pragma once

#include "KRVNDLNA/upnp/NPT_HttpRequestHandler.h"
#include "KRVNDLNA/upnp/PLT_Action.h"
#include "KRVNDLNA/upnp/PLT_CtrlPointListener.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/PLT_EventNotification.h"
#include "KRVNDLNA/upnp/PLT_EventSubscriber.h"
#include "KRVNDLNA/upnp/PLT_SsdpPacketListener.h"
#include "KRVNDLNA/upnp/PLT_SsdpSearchResponseListener.h"
#include "KRVNDLNA/upnp/UPnPFetchAdmission.h"
#include "KRVNDLNA/upnp/UPnPHttpFetcher.h"
#include "KRVNDLNA/upnp/UPnPMoveRules.h"
#include "KRVNDLNA/upnp/UPnPUrl.h"

#include "platform/MainLoop.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

class PLT_HttpClientTask;
class PLT_HttpServer;
class PLT_SsdpListener;
class PLT_SsdpSearchTask;
class PLT_TaskManager;
namespace platform {
class AsioMainLoop;
}

// The UPnP control point: sends SSDP searches, takes search answers and announcements,
// fetches the description of every new device and the service descriptions of its
// services, keeps the known root devices with their leases, tells its listeners when a
// device becomes usable and when it goes away; sends SOAP actions and keeps GENA event
// subscriptions with the event server that receives the events.
//
// Create it with std::make_shared: its tasks and timers hold it weakly. Timers (housekeeping,
// delayed searches) run on the main loop given at construction (else the process's main
// loop, else a loop of its own); leases and the admission of fetches follow that loop's
// clock. The waits before description fetches are kept by the fetchers' own queue, in real
// time, so that a busy main loop does not hold discovery up (on a loop given at
// construction, as tests give their virtual one, they are kept on that loop).
//
// Network work runs on threads of its own. What strangers on the network can cause, the
// descriptions and service descriptions of devices sighted, runs on a few threads
// (kDescriptionFetchers), with short time bounds; a sighting takes one of a few places (a
// few for one host, UPnPFetchAdmission) or waits its turn in a short line, and is dropped
// when that is full; the known root devices are bounded, in all and for one host
// (Options::maxRootDevices, maxRootDevicesPerHost). A device this program knows
// (PreferDevice: remembered or listed) passes those bounds and its fetches go ahead of the
// strangers' waiting ones. A description whose fetch failed (refused, or answered with an
// error status; not one that gave no answer in time, nor an unreadable description) is
// fetched again by itself, after 1, 2, 4 and 8 s, within the lease its sighting gave, and
// holds no place while it waits; leases are a day at most.
// A known root's identity sighted (or said goodbye under) at another address neither renews
// nor removes it: its own address is asked, on a connection of its own, whether it still
// answers with its description, and UPnPMoveRules judge the answer: a television that
// describes itself, or that answered an action or acknowledged a stream of ours
// (SetReachProbe) within the last few seconds, stays; an address that refuses or errs is
// asked once more a moment later; a slow television is not a gone one. If it is gone, the root
// is removed, its record naming the address that claimed it (PLT_DeviceData::GetMovedTo), and
// the newest sighting from there is described at once, as a known device's; otherwise the
// identity stays where it is. A known device sighted at another location while its
// description is asked for at one that does not answer (a television remembered at an address
// it left) is fetched there too, at once; the first description wins.
// Actions and subscriptions, which this program asks for, run each on a thread of its own,
// kMaxTasks at once (more wait for one to end); searches have a lane of their own
// (kMaxSearches at once), so that an action never waits for a search's listening window.
class PLT_CtrlPoint : public PLT_SsdpPacketListener,
                      public PLT_SsdpSearchResponseListener,
                      public NPT_HttpRequestHandler,
                      public std::enable_shared_from_this<PLT_CtrlPoint> {
public:
    using Duration = std::chrono::milliseconds;

    static constexpr size_t kMaxTasks = 64;
    static constexpr size_t kMaxSearches = 40;
    static constexpr size_t kDescriptionFetchers = 4;
    static constexpr Duration kDescriptionConnectTimeout{3'000};
    static constexpr Duration kDescriptionTimeout{10'000};
    // All the service descriptions of one root device together.
    static constexpr Duration kServiceDescriptionsTimeLimit{30'000};
    static constexpr size_t kMaxRootDevices = 384;
    static constexpr size_t kMaxRootDevicesPerHost = 16;
    // A lease announced longer counts as this long.
    static constexpr uint32_t kMaxLeaseSeconds = 86'400;
    // A failed description is fetched again this often, the first time after kFirstRetryDelay
    // and then after twice the wait before.
    static constexpr int kDescriptionRetries = 4;
    static constexpr Duration kFirstRetryDelay{1'000};
    // Devices preferred at most (the oldest is forgotten beyond).
    static constexpr size_t kMaxPreferredDevices = 1024;
    // A known device's identity sighted at another address: its own address is asked whether
    // it still answers, within the bounds a first description is given; after it answered,
    // other addresses under its identity are not asked about again for kIdentityQuiet.
    static constexpr Duration kIdentityCheckConnectTimeout = kDescriptionConnectTimeout;
    static constexpr Duration kIdentityCheckTimeout = kDescriptionTimeout;
    static constexpr Duration kIdentityQuiet{30'000};

    struct Options {
        platform::MainLoop* loop = nullptr;
        std::shared_ptr<UPnPHttpFetcher> fetcher; // libcurl when none
        uint16_t eventServerFirstPort = 1024;
        uint16_t eventServerLastPort = 2047;
        std::string eventServerAddress = "0.0.0.0";
        // Root devices kept at most; a new one beyond is not fetched.
        size_t maxRootDevices = kMaxRootDevices;
        // Of those, with a description on one host.
        size_t maxRootDevicesPerHost = kMaxRootDevicesPerHost;
    };

    explicit PLT_CtrlPoint(const char* searchCriteria = nullptr);
    PLT_CtrlPoint(const char* searchCriteria, Options options);
    ~PLT_CtrlPoint() override;
    PLT_CtrlPoint(const PLT_CtrlPoint&) = delete;
    PLT_CtrlPoint& operator=(const PLT_CtrlPoint&) = delete;

    // The SSDP multicast address with the request target "*".
    static UPnPUrl MulticastSearchUrl();

    // --- Discovery and device lifecycle ---
    NPT_Result OnSsdpPacket(const UPnPHttpMessage& request, const UPnPPacketContext& context) override;
    virtual NPT_Result GetPort(uint16_t& port);
    virtual NPT_Result AddListener(PLT_CtrlPointListener* listener);
    virtual NPT_Result RemoveListener(PLT_CtrlPointListener* listener);
    virtual void IgnoreUUID(const std::string& uuid);
    virtual NPT_Result Search(const UPnPUrl& url, const std::string& target, unsigned int mx, Duration frequency,
                              Duration initialDelay);
    virtual NPT_Result Discover(const UPnPUrl& url, const std::string& target, unsigned int mx, Duration frequency,
                                Duration initialDelay);
    virtual NPT_Result InspectDevice(const UPnPUrl& location, const std::string& uuid, uint32_t leaseSeconds);
    // A device this program knows (remembered, or listed): its sightings pass the bounds that
    // hold strangers back and its fetches go first.
    void PreferDevice(const std::string& uuid);
    bool IsPreferred(const std::string& uuid);
    // Whether the peer at that address was heard on a stream of ours within the last `within`
    // (a television that acknowledges its session's stream). Asked when a known device's own
    // address did not describe it to a check of its identity; called without the control
    // point's lock.
    using ReachProbe = std::function<bool(const std::string& host, Duration within)>;
    void SetReachProbe(ReachProbe probe);

    // --- Actions and eventing ---
    virtual NPT_Result FindActionDesc(const std::shared_ptr<PLT_DeviceData>& device, const std::string& serviceType,
                                      const std::string& actionName, std::shared_ptr<PLT_ActionDesc>& description);
    virtual NPT_Result CreateAction(const std::shared_ptr<PLT_DeviceData>& device, const std::string& serviceType,
                                    const std::string& actionName, std::shared_ptr<PLT_Action>& action);
    virtual NPT_Result InvokeAction(std::shared_ptr<PLT_Action> action, void* userData = nullptr);
    virtual NPT_Result Subscribe(std::shared_ptr<PLT_Service> service, bool cancel = false, void* userData = nullptr);
    NPT_Result SetupResponse(const UPnPHttpMessage& request, const UPnPPacketContext& context,
                             UPnPHttpMessage& response) override;

    NPT_Result ProcessSsdpSearchResponse(NPT_Result result, const UPnPPacketContext& context,
                                         const UPnPHttpMessage* response) override;
    virtual NPT_Result DecomposeLastChangeVar(std::vector<PLT_StateVariable*>& variables);
    virtual NPT_Result Start(PLT_SsdpListener* listener);
    virtual NPT_Result Stop(PLT_SsdpListener* listener);

    virtual NPT_Result ProcessSsdpNotify(const UPnPHttpMessage& request, const UPnPPacketContext& context);
    virtual NPT_Result ProcessSsdpMessage(const UPnPHttpMessage& message, const UPnPPacketContext& context,
                                          const std::string& uuid);
    virtual NPT_Result ProcessGetDescriptionResponse(NPT_Result result, const UPnPHttpFetcher::Request& request,
                                                     const UPnPHttpFetcher::Result& response, uint32_t leaseSeconds,
                                                     const std::string& uuid);
    virtual NPT_Result ProcessGetSCPDResponse(NPT_Result result, const UPnPHttpFetcher::Request& request,
                                              const UPnPHttpFetcher::Result& response,
                                              std::shared_ptr<PLT_DeviceData> device);
    virtual NPT_Result ProcessActionResponse(NPT_Result result, const UPnPHttpFetcher::Request& request,
                                             const UPnPHttpFetcher::Result& response,
                                             std::shared_ptr<PLT_Action> action, void* userData);
    virtual NPT_Result ProcessSubscribeResponse(NPT_Result result, const UPnPHttpFetcher::Request& request,
                                                const UPnPHttpFetcher::Result& response,
                                                std::shared_ptr<PLT_Service> service, void* userData);
    virtual NPT_Result ProcessHttpNotify(const UPnPHttpMessage& request, const UPnPPacketContext& context,
                                         UPnPHttpMessage& response);
    virtual NPT_Result AddDevice(std::shared_ptr<PLT_DeviceData> root);
    virtual NPT_Result RemoveDevice(std::shared_ptr<PLT_DeviceData> device);

    // --- Other operations ---
    static void SetCustomUserAgent(const std::string& userAgent);
    static std::string GetCustomUserAgent();
    NPT_Result FindDevice(const std::string& uuid, std::shared_ptr<PLT_DeviceData>& device, bool returnRoot = false);
    void DoHouseKeeping();
    NPT_Result RemoveDeviceFromList(std::shared_ptr<PLT_DeviceData> device);
    NPT_Result FindAndRemoveDeviceWithUUID(const std::string& uuid, bool returnRoot);
    NPT_Result RemoveDeviceWithUUID(const std::string& uuid);
    NPT_Result RemoveAllRendererDevices();
    NPT_Result ParseFault(PLT_Action& action, const pugi::xml_node& fault);

    // A copy of the known root devices, in order.
    std::vector<std::shared_ptr<PLT_DeviceData>> GetRootDevices();
    // Whether a known root device's description came from that address.
    bool IsKnownDeviceHost(const std::string& host);
    bool IsStarted() const { return started_.load(); }
    size_t PendingEventNotificationCount();
    // Descriptions whose fetch is scheduled or under way.
    size_t PendingInspectionCount();
    // Known devices whose own address is being asked whether they still answer.
    size_t IdentityChecksInFlight();
    size_t EventSubscriberCount();
    std::shared_ptr<PLT_EventSubscriber> FindSubscriber(const std::shared_ptr<PLT_Service>& service);

protected:
    void NotifyDeviceReady(const std::shared_ptr<PLT_DeviceData>& device);
    void NotifyDeviceRemoved(const std::shared_ptr<PLT_DeviceData>& device);
    void CleanupDevice(const std::shared_ptr<PLT_DeviceData>& device);
    NPT_Result FetchDeviceSCPDs(const std::shared_ptr<PLT_HttpClientTask>& task,
                                const std::shared_ptr<PLT_DeviceData>& device, int depth);
    std::shared_ptr<PLT_SsdpSearchTask> CreateSearchTask(const UPnPUrl& url, const std::string& target, unsigned int mx,
                                                         Duration frequency, const std::string& interfaceAddress);
    std::shared_ptr<PLT_HttpClientTask> RenewSubscriber(const std::shared_ptr<PLT_EventSubscriber>& subscriber);
    NPT_Result ProcessEventNotification(const std::shared_ptr<PLT_EventSubscriber>& subscriber,
                                        const PLT_EventNotification& notification,
                                        std::vector<PLT_StateVariable*>& variables);
    void AddPendingEventNotification(std::unique_ptr<PLT_EventNotification> notification);
    void ProcessPendingEventNotifications();

private:
    uint64_t Now();
    platform::MainLoop* TimerLoop();
    enum class Lane { Tasks, Fetches, Searches };
    NPT_Result StartTaskAfter(std::shared_ptr<class PLT_Task> task, Duration delay, Lane lane = Lane::Tasks,
                              bool urgent = false);
    NPT_Result InspectDeviceLocked(const UPnPUrl& location, const std::string& uuid, uint32_t leaseSeconds,
                                   bool preferred, Duration delay);
    bool IsPendingLocked(const std::string& uuid) const;
    void EndPendingLocked(const std::string& uuid);
    // The tries of a description fetch at that location begin (within the lease its sighting
    // gave).
    void BeginAttemptsLocked(const std::string& uuid, const std::string& location, uint32_t leaseSeconds,
                             bool preferred);
    // The description fetch of an admitted location, after the delay.
    NPT_Result StartDescriptionFetchLocked(const UPnPUrl& location, const std::string& uuid, uint32_t leaseSeconds,
                                           Duration delay, bool urgent);
    // The fetch under way at that location goes ahead of the strangers' from now on, as a
    // known device's.
    void HastenDescriptionFetchLocked(const std::string& location);
    // Whether the device's description is now asked for at another location than that one
    // (sighted there while this one was under way): what this one brings decides nothing.
    bool IsSupersededLocked(const std::string& uuid, const std::string& location) const;
    // Schedules the next fetch of a description that failed, while tries and its lease are
    // left, and gives its place back meanwhile; false when it is not fetched again.
    bool RetryDescriptionLocked(const std::string& location, const std::string& uuid, uint32_t leaseSeconds);
    // A failed description's time to be fetched again: it takes a place, or waits its turn.
    void ResumeDescriptionFetch(const std::string& location, const std::string& uuid, uint32_t leaseSeconds);
    // Fetches the waiting sighting that a place given back admitted, and the next ones while
    // one is not to be fetched after all (known by now, or no room for it).
    void FetchWaitingLocked(std::optional<UPnPFetchAdmission::Sighting> next);
    // The fetch of a location admitted by InspectDevice is over.
    void FinishInspection(const std::string& location, bool failed);
    // A sighting (with its location) or a goodbye from another address under a known root's
    // identity: one check at a time asks the root's own address whether it still answers.
    struct Newcomer {
        std::string location;
        std::string key;
        uint32_t leaseSeconds = 0;
    };
    struct IdentityCheck;
    void CheckIdentityLocked(const std::shared_ptr<PLT_DeviceData>& root, const std::string& from,
                             std::optional<Newcomer> newcomer);
    // Sends the check's question (again) after the delay, numbered anew.
    void AskIdentityLocked(const std::string& uuid, IdentityCheck& check, Duration delay);
    // Judged by UPnPMoveRules: the identity stays (it answers, or something else reached it),
    // is asked about once more, or leaves: the root is removed (its record names the address
    // that claimed it) and the newest newcomer sighted is described at once, as a known
    // device. An answer to an earlier question changes nothing.
    void ProcessIdentityCheck(const std::string& uuid, uint64_t check, const UPnPHttpFetcher::Request& request,
                              const UPnPHttpFetcher::Result& response);
    // Why the answer to a check does not show the device at its address; empty when it
    // describes the device there.
    std::string IdentityGoneReason(const std::string& uuid, const UPnPHttpFetcher::Request& request,
                                   const UPnPHttpFetcher::Result& response);
    // Whether the device answered an action, or acknowledged a stream of ours, within the
    // last UPnPMoveRules::kReachWindow. Called without the lock.
    bool IsReached(const PLT_DeviceData& root);
    // Whether the root or a device of it is one this program knows.
    bool IsPreferredRoot(PLT_DeviceData& root);
    // Whether the record is a known root, or a device of one (records replaced or removed
    // are not).
    bool IsKnownRecordLocked(const std::shared_ptr<PLT_DeviceData>& device);
    // Tells the listeners that the device left and forgets it.
    void ForgetDevice(const std::shared_ptr<PLT_DeviceData>& device);
    // Whether another root device may be kept, in all and for the host of its description;
    // logs the first refusal of a run of them.
    bool HasRoomForRootLocked(const std::string& refused, const std::string& host, bool preferred);
    std::shared_ptr<PLT_HttpClientTask> MakeClientTask();
    UPnPHttpFetcher::Request MakeRequest(const std::string& method, const UPnPUrl& url);
    bool IsIgnored(const std::string& key);
    // Whether the root's description was fetched from that address (its own host).
    static bool IsAtHost(const PLT_DeviceData& root, const std::string& address);
    void ReportEvent(const std::shared_ptr<PLT_Service>& service, const std::vector<PLT_StateVariable*>& variables);
    std::shared_ptr<PLT_EventSubscriber> FindSubscriberBySID(const std::string& sid);

    // Ignored device keys (own lock: read without the control point's lock).
    std::mutex ignoredMutex_;
    std::vector<std::string> ignoredKeys_;
    std::vector<PLT_CtrlPointListener*> listeners_;
    // Runtime objects that exist from Start to Stop.
    std::mutex runtimeMutex_;
    std::shared_ptr<PLT_HttpServer> eventServer_;
    std::shared_ptr<PLT_TaskManager> taskManager_;
    std::shared_ptr<PLT_TaskManager> fetchManager_;
    std::shared_ptr<PLT_TaskManager> searchManager_;
    std::recursive_mutex lock_;
    std::vector<std::shared_ptr<PLT_DeviceData>> rootDevices_;
    std::vector<std::shared_ptr<PLT_EventSubscriber>> subscribers_;
    std::string searchCriteria_;
    std::atomic<bool> started_{false};
    std::list<std::unique_ptr<PLT_EventNotification>> pendingNotifications_;
    std::vector<std::string> pendingInspections_;
    UPnPFetchAdmission admission_;
    bool rootsFull_ = false;
    std::set<std::string> hostsFull_; // hosts at their share of root devices, told once
    // Description fetches that may be tried again, by device key.
    struct Attempts {
        std::string location; // where the description is fetched
        int retries = 0;
        uint64_t deadlineNanos = 0; // the end of the lease its sighting gave
        bool preferred = false;
        bool beside = false; // fetched beside a location asked before, which still may answer
    };
    std::map<std::string, Attempts> attempts_;
    // The description fetch of each location admitted, while it lasts.
    std::map<std::string, std::weak_ptr<PLT_Task>> descriptionFetches_;
    // By the uuid of the root asked about: at most one check at a time, and none for a while
    // after it answered (the root known when asked; the check ends if another record replaced it).
    struct IdentityCheck {
        std::weak_ptr<PLT_DeviceData> root;
        uint64_t number = 0; // which question the answer is for
        uint64_t askedNanos = 0; // when that question was asked
        bool inFlight = false;
        bool askedAgain = false; // its question is asked the second time
        uint64_t quietUntilNanos = 0;
        std::string claimedBy; // the address that sighted or said goodbye last
        std::optional<Newcomer> newcomer;
    };
    std::map<std::string, IdentityCheck> identityChecks_;
    uint64_t identityCheckCount_ = 0;
    std::mutex reachProbeMutex_;
    ReachProbe reachProbe_;
    std::mutex preferredMutex_;
    std::set<std::string> preferred_;
    std::list<std::string> preferredOrder_;

    Options options_;
    PLT_SsdpListener* ssdpListener_ = nullptr;
    platform::MainLoop* activeLoop_ = nullptr;
    std::unique_ptr<platform::AsioMainLoop> ownLoop_;
    std::thread ownLoopThread_;
    platform::MainLoop::TimerId housekeepingTimer_ = 0;
    std::set<platform::MainLoop::TimerId> delayedStarts_;
    std::atomic<uint64_t> generation_{0};
    int subscriptionsInFlight_ = 0;
    std::mutex randomMutex_;
    std::mt19937 random_;
};
