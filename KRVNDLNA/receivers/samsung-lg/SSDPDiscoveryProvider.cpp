/*
 * Passes each television through a chain of stages guarded by one mutex. A datagram enters
 * socket(), which filters it; handleAnswer() places a record in hello_ and its URL in
 * queuedLoads_; startQueuedLoads() turns URLs into HTTP requests; didLoadDescription() moves a
 * readable record to found_ and tells the delegate. A goodbye takes the record out of found_
 * again. stopDiscovery() empties the stages and raises generation_, by which late completions see
 * that their run is over. Listeners, HTTP client and delegate are called with the mutex released,
 * because they can lead back into methods that lock it.
 */
#include "KRVNDLNA/receivers/samsung-lg/SSDPDiscoveryProvider.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNXMLDictionary.h"
#include "KRVNDLNA/upnp/UPnPHttpMessage.h"
#include "KRVNDLNA/upnp/UPnPUrl.h"

#include <algorithm>
#include <future>
#include <optional>

namespace {

// A missing element, or one whose text is not a string, gives an empty string, so a sparse
// description still yields a usable record.
std::string elementText(const nlohmann::json& device, const char* element)
{
    const nlohmann::json* text = KRVNXMLDictionary::valueAtPath(device, std::string(element) + ".text");
    return text && text->is_string() ? text->get<std::string>() : std::string();
}

void appendServices(nlohmann::json& list, const nlohmann::json& device)
{
    for (auto& service : KRVNXMLDictionary::asArray(KRVNXMLDictionary::valueAtPath(device, "serviceList.service")))
        list.push_back(std::move(service));
}

} // namespace

std::shared_ptr<SSDPDiscoveryProvider> SSDPDiscoveryProvider::init()
{
    return init(Options{});
}

std::shared_ptr<SSDPDiscoveryProvider> SSDPDiscoveryProvider::init(Options options)
{
    return std::shared_ptr<SSDPDiscoveryProvider>(new SSDPDiscoveryProvider(std::move(options)));
}

// The references are bound from options_, which must therefore stay declared before loop_ and
// http_ in the class. A loop or client passed in has to outlive the provider.
SSDPDiscoveryProvider::SSDPDiscoveryProvider(Options options)
    : options_(std::move(options)),
      loop_(options_.loop ? *options_.loop : *platform::MainLoop::main()),
      http_(options_.http ? *options_.http : platform::HttpClient::shared())
{
    // Filling in the defaults once lets the rest of the class call both functions without testing
    // them for emptiness.
    if (!options_.makeListener) {
        options_.makeListener = [](const std::string& address, int64_t port) {
            return SSDPSocketListener::initWithAddress(address, port);
        };
    }
    if (!options_.readDescription) options_.readDescription = &SSDPDiscoveryProvider::readDescription;
}

// The listeners were given a bare pointer to this object, so they must be closed before its
// members go. Timers and loads hold weak pointers, which no longer lock at this point.
SSDPDiscoveryProvider::~SSDPDiscoveryProvider()
{
    stopDiscovery();
}

// The HOST line spells out the same address and port as kMulticastAddress and kSsdpPort, to which
// sendSearch() sends; change them together. MX allows responders to spread their answers over up
// to five seconds, and the empty line at the end closes the request.
std::string SSDPDiscoveryProvider::searchRequest()
{
    return std::string("M-SEARCH * HTTP/1.1\r\n"
                       "HOST: 239.255.255.250:1900\r\n"
                       "MAN: \"ssdp:discover\"\r\n"
                       "MX: 5\r\n"
                       "ST: ") +
           kServiceFilter + "\r\n\r\n";
}

std::string SSDPDiscoveryProvider::uuidFromUSN(const std::string& usn)
{
    // "uuid:" up to the last "::" after it; without one, everything after the first five characters.
    const size_t prefix = usn.find("uuid:");
    const size_t suffix = usn.rfind("::");
    // For "uuid:12ab::urn:x" prefix is 0 and suffix 9, so four characters from position 5 give
    // "12ab". The last condition keeps the unsigned length from wrapping when the "::" stands
    // before the UUID.
    if (prefix != std::string::npos && suffix != std::string::npos && suffix >= prefix + 5)
        return usn.substr(prefix + 5, suffix - prefix - 5);
    // substr() throws for a start beyond the end, hence the size test. "uuid:12ab" gives "12ab",
    // and a bare "uuid:" gives an empty string, which socket() drops.
    return usn.size() < 5 ? std::string() : usn.substr(5);
}

