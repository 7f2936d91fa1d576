/*
 * Finds UPnP devices, keeps the list of known ones and carries actions and event subscriptions to
 * them. An SSDP sighting goes through ProcessSsdpMessage to InspectDeviceLocked, which may fetch
 * its description; the answer adds a root and fetches its service descriptions, and then the
 * listeners hear of it. Start comes first; Stop clears the state for a restart. lock_ guards
 * devices, inspections and subscriptions and is taken again by nested calls, so it must be
 * recursive. Where runtimeMutex_, which guards task managers and timers, is held too, lock_ is
 * taken first.
 */
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/upnp/PLT_Constants.h"
#include "KRVNDLNA/upnp/PLT_HttpClientTask.h"
#include "KRVNDLNA/upnp/PLT_HttpServer.h"
#include "KRVNDLNA/upnp/PLT_SsdpListener.h"
#include "KRVNDLNA/upnp/PLT_SsdpSearchTask.h"
#include "KRVNDLNA/upnp/PLT_TaskManager.h"
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"
#include "KRVNDLNA/upnp/UPnPNetworkInterfaces.h"
#include "KRVNDLNA/upnp/UPnPText.h"
#include "KRVNDLNA/upnp/UPnPXml.h"

#include "platform/AsioMainLoop.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <pthread.h>

using namespace std::chrono_literals;

namespace {

// Both prefixes leave out the version, so starts_with accepts a type with any version number after
// them.
constexpr const char* kDialDeviceType = "urn:dial-multiscreen-org:device:dial";
constexpr const char* kDialServiceType = "urn:dial-multiscreen-org:service:dial";
constexpr uint64_t kSecond = 1'000'000'000ull;

bool isDialDeviceOrServiceType(const std::string& type)
{
    return type.starts_with(kDialDeviceType) || type.starts_with(kDialServiceType);
}

// Reads "id::type" the way the search answers are matched: an id of 1 to 199 characters
// other than ':', then "::", then a type of 1 to 199 characters other than white space.
bool readUsn(std::string_view text, std::string& id, std::string& type)
{
    size_t length = 0;
    while (length < text.size() && length < 199 && text[length] != ':') ++length;
    // The scan ends at the first ':' or at 199 characters. An id of 200 or more has no "::" at
    // that point and is refused, as is an empty one.
    if (length == 0 || text.substr(length, 2) != "::") return false;
    id = std::string(text.substr(0, length));
    // White space between "::" and the type is skipped: "abc::  urn:x y" gives the id "abc" and
    // the type "urn:x".
    std::string_view rest = text.substr(length + 2);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    size_t typeLength = 0;
    while (typeLength < rest.size() && typeLength < 199 && !std::isspace(static_cast<unsigned char>(rest[typeLength])))
        ++typeLength;
    // A type longer than 199 characters is cut there and not refused, unlike an overlong id.
    if (typeLength == 0) return false;
    type = std::string(rest.substr(0, typeLength));
    return true;
}

} // namespace

PLT_CtrlPoint::PLT_CtrlPoint(const char* searchCriteria) : PLT_CtrlPoint(searchCriteria, Options{}) {}

PLT_CtrlPoint::PLT_CtrlPoint(const char* searchCriteria, Options options)
    : searchCriteria_(searchCriteria ? searchCriteria : ""), options_(std::move(options)),
      random_(std::random_device{}())
{
    if (!options_.fetcher) options_.fetcher = std::make_shared<UPnPCurlFetcher>();
}

PLT_CtrlPoint::~PLT_CtrlPoint()
{
    // Stop runs while the timer loop still exists, because it cancels timers on activeLoop_, which
    // may be the loop owned here. After that the loop is stopped and its thread joined.
    if (started_) Stop(ssdpListener_);
    if (ownLoop_) {
        ownLoop_->stop();
        if (ownLoopThread_.joinable()) ownLoopThread_.join();
    }
}

UPnPUrl PLT_CtrlPoint::MulticastSearchUrl()
{
    return *UPnPUrl::parse("http://239.255.255.250:1900/*");
}

uint64_t PLT_CtrlPoint::Now()
{
    // Leases, retry deadlines and quiet times are all measured on this one clock. The active
    // loop's clock comes first, so that times agree with the timers; the host clock serves when
    // there is no loop at all.
    platform::MainLoop* loop = activeLoop_ ? activeLoop_ : options_.loop;
    return loop ? loop->clock().nowNanos() : platform::Clock::host().nowNanos();
}

platform::MainLoop* PLT_CtrlPoint::TimerLoop()
{
    // A loop given at construction wins, then the process's main loop. Only without either does
    // the control point start a thread of its own. That loop is made once and reused after a
    // restart, as the destructor alone ends it.
    if (options_.loop) return options_.loop;
    if (platform::MainLoop::main()) return platform::MainLoop::main();
    if (!ownLoop_) {
        ownLoop_ = std::make_unique<platform::AsioMainLoop>();
        ownLoopThread_ = std::thread([loop = ownLoop_.get()] {
            pthread_setname_np(pthread_self(), "upnp-timers");
            loop->run();
        });
    }
    return ownLoop_.get();
}

// ---------------------------------------------------------------------------------------
// Start and stop