bool SSDPDiscoveryProvider::isRunning() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

void SSDPDiscoveryProvider::setDelegate(std::weak_ptr<DiscoveryProviderDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Returns an owning pointer, so the delegate stays alive during a call made after the lock is
// released.
std::shared_ptr<DiscoveryProviderDelegate> SSDPDiscoveryProvider::currentDelegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

std::shared_ptr<SSDPSocketListener> SSDPDiscoveryProvider::searchSocket() const
{
    std::lock_guard lock(mutex_);
    return searchSocket_;
}

std::shared_ptr<SSDPSocketListener> SSDPDiscoveryProvider::multicastSocket() const
{
    std::lock_guard lock(mutex_);
    return multicastSocket_;
}

std::map<std::string, ServiceDescription> SSDPDiscoveryProvider::foundServices() const
{
    std::lock_guard lock(mutex_);
    return found_;
}

// Covers waiting and running loads alike, since a UUID enters hello_ when it is queued and leaves
// it when its load has been handled.
std::vector<std::string> SSDPDiscoveryProvider::describingUUIDs() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> uuids;
    for (const auto& entry : hello_) uuids.push_back(entry.first);
    return uuids;
}

void SSDPDiscoveryProvider::startDiscovery()
{
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        // Flag and timer change under one lock, so of two simultaneous starts only one gets a
        // timer. The timer's weak pointer does not keep the provider alive.
        running_ = true;
        std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
        refreshTimer_ = loop_.addRepeatingTimer(kRefreshInterval, [weak] {
            if (auto self = weak.lock()) self->searchCycle();
        });
    }
    // The first cycle runs after the lock is released, because searchCycle() takes the same
    // non-recursive mutex.
    searchCycle();
}

// May be called when nothing runs; it then finds empty collections and only raises the generation.
// The delegate and the memory of refused locations survive a stop.
void SSDPDiscoveryProvider::stopDiscovery()
{
    std::shared_ptr<SSDPSocketListener> search;
    std::shared_ptr<SSDPSocketListener> multicast;
    std::vector<platform::HttpClient::RequestId> loads;
    {
        std::lock_guard lock(mutex_);
        if (refreshTimer_) loop_.cancelTimer(refreshTimer_);
        refreshTimer_ = 0;
        for (const auto id : delayedSends_) loop_.cancelTimer(id);
        delayedSends_.clear();
        // Moving the pointers out leaves the members null, so the first cycle after a restart
        // opens new listeners.
        search = std::move(searchSocket_);
        multicast = std::move(multicastSocket_);
        found_.clear();
        hello_.clear();
        queuedLoads_.clear();
        loads.assign(runningLoads_.begin(), runningLoads_.end());
        runningLoads_.clear();
        // Completions of the ended run return before they lower the counter, so it has to be reset
        // here; otherwise their slots would be lost to the next run.
        loadsInFlight_ = 0;
        ++generation_;
        running_ = false;
    }
    // Outside the lock: closing waits for a datagram being handled, which takes it.
    if (search) search->close();
    if (multicast) multicast->close();
    for (const auto id : loads) http_.cancel(id);
}

std::shared_ptr<SSDPSocketListener> SSDPDiscoveryProvider::openListener(int64_t port)
{
    auto listener = options_.makeListener(kMulticastAddress, port);
    if (!listener) return nullptr;
    // The delegate is set before opening, so that the first datagram already has a receiver.
    listener->setDelegate(this);
    listener->open(); // a listener that cannot open sends nothing
    return listener;
}

// Opens listeners only where none is held, so later cycles reuse them and retry one the factory
// did not supply. Opening happens between two locked sections, which is why running_ is tested
// twice.
void SSDPDiscoveryProvider::searchCycle()
{
    std::shared_ptr<SSDPSocketListener> search;
    std::shared_ptr<SSDPSocketListener> multicast;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        search = searchSocket_;
        multicast = multicastSocket_;
    }
    // Port 0 lets the system choose a free port for the searches; the other listener takes the
    // SSDP port, where announcements arrive.
    if (!search) search = openListener(0);
    if (!multicast) multicast = openListener(kSsdpPort);
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            // Stopped meanwhile: these listeners never go into service.
            if (!searchSocket_ && search) search->close();
            if (!multicastSocket_ && multicast) multicast->close();
            return;
        }
        if (!searchSocket_) searchSocket_ = search;
        if (!multicastSocket_) multicastSocket_ = multicast;
    }
    using namespace std::chrono_literals;
    sendSearch(search);
    sendLater(1s);
    sendLater(2s);
    sendSearch(multicast);
    // The two repeats of the port-1900 send go out from the search port as well.
    sendLater(1s);
    sendLater(2s);
}

// A null listener is an expected case: the factory may supply none. The destination is the
// multicast group on port 1900, whichever port the listener itself uses.
void SSDPDiscoveryProvider::sendSearch(const std::shared_ptr<SSDPSocketListener>& listener)
{
    if (!listener) return;
    const std::string request = searchRequest();
    listener->sendData(std::vector<uint8_t>(request.begin(), request.end()), kMulticastAddress, kSsdpPort);
}

void SSDPDiscoveryProvider::sendLater(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    if (!running_) return;
    // The callback needs its own timer id, which exists only once postAfter() has returned. The id
    // is therefore shared, and the lock is held until it is stored and inserted; the callback
    // takes that lock before reading it.
    auto id = std::make_shared<platform::MainLoop::TimerId>(0);
    std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
    *id = loop_.postAfter(delay, [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<SSDPSocketListener> search;
        {
            std::lock_guard lock(self->mutex_);
            // stopDiscovery() clears the set, so a callback that was already on its way finds its
            // id gone and sends nothing, even if a new run has begun.
            if (self->delayedSends_.erase(*id) == 0) return; // cancelled
            search = self->searchSocket_;
        }
        self->sendSearch(search);
    });
    delayedSends_.insert(*id);
}

// Runs without the lock and takes it only around the lookup in found_, so that delegate calls
// happen outside it. The steps go from cheap to costly: message kind, service type, UUID, goodbye,
// location.
void SSDPDiscoveryProvider::socket(SSDPSocketListener& listener, const std::vector<uint8_t>& data,
                                   const std::string& fromAddress)
{
    (void)listener;
    const auto message = UPnPHttpMessage::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!message) return;
    // Answers to a search (200), and announcements; searches of other hosts are not ours.
    const bool isNotify = message->isRequest() && message->method() == "NOTIFY";
    if (!isNotify && (message->isRequest() || message->status() != 200)) return;
    // An announcement names its service in NT, a search answer in ST. The comparison is exact, so
    // another version number after the last colon is not accepted.
    const std::string* type = message->header(isNotify ? "NT" : "ST");
    if (!type || *type != kServiceFilter) return;
    const std::string* usn = message->header("USN");
    if (!usn) return;
    const std::string uuid = uuidFromUSN(*usn);
    if (uuid.empty()) return;

    const std::string* nts = message->header("NTS");
    // Goodbyes are handled before the Location test because they carry no such header. One for a
    // UUID that is not in found_ reports nothing.
    if (isNotify && nts && *nts == "ssdp:byebye") {
        std::optional<ServiceDescription> lost;
        {
            std::lock_guard lock(mutex_);
            if (const auto known = found_.find(uuid); known != found_.end()) {
                lost = std::move(known->second);
                found_.erase(known);
            }
        }
        if (lost) reportLost(*lost);
        return;
    }
    const std::string* location = message->header("Location");
    if (!location || location->empty()) return;
    handleAnswer(uuid, *type, *location, fromAddress);
}