NPT_Result PLT_CtrlPoint::Start(PLT_SsdpListener* listener)
{
    if (started_) return NPT_ERROR_INVALID_STATE;
    // Callbacks reach the control point through weak_from_this(). Without a shared owner none of
    // them could lock it, and every answer would be lost.
    if (weak_from_this().expired()) {
        KRVNLog(this, "ERROR: control point must be owned by a shared pointer to start");
        return NPT_FAILURE;
    }
    {
        std::lock_guard runtime(runtimeMutex_);
        // Three pools, so that searches and description fetches do not use up the threads that
        // actions and subscriptions run on.
        taskManager_ = std::make_shared<PLT_TaskManager>(kMaxTasks, "upnp-task");
        fetchManager_ = std::make_shared<PLT_TaskManager>(kDescriptionFetchers, "upnp-fetch");
        searchManager_ = std::make_shared<PLT_TaskManager>(kMaxSearches, "upnp-search");
        PLT_HttpServer::Limits limits;
        limits.maxConnections = 50;
        limits.bindAddress = options_.eventServerAddress;
        // The devices kept are the ones whose events count: strangers never crowd them out.
        limits.isKnownHost = [weak = weak_from_this()](const std::string& host) {
            const auto self = weak.lock();
            return self && self->IsKnownDeviceHost(host);
        };
        eventServer_ = std::make_shared<PLT_HttpServer>(this, options_.eventServerFirstPort,
                                                        options_.eventServerLastPort, limits);
        // A failed event server does not end the start: searches, descriptions and actions do not
        // go through it, only incoming events do.
        if (eventServer_->Start() != NPT_SUCCESS) KRVNLog(this, "WARNING: event server did not start");
        activeLoop_ = TimerLoop();
        // Start and Stop both raise the generation. A timer callback left over from before a
        // restart holds an older number and does nothing, even though started_ is true again.
        const uint64_t generation = ++generation_;
        housekeepingTimer_ = activeLoop_->addRepeatingTimer(5s, [weak = weak_from_this(), generation] {
            auto self = weak.lock();
            if (self && self->started_ && self->generation_ == generation) self->DoHouseKeeping();
        });
    }
    ssdpListener_ = listener;
    if (listener) listener->AddListener(this);
    // Set before the search below, since Search and StartTaskAfter both refuse work while it is
    // false.
    started_ = true;
    // With search criteria, the result is that of the search, repeated every 50 s. A failure here
    // leaves the control point started, so Stop is still needed.
    if (!searchCriteria_.empty()) return Search(MulticastSearchUrl(), searchCriteria_, 5, 50s, 0ms);
    return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::Stop(PLT_SsdpListener* listener)
{
    // The exchange lets one caller through when two threads stop at once; the other gets
    // NPT_ERROR_INVALID_STATE.
    if (!started_.exchange(false)) return NPT_ERROR_INVALID_STATE;
    ++generation_;
    if (listener) listener->RemoveListener(this);
    // The caller may pass another listener than the one given to Start, or null; the one
    // registered at the start is detached either way.
    if (ssdpListener_ && ssdpListener_ != listener) ssdpListener_->RemoveListener(this);
    ssdpListener_ = nullptr;

    // Local copies let the server and the pools be stopped with runtimeMutex_ free. A task that is
    // finishing may call StartTaskAfter, which needs that mutex and then returns
    // NPT_ERROR_INVALID_STATE because started_ is false.
    std::shared_ptr<PLT_HttpServer> server;
    std::shared_ptr<PLT_TaskManager> tasks;
    std::shared_ptr<PLT_TaskManager> fetches;
    std::shared_ptr<PLT_TaskManager> searches;
    {
        std::lock_guard runtime(runtimeMutex_);
        server = eventServer_;
        tasks = taskManager_;
        fetches = fetchManager_;
        searches = searchManager_;
        if (activeLoop_) {
            activeLoop_->cancelTimer(housekeepingTimer_);
            // Tasks still waiting on the loop for their delay have not reached a pool, so aborting
            // the pools would not stop them.
            for (const auto id : delayedStarts_) activeLoop_->cancelTimer(id);
        }
        delayedStarts_.clear();
        housekeepingTimer_ = 0;
    }
    if (server) server->Stop();
    if (tasks) tasks->Abort();
    if (fetches) fetches->Abort();
    if (searches) searches->Abort();

    std::vector<std::shared_ptr<PLT_DeviceData>> roots;
    {
        std::lock_guard guard(lock_);
        roots = rootDevices_;
    }
    // The listeners are called on a copy without lock_ held by this method. The roots stay in the
    // list until all have been reported, so a listener can still look a device up.
    for (const auto& root : roots) NotifyDeviceRemoved(root);
    {
        std::lock_guard guard(lock_);
        rootDevices_.clear();
        subscribers_.clear();
        // The aborted description fetches will never finish: their keys must not stay
        // pending, or those devices could never be inspected again after a restart.
        pendingInspections_.clear();
        attempts_.clear();
        identityChecks_.clear();
        admission_.clear();
        rootsFull_ = false;
        hostsFull_.clear();
        // The requests under way were aborted with their pool. Without this reset,
        // ProcessHttpNotify would go on keeping events for subscriptions that never come.
        subscriptionsInFlight_ = 0;
    }
    std::lock_guard runtime(runtimeMutex_);
    eventServer_.reset();
    taskManager_.reset();
    fetchManager_.reset();
    searchManager_.reset();
    return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::GetPort(uint16_t& port)
{
    if (!started_) return NPT_ERROR_INVALID_STATE;
    std::lock_guard runtime(runtimeMutex_);
    // Port 0 means that there is no event server at the moment; the call still succeeds.
    port = eventServer_ ? eventServer_->GetPort() : 0;
    return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::StartTaskAfter(std::shared_ptr<PLT_Task> task, Duration delay, Lane lane, bool urgent)
{
    std::lock_guard runtime(runtimeMutex_);
    // Chooses the pool of a lane. It takes the control point as a parameter and captures nothing,
    // so the delayed callback can use it again on whatever pools exist when its time comes.
    const auto managerOf = [](PLT_CtrlPoint& self, Lane lane) -> const std::shared_ptr<PLT_TaskManager>& {
        switch (lane) {
        case Lane::Fetches:
            return self.fetchManager_;
        case Lane::Searches:
            return self.searchManager_;
        case Lane::Tasks:
            break;
        }
        return self.taskManager_;
    };
    const auto& manager = managerOf(*this, lane);
    if (!started_ || !manager) return NPT_ERROR_INVALID_STATE;
    // Fetches wait for their time in the fetchers' own queue, whatever keeps the main loop
    // busy; on a loop given at construction (tests' virtual time) they wait on that loop.
    if (delay.count() <= 0 || (lane == Lane::Fetches && !options_.loop))
        return manager->StartTask(std::move(task), delay, urgent);
    // What gets here is a delayed search or ordinary task, or a delayed fetch on a loop given at
    // construction. The generation is kept so that a start delayed across a Stop and restart is
    // dropped.
    const uint64_t generation = generation_;
    // The timer's id is known only when postAfter returns, but the callback needs it to erase its
    // own entry, so both share this holder. A callback that fires at once waits for runtimeMutex_,
    // by which time the id has been stored and inserted.
    auto id = std::make_shared<platform::MainLoop::TimerId>(0);
    *id = activeLoop_->postAfter(delay, [weak = weak_from_this(), task, generation, id, lane, urgent, managerOf] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard runtime(self->runtimeMutex_);
        self->delayedStarts_.erase(*id);
        const auto& manager = managerOf(*self, lane);
        if (!self->started_ || self->generation_ != generation || !manager) return;
        // The delay has passed on the loop already, so the pool gets the task without any.
        manager->StartTask(task, {}, urgent);
    });
    delayedStarts_.insert(*id);
    return NPT_SUCCESS;
}

std::shared_ptr<PLT_HttpClientTask> PLT_CtrlPoint::MakeClientTask()
{
    return std::make_shared<PLT_HttpClientTask>(options_.fetcher);
}

UPnPHttpFetcher::Request PLT_CtrlPoint::MakeRequest(const std::string& method, const UPnPUrl& url)
{
    UPnPHttpFetcher::Request request;
    request.method = method;
    request.url = url.toString();
    request.headers = UPnPHttpMessage::request(method, url.path());
    // Read for each request, so a new custom User-Agent applies from the next request on and those
    // already built keep theirs.
    request.headers.setHeader("User-Agent", *PLT_Constants::GetInstance().GetDefaultUserAgent());
    return request;
}

// ---------------------------------------------------------------------------------------
// Listeners, ignored keys, user agent

NPT_Result PLT_CtrlPoint::AddListener(PLT_CtrlPointListener* listener)
{
    std::lock_guard guard(lock_);
    // A null or already registered listener is passed over with NPT_SUCCESS, so one listener is
    // not called twice for the same event.
    if (listener && std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
    return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::RemoveListener(PLT_CtrlPointListener* listener)
{
    std::lock_guard guard(lock_);
    // Notification rounds work on their own copy of the list, so a removal counts from the next
    // round on.
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
    return NPT_SUCCESS;
}

void PLT_CtrlPoint::IgnoreUUID(const std::string& uuid)
{
    // The filter applies to SSDP messages and to sightings waiting for a fetch. A device known
    // already stays in the list, though its later goodbyes are passed over too, and a direct
    // InspectDevice is not filtered.
    std::lock_guard guard(ignoredMutex_);
    if (std::find(ignoredKeys_.begin(), ignoredKeys_.end(), uuid) == ignoredKeys_.end()) ignoredKeys_.push_back(uuid);
}

bool PLT_CtrlPoint::IsIgnored(const std::string& key)
{
    std::lock_guard guard(ignoredMutex_);
    return std::find(ignoredKeys_.begin(), ignoredKeys_.end(), key) != ignoredKeys_.end();
}

bool PLT_CtrlPoint::IsAtHost(const PLT_DeviceData& root, const std::string& address)
{
    const auto url = UPnPUrl::parse(root.GetDescriptionUrl());
    // A record without a readable address (made by hand) is taken as anywhere.
    return !url || url->host().empty() || UPnPText::lower(url->host()) == UPnPText::lower(address);
}

void PLT_CtrlPoint::SetCustomUserAgent(const std::string& userAgent)
{
    PLT_Constants::GetInstance().SetDefaultUserAgent(userAgent);
}

std::string PLT_CtrlPoint::GetCustomUserAgent()
{
    return *PLT_Constants::GetInstance().GetDefaultUserAgent();
}

// ---------------------------------------------------------------------------------------
// Searching

NPT_Result PLT_CtrlPoint::Search(const UPnPUrl& url, const std::string& target, unsigned int mx, Duration frequency,
                                 Duration initialDelay)
{
    // Sends the search from each usable address of each usable interface. NPT_SUCCESS means that
    // the interfaces could be listed, not that a search went out: addresses without a socket are
    // skipped.
    if (!started_) return NPT_ERROR_INVALID_STATE;
    std::string error;
    const auto interfaces = UPnPNetworkInterfaces::enumerate(&error);
    if (!error.empty()) {
        KRVNLog(this, "ERROR: cannot list the network interfaces: {}", error);
        return NPT_FAILURE;
    }
    std::vector<UPnPNetworkInterfaces::Interface> kept;
    for (const auto& interface : interfaces) {
        // Interfaces without an address and point-to-point links are left out. Others need
        // multicast, except loopback, which passes here but still has to offer multicast or
        // broadcast in the loop that sends.
        if (interface.addresses.empty() || interface.pointToPoint) continue;
        if (!interface.loopback && !interface.multicast) continue;
        if (!interface.loopback && interface.addresses.front() == "0.0.0.0") continue;
        kept.push_back(interface);
    }
    if (kept.empty()) {
        for (const auto& interface : interfaces) {
            if (interface.loopback && !interface.addresses.empty()) kept.push_back(interface);
        }
    }
    for (const auto& interface : kept) {
        if (!interface.multicast && !interface.broadcast) continue;
        for (const auto& address : interface.addresses) {
            // One socket and one task for each address, so an interface with two addresses sends
            // the search twice. A null task means that no port could be opened, and only that
            // address is lost.
            auto task = CreateSearchTask(url, target, mx, frequency, address);
            if (task) StartTaskAfter(task, initialDelay, Lane::Searches);
        }
    }
    return NPT_SUCCESS;
}

std::shared_ptr<PLT_SsdpSearchTask> PLT_CtrlPoint::CreateSearchTask(const UPnPUrl& url, const std::string& target,
                                                                    unsigned int mx, Duration frequency,
                                                                    const std::string& interfaceAddress)
{
    if (mx < 1) mx = 1;
    UPnPHttpMessage request = UPnPHttpMessage::request("M-SEARCH", url.path() == "/*" ? "*" : url.path());
    request.addHeader("MX", std::to_string(mx));
    request.addHeader("ST", target);
    request.addHeader("MAN", "\"ssdp:discover\"");
    request.addHeader("Connection", "close");
    request.addHeader("Host", url.host() + ":" + std::to_string(url.port()));
    // A repeating search runs at most every five seconds: 1000 ms becomes 5000 ms, the 50 s of
    // Start stay. Zero is left alone, because it means a single search.
    if (frequency.count() > 0 && frequency < 5000ms) frequency = 5000ms;

    auto task = std::make_shared<PLT_SsdpSearchTask>(this, std::move(request), url.host(), url.port(), frequency);
    std::string lastError;
    // Each pass draws a new port, and a draw that is skipped or cannot be opened counts as one of
    // the 20. The last socket error is kept for the warning.
    for (int pick = 0; pick < 20; ++pick) {
        uint16_t port = 0;
        {
            std::lock_guard guard(randomMutex_);
            // The remainder lies between 0 and 14999, so ports run from 1024 to 16023: a draw of
            // 30001 leaves 1 and gives port 1025. The mutex is there because the random engine
            // changes with each draw and searches may come from several threads.
            port = static_cast<uint16_t>(1024 + std::uniform_int_distribution<unsigned>(0, 0x7fffffff)(random_) % 15000);
        }
        // Port 1900 belongs to SSDP itself, where the runtime listens by default, so a search does
        // not take it; 8080 to 8083 are passed over as well.
        if (port == 1900 || (port >= 8080 && port <= 8083)) continue;
        if (task->OpenSocket(interfaceAddress, PLT_Constants::GetInstance().GetSearchMulticastTimeToLive(), port,
                             &lastError))
            return task;
    }
    KRVNLog(this, "WARNING: no search socket on {} after 20 tries: {}", interfaceAddress, lastError);
    return nullptr;
}

NPT_Result PLT_CtrlPoint::Discover(const UPnPUrl& url, const std::string& target, unsigned int mx, Duration frequency,
                                   Duration initialDelay)
{
    // Unlike Search, this opens one socket, with an empty interface address and port 0 in place of
    // each address and a drawn port, and adds the User-Agent header. A socket that cannot be
    // opened is reported to the caller as NPT_FAILURE.
    if (!started_) return NPT_ERROR_INVALID_STATE;
    if (mx < 1) mx = 1;
    UPnPHttpMessage request = UPnPHttpMessage::request("M-SEARCH", url.path() == "/*" ? "*" : url.path());
    request.addHeader("MX", std::to_string(mx));
    request.addHeader("ST", target);
    request.addHeader("MAN", "\"ssdp:discover\"");
    request.addHeader("User-Agent", GetCustomUserAgent());
    request.addHeader("Host", url.host() + ":" + std::to_string(url.port()));
    if (frequency.count() > 0 && frequency < 5000ms) frequency = 5000ms;
    auto task = std::make_shared<PLT_SsdpSearchTask>(this, std::move(request), url.host(), url.port(), frequency);
    std::string error;
    if (!task->OpenSocket("", 0, 0, &error)) {
        KRVNLog(this, "WARNING: no discovery socket: {}", error);
        return NPT_FAILURE;
    }
    return StartTaskAfter(task, initialDelay, Lane::Searches);
}

// ---------------------------------------------------------------------------------------
// SSDP traffic

NPT_Result PLT_CtrlPoint::ProcessSsdpSearchResponse(NPT_Result result, const UPnPPacketContext& context,
                                                    const UPnPHttpMessage* response)
{
    if (result != NPT_SUCCESS) return result;
    if (!response) return NPT_ERROR_INVALID_PARAMETERS;
    if (response->status() < 200 || response->status() > 299) return NPT_FAILURE;
    const std::string* st = response->header("ST");
    const std::string* usn = response->header("USN");
    const std::string* ext = response->header("EXT");
    // UPnP requires EXT in a search answer but gives it no value, so only its presence counts.
    if (!st || !usn || !ext) return NPT_ERROR_INVALID_PARAMETERS;

    std::string key;
    // These answers carry a USN without a separate type, so all that follows the first five
    // characters is the key: "uuid:roku:ecp:X1" gives "roku:ecp:X1". The same goes for a search by
    // uuid, where USN and ST are equal.
    if (UPnPText::iequals(*st, "roku:ecp") || UPnPText::iequals(*st, "urn:dial-multiscreen-org:device:dial:1") ||
        UPnPText::iequals(*st, "urn:dial-multiscreen-org:service:dial:1") || UPnPText::iequals(*usn, *st)) {
        if (usn->size() <= 5) return NPT_FAILURE;
        key = usn->substr(5);
    } else {
        std::string id;
        std::string type;
        const std::string_view text(*usn);
        // The second attempt, ten characters in, takes a doubled prefix. For "uuid:uuid:abc::type"
        // the read from 5 finds "uuid" followed by a single ':' and fails; the read from 10 gives
        // the id "abc".
        if (!(text.size() > 5 && readUsn(text.substr(5), id, type)) &&
            !(text.size() > 10 && readUsn(text.substr(10), id, type)))
            return NPT_FAILURE;
        // The type in the USN has to be the one the answer claims in ST, or the answer is refused.
        if (!UPnPText::iequals(type, *st)) return NPT_FAILURE;
        key = id;
    }
    if (IsIgnored(key)) return NPT_SUCCESS;
    return ProcessSsdpMessage(*response, context, key);
}

NPT_Result PLT_CtrlPoint::OnSsdpPacket(const UPnPHttpMessage& request, const UPnPPacketContext& context)
{
    return ProcessSsdpNotify(request, context);
}

NPT_Result PLT_CtrlPoint::ProcessSsdpNotify(const UPnPHttpMessage& request, const UPnPPacketContext& context)
{
    // Only the multicast announcement "NOTIFY * HTTP/1.1" is taken; other requests heard on the
    // SSDP port, such as the searches of others, end here.
    if (!request.isRequest() || request.method() != "NOTIFY" || request.target() != "*" ||
        request.protocol() != "HTTP/1.1")
        return NPT_FAILURE;
    const std::string* nts = request.header("NTS");
    const std::string* nt = request.header("NT");
    if (!nts || !nt) return NPT_ERROR_INVALID_PARAMETERS;
    const std::string* usn = request.header("USN");
    if (!usn) return NPT_ERROR_INVALID_PARAMETERS;

    std::string key;
    // A device announcing its bare uuid sends the same text in NT and USN, and the key follows its
    // five-character prefix.
    if (*usn == *nt) {
        if (usn->size() <= 5) return NPT_FAILURE;
        key = usn->substr(5);
    } else {
        const size_t separator = usn->find("::");
        // Exactly one "::" is accepted, and what follows it must be the NT:
        // "uuid:abc::upnp:rootdevice" with the NT "upnp:rootdevice" gives the key "abc".
        if (separator == std::string::npos || usn->find("::", separator + 2) != std::string::npos)
            return NPT_FAILURE;
        const std::string first = usn->substr(0, separator);
        if (!UPnPText::iequals(usn->substr(separator + 2), *nt) || first.size() <= 5) return NPT_FAILURE;
        key = first.substr(5);
    }
    if (IsIgnored(key)) return NPT_SUCCESS;

    if (UPnPText::iequals(*nts, "ssdp:byebye")) {
        std::lock_guard guard(lock_);
        std::shared_ptr<PLT_DeviceData> root;
        // The root is asked for, so a goodbye under an embedded device's uuid removes the whole
        // device. A goodbye from a device that is not known succeeds and does nothing.
        if (FindDevice(key, root, true) == NPT_SUCCESS) {
            if (!IsAtHost(*root, context.remoteAddress)) {
                // Another address says goodbye in its name: the device may have moved there
                // (some stacks say goodbye as they come up). Whether it is still where it is
                // known decides.
                CheckIdentityLocked(root, context.remoteAddress, std::nullopt);
                return NPT_SUCCESS;
            }
            KRVNLog(this, "Device {} ({}) said goodbye", root->GetFriendlyName(), root->GetUUID());
            RemoveDevice(root);
        }
        return NPT_SUCCESS;
    }
    // Whatever NTS is not a goodbye counts as a sighting, and from here on it is handled like a
    // search answer.
    return ProcessSsdpMessage(request, context, key);
}

NPT_Result PLT_CtrlPoint::ProcessSsdpMessage(const UPnPHttpMessage& message, const UPnPPacketContext& context,
                                             const std::string& uuid)
{
    std::lock_guard guard(lock_);
    if (IsIgnored(uuid)) return NPT_SUCCESS;
    const std::string* location = message.header("Location");
    if (!location) return NPT_ERROR_INVALID_PARAMETERS;
    auto url = UPnPUrl::parse(*location);
    if (!url) return NPT_FAILURE;
    const std::string host = UPnPText::lower(url->host());
    // A device that names itself by a loopback name means its own machine. Putting the sender's
    // address in its place lets the location pass the check below and makes the fetch go to the
    // device.
    if (host == "localhost" || host == "127.0.0.1") url->setHost(context.remoteAddress);
    // A description is fetched only from the device that announced it. (The line names no
    // device: a flood of them from one sender is one line repeated, which the log counts.)
    if (url->host() != context.remoteAddress) {
        KRVNLog(this, "WARNING: ignoring a device sighted from {}: its location {} names another host",
                context.remoteAddress, *location);
        return NPT_FAILURE;
    }

    // The default lease of 1800 s stays when Cache-Control is missing, does not begin with
    // "max-age=" or has no digits after it.
    uint32_t lease = PLT_Constants::GetInstance().GetDefaultSubscribeLease();
    if (const std::string* cacheControl = message.header("Cache-Control");
        cacheControl && UPnPText::istartsWith(*cacheControl, "max-age=")) {
        const std::string_view digits = std::string_view(*cacheControl).substr(8);
        uint32_t value = 0;
        // Reading stops at the first character that is not a digit, so "max-age=120, private"
        // gives 120.
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error == std::errc() && end != digits.data()) lease = value;
        // A number too large to read is as long as the longest lease taken.
        if (error == std::errc::result_out_of_range) lease = kMaxLeaseSeconds;
    }
    // No announcement keeps a device for longer than a day without being renewed.
    lease = std::min(lease, kMaxLeaseSeconds);

    std::shared_ptr<PLT_DeviceData> device;
    if (FindDevice(uuid, device, false) == NPT_SUCCESS) {
        // Only the device's own address keeps it alive: another host sighted under its
        // identity neither renews it nor is fetched while it is known.
        std::shared_ptr<PLT_DeviceData> root;
        if (FindDevice(uuid, root, true) == NPT_SUCCESS && !IsAtHost(*root, context.remoteAddress)) {
            // The device itself, come back at a new address, or another host under its
            // identity: the one known is asked whether it still answers.
            CheckIdentityLocked(root, context.remoteAddress, Newcomer{url->toString(), uuid, lease});
            return NPT_SUCCESS;
        }
        device->SetLeaseTime(lease, Now());
        return NPT_SUCCESS;
    }
    // A key that is not known yet goes on to a description fetch; the device enters the list when
    // the description has been read.
    return InspectDevice(*url, uuid, lease);
}

// ---------------------------------------------------------------------------------------
// Descriptions

NPT_Result PLT_CtrlPoint::InspectDevice(const UPnPUrl& location, const std::string& uuid, uint32_t leaseSeconds)
{
    std::lock_guard guard(lock_);
    // The fetch is held back by 500 ms. Whether the device is preferred is looked up here and
    // handed on, as the other callers of InspectDeviceLocked decide it for themselves.
    return InspectDeviceLocked(location, uuid, leaseSeconds, IsPreferred(uuid), 500ms);
}

// Decides whether a sighting leads to a fetch; the caller holds lock_. NPT_SUCCESS also covers a
// description that is being fetched, waits its turn or failed lately. NPT_FAILURE means an
// unusable URL, a stopped control point, no room, a sighting the admission dropped or a fetch that
// could not start.
NPT_Result PLT_CtrlPoint::InspectDeviceLocked(const UPnPUrl& location, const std::string& uuid, uint32_t leaseSeconds,
                                              bool preferred, Duration delay)
{
    if (!location.isValid()) return NPT_FAILURE;
    if (!location.isHttp()) {
        KRVNLog(this, "WARNING: not inspecting a device: its description URL {} is not http", location.toString());
        return NPT_FAILURE;
    }
    if (!started_) return NPT_FAILURE;
    if (preferred) {
        // Its description waits in the line already, sighted first under another identity of
        // its host's (its root, say) as a stranger's: it goes ahead now, as a known device's.
        if (auto waited = admission_.promote(location.toString())) {
            // The fetch keeps the key under which the description waited, which may differ from
            // uuid, so that the answer finds its pending entry and its record of attempts.
            if (const auto attempts = attempts_.find(waited->key); attempts != attempts_.end()) {
                attempts->second.preferred = true;
            } else {
                BeginAttemptsLocked(waited->key, waited->location, waited->leaseSeconds, true);
            }
            // A promoted description holds a place with its host, so a failed start must give it
            // back as well as drop the key.
            if (StartDescriptionFetchLocked(location, waited->key, waited->leaseSeconds, delay, true) != NPT_SUCCESS) {
                EndPendingLocked(waited->key);
                attempts_.erase(waited->key);
                FinishInspection(waited->location, false);
                return NPT_FAILURE;
            }
            return NPT_SUCCESS;
        }
    }
    const std::string where = location.toString();
    bool beside = false;
    if (IsPendingLocked(uuid)) {
        const auto attempts = attempts_.find(uuid);
        // The same location, or a pending key without a record of attempts, leaves nothing to
        // decide: the fetch under way will answer for this sighting too.
        if (attempts == attempts_.end() || attempts->second.location == where) return NPT_SUCCESS;
        if (admission_.isResting(attempts->second.location)) {
            // Its description failed at another location and waits to be fetched again there
            // (a television remembered at a port it no longer serves, say): this sighting,
            // newer, is fetched instead.
            KRVNLog(this,
                    "{} is sighted at {} while its description at {} waits to be fetched again: it is fetched at {}",
                    uuid, where, attempts->second.location, where);
            // The retry already scheduled cannot be recalled. It finds its location no longer
            // resting and returns without fetching.
            admission_.forgetRest(attempts->second.location);
            attempts_.erase(attempts);
            EndPendingLocked(uuid);
        } else if (preferred && !attempts->second.beside) {
            // A known device asked for at another location (a television remembered at an
            // address it left while the program was closed): it is fetched where it is sighted
            // too, at once, and the first description that comes wins. The other location is
            // not tried again; nor is a third one fetched beside the two.
            KRVNLog(this, "{} is sighted at {} while its description is asked for at {}: it is fetched at {} too", uuid,
                    where, attempts->second.location, where);
            delay = 0ms;
            beside = true;
        } else {
            return NPT_SUCCESS; // under way already
        }
    }
    // Room is checked before the admission, so a sighting that is refused here never takes a place
    // that would have to be given back.
    if (!HasRoomForRootLocked(uuid, location.host(), preferred)) return NPT_FAILURE;
    // An admitted location holds a place until FinishInspection or a rest gives it back. The paths
    // that follow an admission must do one or the other, or sightings waiting behind it would stay
    // there.
    switch (admission_.admit({where, location.host(), uuid, leaseSeconds}, Now(), preferred)) {
    case UPnPFetchAdmission::Verdict::AlreadyFetching:
        // Fetched under another of its host's identities, as a stranger's maybe (its root
        // sighted first): a known device's fetch goes ahead of the strangers' from now on.
        if (preferred) HastenDescriptionFetchLocked(where);
        return NPT_SUCCESS;
    case UPnPFetchAdmission::Verdict::RecentlyFailed:
        return NPT_SUCCESS;
    case UPnPFetchAdmission::Verdict::Dropped:
        return NPT_FAILURE;
    case UPnPFetchAdmission::Verdict::Waiting:
        // Its turn comes when a place of its host is given back.
        if (!IsPendingLocked(uuid)) pendingInspections_.push_back(uuid);
        BeginAttemptsLocked(uuid, where, leaseSeconds, preferred);
        return NPT_SUCCESS;
    case UPnPFetchAdmission::Verdict::Admitted:
        break;
    }
    if (StartDescriptionFetchLocked(location, uuid, leaseSeconds, delay, preferred) != NPT_SUCCESS) {
        FinishInspection(where, false);
        return NPT_FAILURE;
    }
    // The new record makes this location the current one for the key. If an earlier fetch at
    // another location fails later, IsSupersededLocked holds for it, and it gives back its place
    // without a retry.
    BeginAttemptsLocked(uuid, where, leaseSeconds, preferred);
    // Set after BeginAttemptsLocked, which resets the whole record. The flag is what turns down a
    // third location.
    attempts_[uuid].beside = beside;
    return NPT_SUCCESS;
}

bool PLT_CtrlPoint::IsPendingLocked(const std::string& uuid) const
{
    return std::find(pendingInspections_.begin(), pendingInspections_.end(), uuid) != pendingInspections_.end();
}

bool PLT_CtrlPoint::IsSupersededLocked(const std::string& uuid, const std::string& location) const
{
    const auto attempts = attempts_.find(uuid);
    // A key without a record is not superseded, so a failure then goes through the usual clean-up.
    return attempts != attempts_.end() && attempts->second.location != location;
}

void PLT_CtrlPoint::EndPendingLocked(const std::string& uuid)
{
    pendingInspections_.erase(std::remove(pendingInspections_.begin(), pendingInspections_.end(), uuid),
                              pendingInspections_.end());
}

void PLT_CtrlPoint::BeginAttemptsLocked(const std::string& uuid, const std::string& location, uint32_t leaseSeconds,
                                        bool preferred)
{
    Attempts& attempts = attempts_[uuid];
    // Starting over clears the retry count and the mark for a second location.
    attempts = Attempts{};
    attempts.location = location;
    // Retries end with the lease: for 1800 s, none is scheduled that would begin more than 1800 s
    // from now.
    attempts.deadlineNanos = Now() + uint64_t{leaseSeconds} * kSecond;
    attempts.preferred = preferred;
}

NPT_Result PLT_CtrlPoint::StartDescriptionFetchLocked(const UPnPUrl& location, const std::string& uuid,
                                                      uint32_t leaseSeconds, Duration delay, bool urgent)
{
    // On a retry the key is pending already. Remembering that keeps it in the list once, and a
    // failed start removes only an entry added here.
    const bool wasPending = IsPendingLocked(uuid);
    if (!wasPending) pendingInspections_.push_back(uuid);
    auto task = MakeClientTask();
    auto request = MakeRequest("GET", location);
    request.connectTimeout = kDescriptionConnectTimeout;
    request.timeout = kDescriptionTimeout;
    // The answer comes back through a weak pointer, so a control point destroyed meanwhile is not
    // kept alive and the answer is dropped.
    task->AddRequest(std::move(request),
                     [weak = weak_from_this(), leaseSeconds, uuid](const UPnPHttpFetcher::Request& sent,
                                                                   const UPnPHttpFetcher::Result& response) {
                         if (auto self = weak.lock())
                             self->ProcessGetDescriptionResponse(response.result, sent, response, leaseSeconds, uuid);
                     });
    if (StartTaskAfter(task, delay, Lane::Fetches, urgent) != NPT_SUCCESS) {
        if (!wasPending) EndPendingLocked(uuid);
        return NPT_FAILURE;
    }
    // The map does not own the tasks; it lets HastenDescriptionFetchLocked find one by its
    // location. Entries of finished tasks are swept out whenever a new one is added.
    std::erase_if(descriptionFetches_, [](const auto& entry) { return entry.second.expired(); });
    descriptionFetches_[location.toString()] = task;
    return NPT_SUCCESS;
}

void PLT_CtrlPoint::HastenDescriptionFetchLocked(const std::string& location)
{
    // Several keys may share a location, since a host announces its root and its services
    // separately; the record of each that names this location is raised.
    for (auto& [key, attempts] : attempts_) {
        if (attempts.location == location) attempts.preferred = true; // its tries and bounds too
    }
    const auto fetch = descriptionFetches_.find(location);
    const auto task = fetch == descriptionFetches_.end() ? nullptr : fetch->second.lock();
    // A task that is gone or already urgent needs no second push to the front.
    if (!task || task->IsUrgent()) return;
    std::lock_guard runtime(runtimeMutex_);
    if (fetchManager_) fetchManager_->Hasten(task);
}

namespace {

// Runs a step of the control point's own on a fetcher (a retry's turn).
class PLT_StepTask final : public PLT_Task {
public:
    explicit PLT_StepTask(std::function<void()> step) : step_(std::move(step)) {}

protected:
    void DoRun() override
    {
        // A step whose task is being aborted when it gets to run is skipped, so no retry begins
        // while the pools shut down.
        if (!IsAborting()) step_();
    }

private:
    std::function<void()> step_;
};

} // namespace

// Returns true when another try is scheduled; the key then stays pending and the place has been
// given back. On false the record of attempts is gone, and the caller ends the pending entry and
// finishes the inspection.
bool PLT_CtrlPoint::RetryDescriptionLocked(const std::string& location, const std::string& uuid, uint32_t leaseSeconds)
{
    const auto found = attempts_.find(uuid);
    if (found == attempts_.end()) return false;
    Attempts& attempts = found->second;
    // The wait doubles with each retry: one, two, then four times the first delay. The shift stays
    // small because the count is held under kDescriptionRetries.
    const Duration delay = kFirstRetryDelay * (1 << attempts.retries);
    const auto url = UPnPUrl::parse(location);
    // A retry that would begin after the device's lease has run out is not made, even with tries
    // left.
    if (!url || attempts.retries >= kDescriptionRetries ||
        Now() + static_cast<uint64_t>(std::chrono::nanoseconds(delay).count()) > attempts.deadlineNanos) {
        attempts_.erase(found);
        return false;
    }
    ++attempts.retries;
    // The place is given back while the description waits: at its time it takes one again, or
    // waits its turn.
    const uint64_t generation = generation_;
    auto resume = std::make_shared<PLT_StepTask>([weak = weak_from_this(), location, uuid, leaseSeconds, generation] {
        if (auto self = weak.lock(); self && self->generation_ == generation)
            self->ResumeDescriptionFetch(location, uuid, leaseSeconds);
    });
    if (StartTaskAfter(resume, delay, Lane::Fetches, true) != NPT_SUCCESS) {
        attempts_.erase(uuid);
        return false;
    }
    // The first fetch counts as a try, so the first retry is logged as try 2.
    KRVNLog(this, "The description of {} at {} is fetched again in {} s (try {} of {})", uuid, location,
            delay.count() / 1000, attempts.retries + 1, kDescriptionRetries + 1);
    // While the location rests, the key is still pending with the same location on record, so a
    // repeated sighting there starts nothing. The place given back goes at once to the next
    // sighting in line.
    FetchWaitingLocked(admission_.rest(location));
    return true;
}

void PLT_CtrlPoint::ResumeDescriptionFetch(const std::string& location, const std::string& uuid, uint32_t leaseSeconds)
{
    std::lock_guard guard(lock_);
    // Its rest ended without this try: the device is fetched at another location since.
    if (!admission_.isResting(location)) return;
    const auto found = attempts_.find(uuid);
    const auto url = UPnPUrl::parse(location);
    // Stopped meanwhile, or the record is gone: the key must not stay pending, or the device could
    // not be inspected again.
    if (!started_ || found == attempts_.end() || !url) {
        EndPendingLocked(uuid);
        attempts_.erase(uuid);
        return;
    }
    const bool preferred = found->second.preferred;
    // The place was given back for the rest, so it has to be asked for again. Waiting keeps the
    // key and its record for its turn; the other verdicts and a failed start fall through to the
    // clean-up at the end.
    switch (admission_.resume({location, url->host(), uuid, leaseSeconds}, Now(), preferred)) {
    case UPnPFetchAdmission::Verdict::Admitted:
        if (StartDescriptionFetchLocked(*url, uuid, leaseSeconds, 0ms, preferred) == NPT_SUCCESS) return;
        FinishInspection(location, false);
        break;
    case UPnPFetchAdmission::Verdict::Waiting:
        return;
    default:
        break;
    }
    EndPendingLocked(uuid);
    attempts_.erase(uuid);
}

// Passes a free place to the next sighting in line; the caller holds lock_. A loop is used because
// a sighting may be refused on its turn, and its place then goes to the one behind it.
void PLT_CtrlPoint::FetchWaitingLocked(std::optional<UPnPFetchAdmission::Sighting> next)
{
    while (next) {
        const UPnPFetchAdmission::Sighting sighting = std::move(*next);
        // Emptied before the checks, so that the continue after a successful start ends the loop;
        // only a refused sighting fills it again.
        next.reset();
        const auto url = UPnPUrl::parse(sighting.location);
        const auto attempts = attempts_.find(sighting.key);
        const bool preferred = attempts != attempts_.end() && attempts->second.preferred;
        std::shared_ptr<PLT_DeviceData> known;
        // Known by now (under another of its sightings), or no room left for it: not fetched.
        const bool fetch = started_ && url && !IsIgnored(sighting.key) &&
                           FindDevice(sighting.key, known, false) != NPT_SUCCESS &&
                           HasRoomForRootLocked(sighting.key, sighting.host, preferred);
        if (fetch &&
            StartDescriptionFetchLocked(*url, sighting.key, sighting.leaseSeconds, 0ms, preferred) == NPT_SUCCESS)
            continue;
        EndPendingLocked(sighting.key);
        attempts_.erase(sighting.key);
        // Reported as not failed: the description was never asked for, so its location should not
        // count as one that did not answer.
        next = admission_.finished(sighting.location, false, Now());
    }
}

void PLT_CtrlPoint::PreferDevice(const std::string& uuid)
{
    if (uuid.empty()) return;
    std::lock_guard guard(preferredMutex_);
    // Preferring a device again changes nothing, not even its age in the order.
    if (!preferred_.insert(uuid).second) return;
    preferredOrder_.push_back(uuid);
    // Past the limit the device that was added first loses its preference, whether or not it was
    // seen since.
    if (preferredOrder_.size() > kMaxPreferredDevices) {
        preferred_.erase(preferredOrder_.front());
        preferredOrder_.pop_front();
    }
}

void PLT_CtrlPoint::SetReachProbe(ReachProbe probe)
{
    std::lock_guard guard(reachProbeMutex_);
    reachProbe_ = std::move(probe);
}

bool PLT_CtrlPoint::IsPreferred(const std::string& uuid)
{
    std::lock_guard guard(preferredMutex_);
    return preferred_.contains(uuid);
}

bool PLT_CtrlPoint::IsPreferredRoot(PLT_DeviceData& root)
{
    // A root counts as preferred when any device inside it does, at any depth, since a remembered
    // uuid may be that of an embedded device.
    if (IsPreferred(root.GetUUID())) return true;
    return std::any_of(root.GetEmbeddedDevices().begin(), root.GetEmbeddedDevices().end(),
                       [this](const auto& embedded) { return IsPreferredRoot(*embedded); });
}

void PLT_CtrlPoint::FinishInspection(const std::string& location, bool failed)
{
    std::lock_guard guard(lock_);
    // Giving a place back and handing it on are one step under lock_, so a place cannot stay idle
    // while a sighting waits for it.
    FetchWaitingLocked(admission_.finished(location, failed, Now()));
}

bool PLT_CtrlPoint::HasRoomForRootLocked(const std::string& refused, const std::string& host, bool preferred)
{
    // Preferred devices pass both limits, so a list filled by others cannot shut out a remembered
    // television.
    if (preferred) return true;
    if (rootDevices_.size() >= options_.maxRootDevices) {
        // The flag keeps the warning to one line for each time the list fills up. It is cleared
        // once a sighting finds room again.
        if (!rootsFull_) {
            rootsFull_ = true;
            KRVNLog(this, "WARNING: {} UPnP devices are known, as many as are kept: {} and any other new device are "
                          "not taken until one leaves",
                    options_.maxRootDevices, refused);
        }
        return false;
    }
    rootsFull_ = false;
    // Counted from the list itself, so devices that left by any path free their share without
    // extra bookkeeping.
    const size_t ofHost = static_cast<size_t>(std::count_if(rootDevices_.begin(), rootDevices_.end(), [&](const auto& root) {
        return root->GetDescriptionURL().host() == host;
    }));
    if (ofHost >= options_.maxRootDevicesPerHost) {
        // Warns once for each host; the entry is erased below when the host has room again, which
        // allows a new warning.
        if (hostsFull_.insert(host).second) {
            KRVNLog(this, "WARNING: {} UPnP devices of {} are known, as many as one host may have: {} and its other new "
                          "devices are not taken until one leaves",
                    ofHost, host, refused);
        }
        return false;
    }
    hostsFull_.erase(host);
    return true;
}

// Turns a fetched description into a root device. Each way out must deal with the place held for
// request.url: it is finished here, given back by a retry's rest, or left to the completion of the
// service description task.
NPT_Result PLT_CtrlPoint::ProcessGetDescriptionResponse(NPT_Result result, const UPnPHttpFetcher::Request& request,
                                                        const UPnPHttpFetcher::Result& response, uint32_t leaseSeconds,
                                                        const std::string& uuid)
{
    std::lock_guard guard(lock_);
    if (result != NPT_SUCCESS || !response.hasResponse) {
        KRVNLog(this, "WARNING: description of {} at {} not fetched: {} {}", uuid, request.url, NPT_ResultText(result),
                response.error);
        // Another location has become the current one for this key. The key stays pending for that
        // fetch, and only this fetch's place is given back.
        if (IsSupersededLocked(uuid, request.url)) {
            FinishInspection(request.url, true);
            return result != NPT_SUCCESS ? result : NPT_FAILURE;
        }
        // One that gave no answer in time is not tried again at once: a host that holds its
        // connections would hold a fetcher for each try.
        if (result == NPT_ERROR_TIMEOUT) attempts_.erase(uuid);
        if (!RetryDescriptionLocked(request.url, uuid, leaseSeconds)) {
            EndPendingLocked(uuid);
            FinishInspection(request.url, true);
        }
        // An exchange that succeeded but brought no response must not be returned as a success.
        return result != NPT_SUCCESS ? result : NPT_FAILURE;
    }
    const auto url = UPnPUrl::parse(request.url);
    std::shared_ptr<PLT_DeviceData> root;
    if (!url || PLT_DeviceData::SetDescription(root, leaseSeconds, *url, response.response.body(),
                                               response.localAddress, Now()) != NPT_SUCCESS) {
        KRVNLog(this, "ERROR: unreadable description of {} at {} (status {})", uuid, request.url,
                response.response.status());
        if (IsSupersededLocked(uuid, request.url)) {
            FinishInspection(request.url, true);
            return NPT_FAILURE;
        }
        // A server that refused (not up yet, or not ready to describe the device) may answer
        // in a moment; a description it gave that cannot be read will not get better.
        const int status = response.response.status();
        // Dropping the record rules out the retry for a 2xx answer; for other statuses, such as
        // 503, it stays and the fetch is tried again.
        if (status >= 200 && status <= 299) attempts_.erase(uuid);
        if (!RetryDescriptionLocked(request.url, uuid, leaseSeconds)) {
            EndPendingLocked(uuid);
            FinishInspection(request.url, true);
        }
        return NPT_FAILURE;
    }
    // The key is no longer pending, whatever follows.
    EndPendingLocked(uuid);
    // Read before the record is erased, since the fetch may have been made a preferred one after
    // it began. Without a record the list of preferred devices decides.
    const bool preferred = attempts_.contains(uuid) ? attempts_[uuid].preferred : IsPreferred(uuid);
    attempts_.erase(uuid);
    if (root->GetIgnoredServiceCount() > 0 || root->GetIgnoredDeviceCount() > 0) {
        KRVNLog(this, "WARNING: the description of {} at {} lists more than is taken ({} services a device, {} embedded "
                      "devices): {} services and {} devices beyond are ignored",
                root->GetUUID(), request.url, PLT_DeviceData::kMaxServicesPerDevice,
                PLT_DeviceData::kMaxEmbeddedDevices, root->GetIgnoredServiceCount(), root->GetIgnoredDeviceCount());
    }
    if (const std::string* applicationUrl = response.response.header("Application-URL");
        applicationUrl && response.response.status() == 200) {
        // The application URL is kept only when it points back at the same device over http.
        const auto parsed = UPnPUrl::parse(*applicationUrl);
        if (parsed && parsed->isHttp() && parsed->host() == url->host()) {
            root->SetURLApplication(*applicationUrl);
        } else {
            KRVNLog(this, "WARNING: ignoring Application-URL {} of {}: not an http URL on {}", *applicationUrl,
                    root->GetUUID(), url->host());
        }
    }
    std::shared_ptr<PLT_DeviceData> existing;
    // The key sighted may differ from the uuid in the description, and two locations may have been
    // fetched side by side. The record that came first stays and this one is dropped.
    if (FindDevice(root->GetUUID(), existing, false) == NPT_SUCCESS) {
        FinishInspection(request.url, false);
        return NPT_SUCCESS;
    }
    // Checked again because other devices may have joined during the fetch, and because only now
    // is the root's own uuid known and can count as preferred.
    if (!HasRoomForRootLocked(root->GetUUID(), url->host(), preferred || IsPreferred(root->GetUUID()))) {
        FinishInspection(request.url, false);
        return NPT_FAILURE;
    }

    // Listed before its services are read, because ProcessGetSCPDResponse looks the root up and
    // ignores answers for one that is not listed. The listeners hear of it later, through
    // AddDevice.
    rootDevices_.push_back(root);
    const std::string& type = root->GetType();
    // These types are announced at once, without fetching their service descriptions.
    if (type.starts_with("urn:schemas-upnp-org:device:tvdevice:1") || isDialDeviceOrServiceType(type)) {
        AddDevice(root);
        FinishInspection(request.url, false);
        return NPT_SUCCESS;
    }
    auto task = MakeClientTask();
    if (const NPT_Result fetch = FetchDeviceSCPDs(task, root, 0); fetch != NPT_SUCCESS) {
        KRVNLog(this, "WARNING: service descriptions of {} cannot be fetched: {}", root->GetUUID(),
                NPT_ResultText(fetch));
        FinishInspection(request.url, true);
        return fetch;
    }
    // The place the description took is given back when its service descriptions are done;
    // a root they removed counts as failed.
    task->SetTimeLimit(kServiceDescriptionsTimeLimit);
    task->SetCompletion([weak = weak_from_this(), location = request.url, kept = std::weak_ptr(root)] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->lock_);
        const auto root = kept.lock();
        const bool known = root && std::find(self->rootDevices_.begin(), self->rootDevices_.end(), root) !=
                                       self->rootDevices_.end();
        self->FinishInspection(location, !known);
    });
    // The delay is 100 ms for a root without embedded devices and 1000 ms for one with some.
    const NPT_Result started =
        StartTaskAfter(task, root->GetEmbeddedDevices().empty() ? 100ms : 1000ms, Lane::Fetches, preferred);
    // A task that was not started will not run its completion, so the place is given back here.
    if (started != NPT_SUCCESS) FinishInspection(request.url, false);
    return started;
}

NPT_Result PLT_CtrlPoint::FetchDeviceSCPDs(const std::shared_ptr<PLT_HttpClientTask>& task,
                                           const std::shared_ptr<PLT_DeviceData>& device, int depth)
{
    // Limits the recursion: with the root at depth 0, a device at depth 5 may have services but no
    // further devices. One tree that is too deep fails the whole call.
    if (depth >= 5 && !device->GetEmbeddedDevices().empty()) return NPT_FAILURE;
    // Embedded devices come before the device itself, and all requests join the one task, so a
    // single completion covers the whole tree.
    for (const auto& embedded : device->GetEmbeddedDevices()) {
        if (const NPT_Result result = FetchDeviceSCPDs(task, embedded, depth + 1); result != NPT_SUCCESS) return result;
    }
    for (const auto& service : device->GetServices()) {
        const auto url = service->GetAbsoluteSCPDURL();
        // One unusable URL ends the collection with an error, and the caller then does not start
        // the task.
        if (!url || !url->isValid()) return NPT_ERROR_INVALID_SYNTAX;
        auto request = MakeRequest("GET", *url);
        request.connectTimeout = kDescriptionConnectTimeout;
        request.timeout = kDescriptionTimeout;
        // The device is held weakly, so one that is removed while its descriptions are fetched can
        // go; its later answers then arrive with a null device.
        task->AddRequest(std::move(request),
                         [weak = weak_from_this(), owner = std::weak_ptr<PLT_DeviceData>(device)](
                             const UPnPHttpFetcher::Request& request, const UPnPHttpFetcher::Result& response) {
                             if (auto self = weak.lock())
                                 self->ProcessGetSCPDResponse(response.result, request, response, owner.lock());
                         });
    }
    return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::ProcessGetSCPDResponse(NPT_Result result, const UPnPHttpFetcher::Request& request,
                                                 const UPnPHttpFetcher::Result& response,
                                                 std::shared_ptr<PLT_DeviceData> device)
{
    std::lock_guard guard(lock_);
    if (result != NPT_SUCCESS || !response.hasResponse) {
        KRVNLog(this, "WARNING: service description {} not fetched: {} {}", request.url, NPT_ResultText(result),
                response.error);
        return result != NPT_SUCCESS ? result : NPT_FAILURE;
    }
    if (!device) return NPT_SUCCESS;
    std::shared_ptr<PLT_DeviceData> root;
    // An earlier answer may have led to the root's removal. The remaining answers of the same task
    // then end here.
    if (FindDevice(device->GetUUID(), root, true) != NPT_SUCCESS) return NPT_SUCCESS;
    const auto service = device->FindServiceBySCPDURL(request.url);
    // An answer that belongs to none of the device's services removes the whole root, not just the
    // embedded device it came for.
    if (!service) {
        RemoveDevice(root);
        return NPT_FAILURE;
    }
    if (const NPT_Result applied = service->SetSCPDXML(response.response.body()); applied != NPT_SUCCESS) {
        // DIAL devices keep their place despite an unreadable service description; any other type
        // costs the whole root.
        if (!isDialDeviceOrServiceType(device->GetType())) {
            KRVNLog(this, "ERROR: unreadable service description {} of {}: removing the device", request.url,
                    root->GetUUID());
            RemoveDevice(root);
            return applied;
        }
    }
    // Runs after each service description that arrives, and the root is announced once it reports
    // itself ready.
    if (root->IsReady()) {
        AddDevice(root);
    } else if (isDialDeviceOrServiceType(device->GetType()) || device->GetType().starts_with("urn:roku-com:device:player:1-0")) {
        // DIAL and Roku players are announced without waiting for the root to be ready. This can
        // happen after each of their service descriptions, so listeners must cope with hearing
        // OnDeviceAdded for a device they have.
        AddDevice(root);
    }
    return NPT_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// A known identity sighted at another address

void PLT_CtrlPoint::CheckIdentityLocked(const std::shared_ptr<PLT_DeviceData>& root, const std::string& from,
                                        std::optional<Newcomer> newcomer)
{
    const std::string uuid = root->GetUUID();
    const std::string where = root->GetDescriptionURL().host();
    const uint64_t now = Now();
    const auto found = identityChecks_.find(uuid);
    // An earlier check counts only if it was about this very record. A device described anew under
    // the same uuid gets a fresh check, whatever the old one found.
    if (found != identityChecks_.end() && found->second.root.lock() == root) {
        IdentityCheck& check = found->second;
        if (check.inFlight) {
            // Asked already: the newest newcomer is the one taken if it no longer answers.
            check.claimedBy = from;
            if (newcomer) check.newcomer = std::move(newcomer);
            return;
        }
        // Announcements repeat often; during the quiet time after a check, further claims to the
        // identity are dropped without asking.
        if (now < check.quietUntilNanos) return; // it answered a moment ago
    }
    // Sweeps out finished checks whose quiet time is over or whose device is gone, so the map does
    // not grow with every identity once questioned. Checks still in flight stay for their answers.
    std::erase_if(identityChecks_, [now](const auto& entry) {
        return !entry.second.inFlight && (entry.second.root.expired() || now >= entry.second.quietUntilNanos);
    });
    IdentityCheck& check = identityChecks_[uuid];
    check = IdentityCheck{};
    check.root = root;
    check.inFlight = true;
    check.claimedBy = from;
    check.newcomer = std::move(newcomer);
    KRVNLog(this, "WARNING: {} {} the identity of {} ({}), known at {}: asking {} whether it still answers", from,
            check.newcomer ? "announces" : "says goodbye under", root->GetFriendlyName(), uuid, where, where);
    AskIdentityLocked(uuid, check, 0ms);
}

void PLT_CtrlPoint::AskIdentityLocked(const std::string& uuid, IdentityCheck& check, Duration delay)
{
    const auto root = check.root.lock();
    // The device was dropped before the question could go out, so there is nothing left to decide.
    if (!root) {
        identityChecks_.erase(uuid);
        return;
    }
    // Each question gets a new number. ProcessIdentityCheck compares it, so a late answer to an
    // earlier question is not taken for the answer to this one.
    check.number = ++identityCheckCount_;
    // The delay is included, so the time the answer took is counted from when the question was
    // due, not from when it was planned.
    check.askedNanos = Now() + static_cast<uint64_t>(std::chrono::nanoseconds(delay).count());
    auto task = MakeClientTask();
    auto request = MakeRequest("GET", root->GetDescriptionURL());
    request.connectTimeout = kIdentityCheckConnectTimeout;
    request.timeout = kIdentityCheckTimeout;
    // A connection kept from its earlier answers may lead nowhere now (its address gone):
    // the question is asked anew.
    request.freshConnection = true;
    task->AddRequest(std::move(request),
                     [weak = weak_from_this(), uuid, number = check.number](const UPnPHttpFetcher::Request& sent,
                                                                            const UPnPHttpFetcher::Result& response) {
                         if (auto self = weak.lock()) self->ProcessIdentityCheck(uuid, number, sent, response);
                     });
    // A known TV's check goes ahead of strangers' descriptions.
    if (StartTaskAfter(task, delay, Lane::Fetches, IsPreferredRoot(*root)) != NPT_SUCCESS) identityChecks_.erase(uuid);
}

// Returns an empty string when the device still answers under its uuid, otherwise the reason for
// the log. The caller reads emptiness as the result, so each failing path must return some text.
std::string PLT_CtrlPoint::IdentityGoneReason(const std::string& uuid, const UPnPHttpFetcher::Request& request,
                                              const UPnPHttpFetcher::Result& response)
{
    // It answers when its address gives a description with its identity; no connection, an
    // error, no answer in time or another device's description (its address given to
    // another) say it may be gone from there.
    if (response.result != NPT_SUCCESS || !response.hasResponse) return "no answer: " + response.error;
    if (const int status = response.response.status(); status < 200 || status > 299)
        return "status " + std::to_string(status);
    std::shared_ptr<PLT_DeviceData> answered;
    const auto url = UPnPUrl::parse(request.url);
    // The description is parsed into a throwaway record with a lease of 0; it never enters the
    // device list and serves only to compare the uuid.
    if (!url || PLT_DeviceData::SetDescription(answered, 0, *url, response.response.body(), response.localAddress,
                                               Now()) != NPT_SUCCESS)
        return "an unreadable description";
    if (answered->GetUUID() != uuid) return "the description of " + answered->GetUUID();
    return {};
}

bool PLT_CtrlPoint::IsReached(const PLT_DeviceData& root)
{
    // An action it answered lately (the session's polling asks it several times a second).
    if (const uint64_t answered = root.GetAnsweredAt(); answered > 0) {
        const uint64_t now = Now();
        // Both times are unsigned, so an answer stamped after now was read is counted as 0 and not
        // as a huge span.
        const auto since =
            std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(now > answered ? now - answered : 0));
        if (UPnPMoveRules::reachedAfter(since)) return true;
    }
    // A stream of ours it acknowledged lately.
    ReachProbe probe;
    {
        // The probe is copied under its own mutex and called without it, so a slow probe does not
        // hold up SetReachProbe. Without a probe the device counts as not reached.
        std::lock_guard guard(reachProbeMutex_);
        probe = reachProbe_;
    }
    return probe && probe(root.GetDescriptionURL().host(), UPnPMoveRules::kReachWindow);
}

void PLT_CtrlPoint::ProcessIdentityCheck(const std::string& uuid, uint64_t number,
                                         const UPnPHttpFetcher::Request& request,
                                         const UPnPHttpFetcher::Result& response)
{
    // Read outside the lock: a description takes a moment to parse, and what reached the
    // television is asked of the servers.
    const std::string why = IdentityGoneReason(uuid, request, response);
    std::shared_ptr<PLT_DeviceData> asked;
    bool askedAgain = false;
    Duration took{0};
    {
        std::lock_guard guard(lock_);
        const auto found = identityChecks_.find(uuid);
        // The check may have been dropped, settled or asked anew while this answer was on its way;
        // then the answer no longer matters.
        if (found == identityChecks_.end() || !found->second.inFlight || found->second.number != number) return;
        asked = found->second.root.lock();
        askedAgain = found->second.askedAgain;
        const uint64_t now = Now();
        // Taking the earlier of the two times keeps the unsigned subtraction from wrapping if the
        // answer is seen before the planned time.
        const uint64_t asked = std::min(now, found->second.askedNanos);
        took = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(now - asked));
    }
    // Judged with lock_ released by this method. The reach test is handed over as a callable, so
    // the rules decide whether it is needed, and a device that is gone counts as not reached.
    const auto verdict =
        UPnPMoveRules::judge(why.empty(), took, askedAgain, [&] { return asked && IsReached(*asked); });

    std::lock_guard guard(lock_);
    const auto found = identityChecks_.find(uuid);
    // Looked up again because the state may have changed while the lock was free; an iterator from
    // the first lookup might no longer be valid.
    if (found == identityChecks_.end() || !found->second.inFlight || found->second.number != number) return;
    const auto root = found->second.root.lock();
    const std::string name = root ? root->GetFriendlyName() : uuid;
    const std::string where = root ? root->GetDescriptionURL().host() : std::string();
    switch (verdict) {
    case UPnPMoveRules::Verdict::Stays:
        // The record is kept, not erased: its quiet time is what turns down the next claims.
        found->second.inFlight = false;
        found->second.quietUntilNanos = Now() + static_cast<uint64_t>(std::chrono::nanoseconds(kIdentityQuiet).count());
        found->second.newcomer.reset();
        if (why.empty()) {
            KRVNLog(this, "{} still answers at {}: its identity stays there, the other address is not taken", name,
                    where);
        } else {
            KRVNLog(this, "{} did not describe itself at {} ({}) but is reached there: its identity stays there, the "
                          "other address is not taken",
                    name, where, why);
        }
        return;
    case UPnPMoveRules::Verdict::AskAgain:
        KRVNLog(this, "{} did not describe itself at {} ({}): it is asked once more in {} s", name, where, why,
                std::chrono::duration<double>(UPnPMoveRules::kAskAgainAfter).count());
        // Set before asking again. AskIdentityLocked does not reset it, so the next judgement
        // knows that this was the second question.
        found->second.askedAgain = true;
        AskIdentityLocked(uuid, found->second, UPnPMoveRules::kAskAgainAfter);
        return;
    case UPnPMoveRules::Verdict::Gone:
        break;
    }
    // Copied out because erasing the record destroys them, and both are needed below.
    const std::optional<Newcomer> newcomer = found->second.newcomer;
    const std::string claimedBy = found->second.claimedBy;
    identityChecks_.erase(found);

    std::shared_ptr<PLT_DeviceData> known;
    // The uuid must still lead to the same record that was asked. If the device was described anew
    // meanwhile, the newer record is left alone.
    const bool stillKnown = root && FindDevice(uuid, known, true) == NPT_SUCCESS && known == root;
    if (stillKnown) {
        KRVNLog(this, "WARNING: {} ({}) no longer answers at {} ({}): it is forgotten there, {} claims it{}", name,
                uuid, where, why, claimedBy, newcomer ? " and is described now" : "");
        // The listeners learn where it is likely to be now: the address that claimed it.
        root->SetMovedTo(claimedBy);
        RemoveDevice(root);
    }
    // A claim that was only a goodbye brought no location, so there is nothing to fetch.
    if (!newcomer) return;
    // The newcomer is the known device, as far as anybody can tell: described at once, first.
    std::shared_ptr<PLT_DeviceData> already;
    const auto url = UPnPUrl::parse(newcomer->location);
    // Fetched without delay and as preferred, so the limits on devices do not apply to it. It is
    // skipped if the key has become known again in the meantime.
    if (url && FindDevice(newcomer->key, already, false) != NPT_SUCCESS)
        InspectDeviceLocked(*url, newcomer->key, newcomer->leaseSeconds, true, 0ms);
}

// ---------------------------------------------------------------------------------------
// The device list

NPT_Result PLT_CtrlPoint::FindDevice(const std::string& uuid, std::shared_ptr<PLT_DeviceData>& device, bool returnRoot)
{
    std::lock_guard guard(lock_);
    for (const auto& root : rootDevices_) {
        // A root matched by its own uuid is returned whatever returnRoot says; the flag matters
        // for embedded devices, where it chooses between the root and the device found. On failure
        // the output is left as it was.
        if (root->GetUUID() == uuid) {
            device = root;
            return NPT_SUCCESS;
        }
        if (auto found = root->FindDeviceByUUID(uuid)) {
            device = returnRoot ? root : found;
            return NPT_SUCCESS;
        }
    }
    return NPT_ERROR_NO_SUCH_ITEM;
}

bool PLT_CtrlPoint::IsKnownDeviceHost(const std::string& host)
{
    std::lock_guard guard(lock_);
    // The event server asks this for its connections. Both sides are compared as exact text, so
    // the host has to be written as in the description URL.
    return std::any_of(rootDevices_.begin(), rootDevices_.end(),
                       [&](const auto& root) { return root->GetDescriptionURL().host() == host; });
}

std::vector<std::shared_ptr<PLT_DeviceData>> PLT_CtrlPoint::GetRootDevices()
{
    std::lock_guard guard(lock_);
    return rootDevices_;
}

NPT_Result PLT_CtrlPoint::AddDevice(std::shared_ptr<PLT_DeviceData> root)
{
    std::lock_guard guard(lock_);
    KRVNLog(this, "Device ready: {} \"{}\" ({})", root->GetType(), root->GetFriendlyName(), root->GetUUID());
    // Announces only; the root was put in the list earlier. The listeners run with lock_ held
    // here, so they may call back on this thread, while other threads wait until they return.
    NotifyDeviceReady(root);
    return NPT_SUCCESS;
}

void PLT_CtrlPoint::NotifyDeviceReady(const std::shared_ptr<PLT_DeviceData>& device)
{
    std::vector<PLT_CtrlPointListener*> listeners;
    {
        std::lock_guard guard(lock_);
        listeners = listeners_;
    }
    for (auto* listener : listeners) listener->OnDeviceAdded(device);
    // The parent is reported before its embedded devices, each with a call of its own.
    for (const auto& embedded : device->GetEmbeddedDevices()) NotifyDeviceReady(embedded);
}

NPT_Result PLT_CtrlPoint::RemoveDevice(std::shared_ptr<PLT_DeviceData> device)
{
    std::lock_guard guard(lock_);
    if (!device) return NPT_ERROR_INVALID_PARAMETERS;
    // A record gone already, or replaced by a newer one of its device (at another address,
    // say), is not the device known now: removing it again must not remove that one.
    if (!IsKnownRecordLocked(device)) {
        KRVNLog(this, "Device {} ({}) at {} is no longer known: nothing to remove", device->GetFriendlyName(),
                device->GetUUID(), device->GetDescriptionURL().host());
        return NPT_ERROR_NO_SUCH_ITEM;
    }
    ForgetDevice(device);
    return NPT_SUCCESS;
}

void PLT_CtrlPoint::ForgetDevice(const std::shared_ptr<PLT_DeviceData>& device)
{
    std::lock_guard guard(lock_);
    // The listeners are told first, while the device's subscriptions are still there; the clean-up
    // follows.
    NotifyDeviceRemoved(device);
    CleanupDevice(device);
}

bool PLT_CtrlPoint::IsKnownRecordLocked(const std::shared_ptr<PLT_DeviceData>& device)
{
    for (const auto& root : rootDevices_) {
        if (root == device) return true;
        // Compares records, not uuids: a newer record with the same uuid does not make the old one
        // known.
        if (const auto found = root->FindDeviceByUUID(device->GetUUID()); found == device) return true;
    }
    return false;
}

void PLT_CtrlPoint::NotifyDeviceRemoved(const std::shared_ptr<PLT_DeviceData>& device)
{
    std::vector<PLT_CtrlPointListener*> listeners;
    {
        std::lock_guard guard(lock_);
        listeners = listeners_;
    }
    for (auto* listener : listeners) listener->OnDeviceRemoved(device);
    for (const auto& embedded : device->GetEmbeddedDevices()) NotifyDeviceRemoved(embedded);
}

void PLT_CtrlPoint::CleanupDevice(const std::shared_ptr<PLT_DeviceData>& device)
{
    std::lock_guard guard(lock_);
    for (const auto& embedded : device->GetEmbeddedDevices()) CleanupDevice(embedded);
    // Takes effect for a root only. An embedded device is not in this list, so cleaning it up
    // drops its subscriptions and leaves it inside its root.
    rootDevices_.erase(std::remove(rootDevices_.begin(), rootDevices_.end(), device), rootDevices_.end());
    for (const auto& service : device->GetServices()) {
        // Only the local record goes; no UNSUBSCRIBE is sent to the device.
        std::erase_if(subscribers_, [&](const auto& subscriber) { return subscriber->GetService() == service; });
    }
}

void PLT_CtrlPoint::DoHouseKeeping()
{
    const uint64_t now = Now();
    std::vector<std::shared_ptr<PLT_DeviceData>> expired;
    {
        std::lock_guard guard(lock_);
        std::erase_if(rootDevices_, [&](const std::shared_ptr<PLT_DeviceData>& root) {
            // A device is kept for twice its lease after the last renewal: with 1800 s it goes
            // after 3600 s, so a single missed announcement does not remove it.
            const uint64_t deadline = root->GetLeaseTimeLastUpdate() + 2ull * root->GetLeaseTime() * kSecond;
            if (now <= deadline) return false;
            expired.push_back(root);
            return true;
        });
    }
    {
        std::lock_guard guard(lock_);
        for (const auto& root : expired) {
            KRVNLog(this, "Device {} ({}) expired", root->GetFriendlyName(), root->GetUUID());
            // ForgetDevice is called directly because the roots have left the list already;
            // RemoveDevice would find them unknown and tell nobody.
            ForgetDevice(root);
        }
        if (const auto dropped = admission_.report(now)) KRVNLog(this, "{}", *dropped);
    }
    std::vector<std::shared_ptr<PLT_HttpClientTask>> renewals;
    {
        std::lock_guard guard(lock_);
        for (const auto& subscriber : subscribers_) {
            // Renewal begins in the last 90 s: a subscription granted for 1800 s is renewed from
            // 1710 s on. The timer comes round every 5 s, which leaves several chances before it
            // ends.
            if (now + 90 * kSecond > subscriber->GetExpirationTime()) {
                if (auto task = RenewSubscriber(subscriber)) renewals.push_back(std::move(task));
            }
        }
    }
    // Collected under the lock and started after it, each as an ordinary task without delay.
    for (const auto& task : renewals) StartTaskAfter(task, 0ms);
}

NPT_Result PLT_CtrlPoint::RemoveDeviceFromList(std::shared_ptr<PLT_DeviceData> device)
{
    if (!device) return NPT_FAILURE;
    // Folds the different error codes of RemoveDevice into NPT_FAILURE.
    return RemoveDevice(std::move(device)) == NPT_SUCCESS ? NPT_SUCCESS : NPT_FAILURE;
}

NPT_Result PLT_CtrlPoint::FindAndRemoveDeviceWithUUID(const std::string& uuid, bool returnRoot)
{
    std::lock_guard guard(lock_);
    for (const auto& root : rootDevices_) {
        std::shared_ptr<PLT_DeviceData> record;
        if (root->GetUUID() == uuid) {
            record = root;
        } else if (auto found = root->FindDeviceByUUID(uuid)) {
            record = returnRoot ? root : found;
        }
        if (record) {
            // Record holds the device while it is reported and taken out. The clean-up may change
            // the list being walked, so the method must return without another step of the loop.
            NotifyDeviceRemoved(record);
            CleanupDevice(record);
            return NPT_SUCCESS;
        }
    }
    return NPT_FAILURE;
}

NPT_Result PLT_CtrlPoint::RemoveDeviceWithUUID(const std::string& uuid)
{
    std::shared_ptr<PLT_DeviceData> device;
    if (FindDevice(uuid, device, false) != NPT_SUCCESS) return NPT_FAILURE;
    // The device itself is looked up, not its root, so an embedded uuid reports that device and
    // its children and leaves the root in the list.
    RemoveDevice(device);
    return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::RemoveAllRendererDevices()
{
    std::vector<std::shared_ptr<PLT_DeviceData>> roots;
    {
        std::lock_guard guard(lock_);
        roots.swap(rootDevices_);
    }
    // Matched as prefixes, so the version at the end of a type does not matter.
    static const char* const kRendererTypes[] = {
        "urn:schemas-upnp-org:device:MediaRenderer:", "urn:roku-com:device:player", kDialDeviceType, kDialServiceType,
        "urn:schemas-upnp-org:device:tvdevice"};
    for (const auto& root : roots) {
        for (const char* prefix : kRendererTypes) {
            if (root->GetType().starts_with(prefix)) {
                // The roots were swapped out of the list beforehand, so RemoveDevice would refuse
                // them as unknown.
                ForgetDevice(root);
                break;
            }
        }
    }
    return NPT_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Actions

NPT_Result PLT_CtrlPoint::FindActionDesc(const std::shared_ptr<PLT_DeviceData>& device, const std::string& serviceType,
                                         const std::string& actionName, std::shared_ptr<PLT_ActionDesc>& description)
{
    // A null device is an invalid parameter; a missing service or action is a plain failure, with
    // the description left null in the latter case.
    if (!device) return NPT_ERROR_INVALID_PARAMETERS;
    const auto service = device->FindServiceByType(serviceType);
    if (!service) return NPT_FAILURE;
    description = service->FindActionDesc(actionName);
    return description ? NPT_SUCCESS : NPT_FAILURE;
}

NPT_Result PLT_CtrlPoint::CreateAction(const std::shared_ptr<PLT_DeviceData>& device, const std::string& serviceType,
                                       const std::string& actionName, std::shared_ptr<PLT_Action>& action)
{
    std::lock_guard guard(lock_);
    std::shared_ptr<PLT_ActionDesc> description;
    if (const NPT_Result result = FindActionDesc(device, serviceType, actionName, description); result != NPT_SUCCESS)
        return result;
    std::shared_ptr<PLT_DeviceData> root;
    // The device must still be in the list, since a caller may hold one that has left. The action
    // keeps the root, which is stamped when an answer comes.
    if (const NPT_Result result = FindDevice(device->GetUUID(), root, true); result != NPT_SUCCESS) return result;
    action = std::make_shared<PLT_Action>(description, root);
    return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::InvokeAction(std::shared_ptr<PLT_Action> action, void* userData)
{
    if (!started_) return NPT_ERROR_INVALID_STATE;
    if (!action) return NPT_ERROR_INVALID_PARAMETERS;
    PLT_Service* service = action->GetActionDesc().GetService();
    const auto url = service->GetAbsoluteControlURL();
    UPnPHttpFetcher::Request request;
    if (url && url->isValid()) request = MakeRequest("POST", *url);
    request.headers.setHeader("Content-Type", "text/xml; charset=\"utf-8\"");
    request.headers.setHeader("SOAPAction",
                              "\"" + service->GetServiceType() + "#" + action->GetActionDesc().GetName() + "\"");
    request.body = action->FormatSoapRequest();
    auto task = MakeClientTask();
    // The handler owns a share of the action, so the caller may let go of its own. userData is
    // passed through untouched and has to stay valid until OnActionResponse.
    auto handler = [weak = weak_from_this(), action, userData](const UPnPHttpFetcher::Request& sent,
                                                               const UPnPHttpFetcher::Result& response) {
        if (auto self = weak.lock()) self->ProcessActionResponse(response.result, sent, response, action, userData);
    };
    if (!url || !url->isValid()) {
        // The caller still hears about an action that could not even be sent.
        UPnPHttpFetcher::Result failed;
        failed.result = NPT_ERROR_INVALID_SYNTAX;
        failed.error = "invalid control URL";
        // Called directly on the caller's thread, so here OnActionResponse runs before
        // InvokeAction returns.
        handler(request, failed);
        return NPT_SUCCESS;
    }
    task->AddRequest(std::move(request), std::move(handler));
    StartTaskAfter(task, 0ms);
    // Says nothing about how the action went; the device's answer comes to the listeners with the
    // same userData.
    return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::ProcessActionResponse(NPT_Result result, const UPnPHttpFetcher::Request& request,
                                                const UPnPHttpFetcher::Result& response,
                                                std::shared_ptr<PLT_Action> action, void* userData)
{
    // Clears the fault of an earlier run, so that a failure without a SOAP fault is not reported
    // under an old code.
    action->SetError(0, "");
    const std::string& name = action->GetActionDesc().GetName();
    const std::string& serviceType = action->GetActionDesc().GetService()->GetServiceType();
    bool failed = true;
    std::string why;
    // Called on the spot so that each failed check can return with its reason and still reach the
    // common logging and reporting below. Only the last line of the lambda clears the failed flag.
    [&] {
        if (result != NPT_SUCCESS || !response.hasResponse) {
            why = response.error;
            return;
        }
        pugi::xml_document document;
        if (!UPnPXml::parse(response.response.body(), document, &why)) return;
        const pugi::xml_node envelope = document.document_element();
        if (!UPnPText::iequals(UPnPXml::localName(envelope), "Envelope") ||
            UPnPXml::namespaceOf(envelope) != PLT_Action::kEnvelopeNamespace) {
            why = "not a SOAP envelope";
            return;
        }
        // The envelope must carry an encodingStyle attribute whose prefix leads to the SOAP
        // envelope namespace and whose value is the SOAP encoding. The prefix is resolved, so
        // names other than "s" work too.
        bool encoding = false;
        for (const pugi::xml_attribute attribute : envelope.attributes()) {
            const std::string_view attributeName(attribute.name());
            const size_t colon = attributeName.find(':');
            if (colon == std::string_view::npos || attributeName.substr(colon + 1) != "encodingStyle") continue;
            // Passes over a namespace declaration that happens to be called xmlns:encodingStyle.
            if (attributeName.substr(0, 5) == "xmlns") continue;
            if (UPnPXml::namespaceForPrefix(envelope, attributeName.substr(0, colon)) == PLT_Action::kEnvelopeNamespace &&
                std::string_view(attribute.value()) == PLT_Action::kEncodingNamespace)
                encoding = true;
        }
        if (!encoding) {
            why = "envelope without SOAP encodingStyle";
            return;
        }
        const pugi::xml_node body = UPnPXml::childInNamespace(envelope, "Body", PLT_Action::kEnvelopeNamespace);
        if (!body) {
            why = "no SOAP body";
            return;
        }
        if (const pugi::xml_node fault = UPnPXml::childInNamespace(body, "Fault", PLT_Action::kEnvelopeNamespace)) {
            ParseFault(*action, fault);
            why = "fault " + std::to_string(action->GetErrorCode()) + " " + action->GetErrorDescription();
            return;
        }
        const pugi::xml_node answer = UPnPXml::firstElement(body);
        // The element name is compared without regard to case, its namespace exactly: the answer
        // to GetVolume has to be GetVolumeResponse in the service's own type.
        if (!answer || !UPnPText::iequals(UPnPXml::localName(answer), name + "Response") ||
            UPnPXml::namespaceOf(answer) != serviceType) {
            why = "no " + name + "Response element of " + serviceType;
            return;
        }
        for (pugi::xml_node argument = UPnPXml::firstElement(answer); argument; argument = argument.next_sibling()) {
            if (argument.type() != pugi::node_element) continue;
            // The result is not looked at, so elements the description does not declare are
            // ignored. White space and comments between elements were skipped above.
            action->SetArgumentValue(std::string(UPnPXml::localName(argument)), UPnPXml::text(argument));
        }
        // All output arguments need a value, and an empty element counts as one.
        result = action->VerifyArguments(false);
        if (result != NPT_SUCCESS) {
            why = "output arguments missing";
            return;
        }
        failed = false;
    }();
    // The HTTP exchange may have succeeded while the SOAP answer did not; the listeners must then
    // see a failure.
    if (failed && result == NPT_SUCCESS) result = NPT_FAILURE;
    if (failed) KRVNLog(this, "WARNING: action {} to {} failed ({}): {}", name, request.url, result, why);

    // Any answer, a fault included, shows the device where it is known, should its identity
    // come into question.
    if (const auto root = action->GetRootDevice(); root && response.hasResponse) root->SetAnsweredAt(Now());
    std::lock_guard guard(lock_);
    // Walking a copy lets a listener add or remove listeners from inside its callback.
    const auto listeners = listeners_;
    for (auto* listener : listeners) listener->OnActionResponse(result, action, userData);
    return result;
}

NPT_Result PLT_CtrlPoint::ParseFault(PLT_Action& action, const pugi::xml_node& fault)
{
    const pugi::xml_node detail = UPnPXml::child(fault, "detail", UPnPXml::Ns::None);
    // Without a detail or an error element the action keeps the code 0 set before parsing, and the
    // caller still treats the answer as a fault.
    if (!detail) return NPT_FAILURE;
    pugi::xml_node error = UPnPXml::child(detail, "upnp_error", UPnPXml::Ns::None);
    // The unusual spelling is tried first and the standard UPnPError second.
    if (!error) error = UPnPXml::child(detail, "UPnPError");
    if (!error) return NPT_FAILURE;
    const pugi::xml_node code = UPnPXml::child(error, "errorCode");
    const pugi::xml_node description = UPnPXml::child(error, "errorDescription");
    // Stands when the fault has no errorCode or an empty one. Text that is not a number is read by
    // strtol as 0, not as 501.
    unsigned int value = 501;
    if (code && !UPnPXml::text(code).empty()) value = static_cast<unsigned int>(std::strtol(UPnPXml::text(code).c_str(), nullptr, 10));
    action.SetError(value, description ? UPnPXml::text(description) : std::string());
    return NPT_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Eventing

std::shared_ptr<PLT_EventSubscriber> PLT_CtrlPoint::FindSubscriber(const std::shared_ptr<PLT_Service>& service)
{
    std::lock_guard guard(lock_);
    for (const auto& subscriber : subscribers_) {
        // Services are compared as objects, so a service of a newly described device does not
        // match a subscription of its earlier record.
        if (subscriber->GetService() == service) return subscriber;
    }
    return nullptr;
}

std::shared_ptr<PLT_EventSubscriber> PLT_CtrlPoint::FindSubscriberBySID(const std::string& sid)
{
    std::lock_guard guard(lock_);
    for (const auto& subscriber : subscribers_) {
        if (subscriber->GetSID() == sid) return subscriber;
    }
    return nullptr;
}

size_t PLT_CtrlPoint::EventSubscriberCount()
{
    std::lock_guard guard(lock_);
    return subscribers_.size();
}

size_t PLT_CtrlPoint::PendingInspectionCount()
{
    std::lock_guard guard(lock_);
    return pendingInspections_.size();
}

size_t PLT_CtrlPoint::IdentityChecksInFlight()
{
    std::lock_guard guard(lock_);
    return static_cast<size_t>(std::count_if(identityChecks_.begin(), identityChecks_.end(),
                                             [](const auto& entry) { return entry.second.inFlight; }));
}

size_t PLT_CtrlPoint::PendingEventNotificationCount()
{
    std::lock_guard guard(lock_);
    return pendingNotifications_.size();
}

NPT_Result PLT_CtrlPoint::Subscribe(std::shared_ptr<PLT_Service> service, bool cancel, void* userData)
{
    std::lock_guard guard(lock_);
    if (!started_) return NPT_ERROR_INVALID_STATE;
    if (!service || !service->IsSubscribable()) return NPT_FAILURE;
    const auto device = service->GetDevice();
    if (!device) return NPT_ERROR_NO_SUCH_ITEM;
    std::shared_ptr<PLT_DeviceData> root;
    // Only devices in the list can be subscribed to; a service of a removed device is turned down
    // with the lookup's error.
    if (const NPT_Result result = FindDevice(device->GetUUID(), root, true); result != NPT_SUCCESS) return result;
    auto subscriber = FindSubscriber(service);

    // Subscribing to a service that has a subscription renews it and does not open a second one.
    if (!cancel && subscriber) {
        auto task = RenewSubscriber(subscriber);
        return task ? StartTaskAfter(task, 0ms) : NPT_FAILURE;
    }
    if (cancel && !subscriber) return NPT_FAILURE;
    const auto url = service->GetAbsoluteEventSubURL();
    if (!url || !url->isValid()) return NPT_ERROR_INVALID_SYNTAX;

    UPnPHttpFetcher::Request request;
    if (!cancel) {
        uint16_t port = 0;
        GetPort(port);
        request = MakeRequest("SUBSCRIBE", *url);
        request.headers.setHeader("NT", "upnp:event");
        // The callback path, device uuid then service id, comes back as the path of every event;
        // ProcessEventNotification compares it to accept the event.
        request.headers.setHeader("CALLBACK", "<http://" + device->GetLocalIfaceIp() + ":" + std::to_string(port) + "/" +
                                                  device->GetUUID() + "/" + service->GetServiceID() + ">");
        request.headers.setHeader("TIMEOUT",
                                  "Second-" + std::to_string(PLT_Constants::GetInstance().GetDefaultSubscribeLease()));
    } else {
        request = MakeRequest("UNSUBSCRIBE", *url);
        request.headers.setHeader("SID", subscriber->GetSID());
        // Dropped before the request goes out, so events are no longer matched to it even if the
        // device never answers the cancellation.
        subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
    }
    auto task = MakeClientTask();
    task->AddRequest(std::move(request), [weak = weak_from_this(), service, userData](
                                             const UPnPHttpFetcher::Request& sent, const UPnPHttpFetcher::Result& answer) {
        if (auto self = weak.lock()) self->ProcessSubscribeResponse(answer.result, sent, answer, service, userData);
    });
    // Counted for cancellations too, as ProcessSubscribeResponse lowers the count for every
    // answer. Since lock_ is held, an answer cannot be processed before the count is settled.
    ++subscriptionsInFlight_;
    if (StartTaskAfter(task, 0ms) != NPT_SUCCESS) --subscriptionsInFlight_;
    return NPT_SUCCESS;
}

std::shared_ptr<PLT_HttpClientTask> PLT_CtrlPoint::RenewSubscriber(const std::shared_ptr<PLT_EventSubscriber>& subscriber)
{
    std::lock_guard guard(lock_);
    const auto service = subscriber->GetService();
    const auto device = service->GetDevice();
    std::shared_ptr<PLT_DeviceData> root;
    // Null tells the caller that there is nothing to send; the subscription itself is left as it
    // is.
    if (!device || FindDevice(device->GetUUID(), root, true) != NPT_SUCCESS) return nullptr;
    const auto url = service->GetAbsoluteEventSubURL();
    if (!url || !url->isValid()) return nullptr;
    auto request = MakeRequest("SUBSCRIBE", *url);
    // A renewal names the subscription by its SID alone. NT and CALLBACK belong to a first
    // subscription and must be absent here.
    request.headers.setHeader("SID", subscriber->GetSID());
    request.headers.setHeader("TIMEOUT",
                              "Second-" + std::to_string(PLT_Constants::GetInstance().GetDefaultSubscribeLease()));
    auto task = MakeClientTask();
    task->AddRequest(std::move(request), [weak = weak_from_this(), service](const UPnPHttpFetcher::Request& sent,
                                                                             const UPnPHttpFetcher::Result& answer) {
        if (auto self = weak.lock()) self->ProcessSubscribeResponse(answer.result, sent, answer, service, nullptr);
    });
    // Raised when the task is made, not when it is started, so the caller is expected to start
    // what it gets.
    ++subscriptionsInFlight_;
    return task;
}

NPT_Result PLT_CtrlPoint::ProcessSubscribeResponse(NPT_Result result, const UPnPHttpFetcher::Request& request,
                                                   const UPnPHttpFetcher::Result& response,
                                                   std::shared_ptr<PLT_Service> service, void*)
{
    std::lock_guard guard(lock_);
    // Stop sets the count to 0 while answers may still arrive, so it must not be taken below that.
    if (subscriptionsInFlight_ > 0) --subscriptionsInFlight_;
    const bool subscription = UPnPText::upper(request.method) == "SUBSCRIBE";
    // Any failure, a refused renewal included, drops the service's subscription. A transport
    // success with a bad status is turned into NPT_FAILURE for the result.
    auto failure = [&](NPT_Result code) {
        if (code == NPT_SUCCESS) code = NPT_FAILURE;
        std::erase_if(subscribers_, [&](const auto& subscriber) { return subscriber->GetService() == service; });
        KRVNLog(this, "WARNING: {} of {} failed: {} {}", request.method, request.url, NPT_ResultText(code),
                response.error);
        return code;
    };
    if (result != NPT_SUCCESS || !response.hasResponse || response.response.status() < 200 ||
        response.response.status() > 299)
        return failure(result);
    if (!subscription) {
        // Subscribe removed the entry when it sent the cancellation; this clears one that was
        // added for the service since then.
        std::erase_if(subscribers_, [&](const auto& subscriber) { return subscriber->GetService() == service; });
        return NPT_SUCCESS;
    }
    const std::string* sid = response.response.header("SID");
    const std::string* timeoutText = response.response.header("TIMEOUT");
    int timeout = 0;
    bool timeoutValid = false;
    if (timeoutText && UPnPText::istartsWith(*timeoutText, "Second-")) {
        const std::string_view rest = std::string_view(*timeoutText).substr(7);
        // An endless subscription is kept as -1, which no number sent by the device can produce,
        // as negative ones are refused.
        if (UPnPText::iequals(rest, "infinite")) {
            timeout = -1;
            timeoutValid = true;
        } else {
            auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), timeout);
            // The whole rest has to be a number: "Second-1800" gives 1800, while "Second-18x" is
            // refused although it begins with digits.
            timeoutValid = error == std::errc() && end == rest.data() + rest.size() && timeout >= 0;
        }
    }
    if (!sid || sid->empty() || !timeoutValid) return failure(NPT_ERROR_INVALID_SYNTAX);
    // The answer to a renewal brings a SID known already, which gets a new time limit; an unknown
    // SID opens a new subscription.
    if (auto subscriber = FindSubscriberBySID(*sid)) {
        subscriber->SetTimeout(timeout, Now());
    } else {
        subscribers_.push_back(std::make_shared<PLT_EventSubscriber>(service, *sid, timeout, Now()));
    }
    // Events that came before this answer were kept, and their SID can be matched now.
    ProcessPendingEventNotifications();
    return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::SetupResponse(const UPnPHttpMessage& request, const UPnPPacketContext& context,
                                        UPnPHttpMessage& response)
{
    // The event server has one purpose, so every other method gets 412 Precondition Failed.
    if (request.method() == "NOTIFY") return ProcessHttpNotify(request, context, response);
    response.setStatus(412, "Precondition Failed");
    return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::ProcessHttpNotify(const UPnPHttpMessage& request, const UPnPPacketContext& context,
                                            UPnPHttpMessage& response)
{
    std::lock_guard guard(lock_);
    auto notification = PLT_EventNotification::Parse(request, response);
    if (!notification) {
        // Parse may have set an error status of its own; only a response still at its initial 200
        // gets the general one.
        if (response.status() == 200) response.setStatus(412, "Precondition Failed");
        return NPT_SUCCESS;
    }
    // Events kept earlier go first, so that a listener hears them before this newer one.
    ProcessPendingEventNotifications();
    const auto subscriber = FindSubscriberBySID(notification->GetSID());
    if (!subscriber) {
        // Events may overtake the answer to our SUBSCRIBE, so they wait for it; without
        // any subscription under way nobody asked for this event.
        if (subscriptionsInFlight_ == 0) {
            KRVNLog(this, "WARNING: dropping an event from {} for unknown subscription {}", context.remoteAddress,
                    notification->GetSID());
            response.setStatus(412, "Precondition Failed");
            return NPT_SUCCESS;
        }
        // The sender gets its 200 although the event is only kept; whether anyone hears of it
        // depends on the subscription's answer.
        AddPendingEventNotification(std::move(notification));
        return NPT_SUCCESS;
    }
    std::vector<PLT_StateVariable*> variables;
    ProcessEventNotification(subscriber, *notification, variables);
    if (!variables.empty()) ReportEvent(subscriber->GetService(), variables);
    return NPT_SUCCESS;
}

void PLT_CtrlPoint::ReportEvent(const std::shared_ptr<PLT_Service>& service,
                                const std::vector<PLT_StateVariable*>& variables)
{
    std::lock_guard guard(lock_);
    // The listeners run under lock_, which keeps events in the order in which they were taken. The
    // copy allows changes to the list from inside a callback.
    const auto listeners = listeners_;
    for (auto* listener : listeners) listener->OnEventNotify(service, variables);
}

void PLT_CtrlPoint::AddPendingEventNotification(std::unique_ptr<PLT_EventNotification> notification)
{
    std::lock_guard guard(lock_);
    while (pendingNotifications_.size() > 20) pendingNotifications_.pop_front();
    // The trimming leaves at most 20 waiting, the oldest going first, so with this one the queue
    // never holds more than 21.
    pendingNotifications_.push_back(std::move(notification));
}

void PLT_CtrlPoint::ProcessPendingEventNotifications()
{
    std::lock_guard guard(lock_);
    // The count is fixed beforehand because unmatched events go back to the end and would
    // otherwise be looked at forever. One full round keeps their order: of 1, 2 and 3 with only 2
    // matched, 1 and 3 remain as they were.
    const size_t passes = pendingNotifications_.size();
    for (size_t pass = 0; pass < passes && !pendingNotifications_.empty(); ++pass) {
        auto notification = std::move(pendingNotifications_.front());
        pendingNotifications_.pop_front();
        if (const auto subscriber = FindSubscriberBySID(notification->GetSID())) {
            std::vector<PLT_StateVariable*> variables;
            ProcessEventNotification(subscriber, *notification, variables);
            if (!variables.empty()) ReportEvent(subscriber->GetService(), variables);
        } else {
            // Its subscription is still unknown, so it waits for a later answer or until newer
            // events push it out.
            pendingNotifications_.push_back(std::move(notification));
        }
    }
}

NPT_Result PLT_CtrlPoint::ProcessEventNotification(const std::shared_ptr<PLT_EventSubscriber>& subscriber,
                                                   const PLT_EventNotification& notification,
                                                   std::vector<PLT_StateVariable*>& variables)
{
    const auto service = subscriber->GetService();
    const auto device = service->GetDevice();
    if (!device) return NPT_SUCCESS;
    // The event must have come to the callback address given out for this very device and service.
    // A known SID alone is not enough.
    if (!UPnPText::iequals(notification.GetRequestPath(), "/" + device->GetUUID() + "/" + service->GetServiceID()))
        return NPT_SUCCESS;
    // Events older than the last one taken are dropped: after key 7, key 6 is ignored while 7 and
    // 8 pass. A stored key of 0 turns nothing away.
    if (subscriber->GetEventKey() != 0 && notification.GetEventKey() < subscriber->GetEventKey()) return NPT_SUCCESS;
    pugi::xml_document document;
    if (!UPnPXml::parse(notification.GetXmlBody(), document)) return NPT_SUCCESS;
    const pugi::xml_node propertySet = document.document_element();
    if (!UPnPText::iequals(UPnPXml::localName(propertySet), "propertyset")) return NPT_SUCCESS;
    for (pugi::xml_node property = propertySet.first_child(); property; property = property.next_sibling()) {
        if (property.type() != pugi::node_element || !UPnPText::iequals(UPnPXml::localName(property), "property"))
            continue;
        const pugi::xml_node element = UPnPXml::firstElement(property);
        if (!element) return NPT_SUCCESS;
        PLT_StateVariable* variable = service->FindStateVariable(std::string(UPnPXml::localName(element)));
        // A variable the service description does not declare is skipped, and the others in the
        // event still count.
        if (!variable) continue;
        if (variable->SetValue(UPnPXml::text(element)) != NPT_SUCCESS) return NPT_SUCCESS;
        variables.push_back(variable);
    }
    // Recorded once the whole property set has been gone through; the returns above leave the
    // earlier key in force.
    subscriber->SetEventKey(notification.GetEventKey());
    DecomposeLastChangeVar(variables);
    return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::DecomposeLastChangeVar(std::vector<PLT_StateVariable*>& variables)
{
    // AV services pack their changes into one variable, LastChange, whose text is an XML document.
    // This replaces it in the list by the variables named inside, so the listeners see those; an
    // event without it stays as it is.
    const auto found = std::find_if(variables.begin(), variables.end(), [](const PLT_StateVariable* variable) {
        return UPnPText::iequals(variable->GetName(), "LastChange");
    });
    if (found == variables.end()) return NPT_SUCCESS;
    PLT_StateVariable* lastChange = *found;
    // Taken out before parsing, so an unreadable LastChange is not reported at all while the
    // event's other variables stay. The pointer was saved above because the erase invalidates the
    // iterator.
    variables.erase(found);
    pugi::xml_document document;
    if (!UPnPXml::parse(lastChange->GetValue(), document)) return NPT_ERROR_INVALID_FORMAT;
    const pugi::xml_node event = document.document_element();
    if (!UPnPText::iequals(UPnPXml::localName(event), "Event")) return NPT_SUCCESS;
    pugi::xml_node instance;
    for (pugi::xml_node item = event.first_child(); item; item = item.next_sibling()) {
        // Only instance 0 is read; changes listed for other instances are left aside.
        if (item.type() == pugi::node_element && UPnPText::iequals(UPnPXml::localName(item), "InstanceID") &&
            std::string_view(item.attribute("val").value()) == "0" && item.attribute("val")) {
            instance = item;
            break;
        }
    }
    if (!instance) return NPT_SUCCESS;
    PLT_Service* service = lastChange->GetService();
    for (pugi::xml_node item = instance.first_child(); item; item = item.next_sibling()) {
        if (item.type() != pugi::node_element) continue;
        const pugi::xml_attribute value = item.attribute("val");
        // The value is in the val attribute, not in the element's text. An element without it is
        // skipped, while an empty val is an empty value.
        if (!value) continue;
        PLT_StateVariable* variable = service->FindStateVariable(std::string(UPnPXml::localName(item)));
        // Pointers to the service's own variables are added, not copies, so a listener reads the
        // value they hold at that moment. Undeclared names and values SetValue refuses are left
        // out.
        if (variable && variable->SetValue(value.value()) == NPT_SUCCESS) variables.push_back(variable);
    }
    return NPT_SUCCESS;
}