void SSDPDiscoveryProvider::handleAnswer(const std::string& uuid, const std::string& type, const std::string& location,
                                         const std::string& fromAddress)
{
    {
        std::lock_guard lock(mutex_);
        // A known television only gets a new detection time; its description is not loaded again,
        // even if the answer names another location.
        if (auto known = found_.find(uuid); known != found_.end()) {
            known->second.lastDetection = ServiceDescription::now();
            return;
        }
        if (hello_.contains(uuid)) return; // its description is loading
    }
    // The description is fetched only from the answering host itself, over http.
    const auto url = UPnPUrl::parse(location);
    // The host is compared as text with the sender's address, so a URL with a host name is refused
    // even if that name would resolve to the sender.
    if (!url || !url->isHttp() || !url->isValid() || url->host() != fromAddress) {
        {
            // Once per television and place: it answers every search.
            std::lock_guard lock(mutex_);
            // The memory is emptied when it holds 64 entries, which bounds it; a location refused
            // earlier may then be logged once more.
            if (refusedLocations_.size() >= kMaxRefusedLocations) refusedLocations_.clear();
            if (!refusedLocations_.insert(uuid + " " + fromAddress + " " + location).second) return;
        }
        KRVNLog(this, "WARNING: webOS service {} from {} names a description at {}, which is not an http URL on "
                      "that host: skipped",
                uuid, fromAddress, location);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The lock was released while the URL was checked, so the UUID may have been entered
        // since. This test also comes before hasRoomLocked(), which would otherwise log a refusal
        // for a television already held.
        if (found_.contains(uuid) || hello_.contains(uuid)) return;
        if (!hasRoomLocked(uuid, fromAddress)) return;
        ServiceDescription record;
        record.UUID = uuid;
        record.type = type;
        record.address = fromAddress;
        record.port = kSecondScreenPort;
        record.serviceId = kServiceId;
        record.lastDetection = ServiceDescription::now();
        // Record and queue entry are added under one lock, since didLoadDescription() ignores a
        // load whose UUID is not in hello_.
        hello_[uuid] = std::move(record);
        queuedLoads_.emplace_back(uuid, location);
    }
    startQueuedLoads();
}

// The new record is not yet counted, so each total must lie below its limit. A host with 10
// services found and 5 loading has room (15 < 16); with 6 loading it has none (16). Taking any
// television clears refusing_, so the next refusal is logged again.
bool SSDPDiscoveryProvider::hasRoomLocked(const std::string& uuid, const std::string& address)
{
    const auto ofHost = [&address](const std::map<std::string, ServiceDescription>& records) {
        return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const auto& entry) {
            return entry.second.address == address;
        }));
    };
    const size_t describingOfHost = ofHost(hello_);
    const bool room = hello_.size() < kMaxDescribing && describingOfHost < kMaxDescribingPerHost &&
                      found_.size() + hello_.size() < kMaxFound &&
                      ofHost(found_) + describingOfHost < kMaxFoundPerHost;
    if (room) {
        refusing_ = false;
    } else if (!refusing_) {
        refusing_ = true;
        KRVNLog(this, "WARNING: webOS service {} from {} dropped: {} services are found and {} loading ({} and {} at "
                      "most, {} and {} for one host); so is any other new one until there is room",
                uuid, address, found_.size(), hello_.size(), kMaxFound, kMaxDescribing, kMaxFoundPerHost,
                kMaxDescribingPerHost);
    }
    return room;
}

// Starts loads until the queue is empty or ten are running. With 12 queued, ten start and two
// wait; each completion in the current run calls this again to fill the slot it freed.
void SSDPDiscoveryProvider::startQueuedLoads()
{
    for (;;) {
        platform::HttpRequest request;
        std::string uuid;
        uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            if (queuedLoads_.empty() || loadsInFlight_ >= kMaxConcurrentLoads) return;
            uuid = queuedLoads_.front().first;
            request.url = queuedLoads_.front().second;
            queuedLoads_.pop_front();
            generation = generation_;
            // The slot is taken under the same lock as the queue entry, so concurrent callers
            // cannot exceed the limit together.
            ++loadsInFlight_;
        }
        request.timeout = options_.descriptionTimeout;
        request.connectTimeout = options_.descriptionTimeout;
        request.maxResponseBytes = options_.maxDescriptionBytes;
        // Following a redirect could lead to another host and undo the address check in
        // handleAnswer().
        request.followRedirects = false;
        // The completion may run before performAsync() returns: it waits for its own id.
        auto idPromise = std::make_shared<std::promise<platform::HttpClient::RequestId>>();
        std::shared_future<platform::HttpClient::RequestId> idFuture = idPromise->get_future().share();
        std::weak_ptr<SSDPDiscoveryProvider> weak = weak_from_this();
        const auto id = http_.performAsync(request, [weak, generation, uuid, idFuture](platform::HttpResponse response) {
            // Waits until the starting thread has published the id. performAsync() must therefore
            // not run the completion inside its own call, as the promise is fulfilled only after
            // it returns.
            const auto id = idFuture.get();
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mutex_);
                // After a stop the counter belongs to a newer run or is zero; lowering it here
                // would free a slot wrongly or wrap the unsigned value.
                if (self->generation_ != generation) return; // stopped meanwhile
                self->runningLoads_.erase(id);
                --self->loadsInFlight_;
            }
            self->didLoadDescription(generation, uuid, response);
            self->startQueuedLoads();
        });
        bool stale = false;
        {
            std::lock_guard lock(mutex_);
            // A stop between taking the slot and this point could not cancel the load, whose id
            // was not yet in runningLoads_; it is cancelled below instead.
            stale = generation_ != generation;
            if (!stale) runningLoads_.insert(id);
        }
        // Comes after the insertion, so the completion finds its id to erase; the other way round
        // a finished id could stay in runningLoads_.
        idPromise->set_value(id);
        if (stale) http_.cancel(id);
    }
}

// Takes a copy of the record, reads the description into it unlocked, then locks again to publish
// it. Each locked section compares the generation, because a stop may fall between them.
void SSDPDiscoveryProvider::didLoadDescription(uint64_t generation, const std::string& uuid,
                                               const platform::HttpResponse& response)
{
    std::optional<ServiceDescription> record;
    {
        std::lock_guard lock(mutex_);
        if (generation_ != generation) return;
        const auto loading = hello_.find(uuid);
        if (loading == hello_.end()) return;
        record = loading->second;
    }
    // Read outside the lock: a description may be as long as a load may bring, and the
    // sockets' datagrams, a start or a stop do not wait for it.
    const bool described =
        response.ok() && response.status == 200 && options_.readDescription(response.body, *record);
    {
        std::lock_guard lock(mutex_);
        // Tested before the erase, since after a stop and restart hello_ may hold the same UUID
        // for a newer load.
        if (generation_ != generation) return;
        // In every case the UUID leaves the loading set: a failed load is tried at the next answer.
        if (hello_.erase(uuid) == 0 || !described) return;
        record->commandURL = response.effectiveUrl;
        record->locationResponseHeaders.clear();
        for (const auto& [name, value] : response.headers) record->locationResponseHeaders.emplace(name, value);
        // Stores a copy, because the local record is still needed for the delegate call after the
        // lock is released.
        found_[uuid] = *record;
    }
    if (auto delegate = currentDelegate()) delegate->didFindWebOSService(*record);
}

// The root device is checked before the first write, which keeps the record untouched on failure.
// Absent names become empty strings and do not make the reading fail.
bool SSDPDiscoveryProvider::readDescription(const std::string& xml, ServiceDescription& record)
{
    const std::optional<nlohmann::json> document = KRVNXMLDictionary::dictionaryWithXMLString(xml);
    const nlohmann::json* device = document ? KRVNXMLDictionary::valueAtPath(*document, "root.device") : nullptr;
    if (!device || !device->is_object()) return false;
    record.friendlyName = elementText(*device, "friendlyName");
    record.modelName = elementText(*device, "modelName");
    record.modelNumber = elementText(*device, "modelNumber");
    record.modelDescription = elementText(*device, "modelDescription");
    record.manufacturer = elementText(*device, "manufacturer");
    record.locationXML = xml;
    nlohmann::json services = nlohmann::json::array();
    appendServices(services, *device);
    // Goes one level down: the services of devices embedded directly in the root device are added,
    // those of devices nested deeper are not.
    for (const auto& embedded : KRVNXMLDictionary::asArray(KRVNXMLDictionary::valueAtPath(*device, "deviceList.device")))
        appendServices(services, embedded);
    record.serviceList = std::move(services);
    return true;
}

// The delegate receives a copy that carries the service id. A record of another type gives an
// empty id list and so no call, and nothing happens once the delegate is gone.
void SSDPDiscoveryProvider::reportLost(const ServiceDescription& lost)
{
    auto delegate = currentDelegate();
    if (!delegate) return;
    std::vector<std::string> serviceIds;
    if (lost.type == kServiceFilter) serviceIds.push_back(kServiceId);
    for (const auto& serviceId : serviceIds) {
        ServiceDescription copy = lost.copy();
        copy.serviceId = serviceId;
        delegate->didLoseWebOSService(copy);
    }
}
