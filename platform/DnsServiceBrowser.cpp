// Avahi's headers stay in this file: <avahi-common/error.h> and <pulse/error.h> share one
// include guard.
#include "platform/DnsServiceBrowser.h"

#include "platform/PlatformLog.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace platform {

// Holds the Avahi objects of one browser. Browser events fill `services`, resolver events and time
// limits complete its entries, and the handlers are called straight from those callbacks. Avahi
// gets this object as the context of each callback, so it must stay at one address until the poll
// has stopped.
struct DnsServiceBrowser::Avahi {
    // One service: an instance name on one interface, whichever mDNS protocols carry it.
    struct Key {
        // Part of the key, so one name seen on two interfaces makes two entries, each resolved and
        // removed on its own.
        AvahiIfIndex interface;
        std::string name;
        std::string type;
        std::string domain;
        bool operator<(const Key& other) const
        {
            return std::tie(interface, name, type, domain) < std::tie(other.interface, other.name, other.type, other.domain);
        }
    };
    // The address families a resolution asks for, each with a resolver of its own.
    static constexpr AvahiProtocol kFamilies[] = {AVAHI_PROTO_INET, AVAHI_PROTO_INET6};

    // What is known of one service. The entry outlives its resolution, because a later removal
    // reports the addresses kept here.
    struct Entry {
        // The mDNS protocols that currently carry the service. Empty only in an entry just made,
        // which is how serviceFound() tells a new service from a known one.
        std::set<AvahiProtocol> protocols;
        // Slots in the order of kFamilies; null once that question has ended or could not be
        // asked.
        AvahiServiceResolver* resolvers[std::size(kFamilies)] = {};
        AvahiTimeout* limit = nullptr;
        // True exactly while this entry is counted in the owner's pendingResolutions_.
        bool resolving = false;
        std::vector<SocketAddress> addresses;
    };

    Avahi(DnsServiceBrowser& owner, std::string type, std::string domain, Handlers handlers,
          std::chrono::milliseconds resolveLimit)
        : owner(owner), type(std::move(type)), domain(std::move(domain)), handlers(std::move(handlers)),
          resolveLimit(resolveLimit)
    {
    }

    // Everything below runs on the poll's thread, or with its lock held.

    void report(DaemonState state, const std::string& reason)
    {
        // Drops a repeated state along with its reason. When the daemon goes away, clientChanged()
        // reports Waiting and the replacement client then reports Waiting again from inside
        // connect(); the handler hears the first only. `reported` starts empty, so the first state
        // gets through whatever it is.
        if (reported == state) return;
        reported = state;
        if (handlers.daemonStateChanged) handlers.daemonStateChanged(state, reason);
    }

    // Makes a client on the poll, for start() and again after a disconnect. With
    // AVAHI_CLIENT_NO_FAIL a missing daemon is no error: the client is made and stays in the
    // connecting state until one appears.
    bool connect()
    {
        int error = 0;
        AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Avahi::clientChanged,
                                             this, &error);
        if (!made) {
            report(DaemonState::Unavailable, std::string("cannot reach the system bus: ") + avahi_strerror(error));
            return false;
        }
        client = made;
        return true;
    }

    void browse()
    {
        // Running, registering and collision each lead here, so a change between them must not
        // make a second browser. forgetServices() clears the pointer, which lets the next client
        // browse again.
        if (browser) return;
        // No interface or protocol is fixed, so a service reachable over both mDNS protocols is
        // announced once for each. A null domain asks Avahi for its default one.
        browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                            domain.empty() ? nullptr : domain.c_str(), static_cast<AvahiLookupFlags>(0),
                                            &Avahi::browserEvent, this);
        if (!browser)
            PlatformLog::write("DnsServiceBrowser: cannot browse for " + type + ": " +
                               avahi_strerror(avahi_client_errno(client)));
    }

    // Cancels whatever is left of a resolution: open questions, the timer and the pending count.
    // Each part is cleared as it is released, so a second call on the same entry does nothing. The
    // addresses found so far stay.
    void endResolution(Entry& entry)
    {
        for (auto*& resolver : entry.resolvers) {
            if (resolver) avahi_service_resolver_free(resolver);
            resolver = nullptr;
        }
        if (entry.limit) {
            avahi_threaded_poll_get(poll)->timeout_free(entry.limit);
            entry.limit = nullptr;
        }
        // Must be tied to the flag: entries whose resolution is already over come through here
        // again on removal and shutdown, and the unsigned counter would wrap below zero.
        if (entry.resolving) owner.pendingResolutions_.fetch_sub(1);
        entry.resolving = false;
    }

    // Ends the resolution and reports what it found, if anything.
    void finishResolution(const Key& key, Entry& entry)
    {
        // Comes before the handler, so the pending count is already lowered when the handler runs
        // and no further answer or time limit can report this resolution again.
        endResolution(entry);
        if (entry.addresses.empty() || !handlers.resolved) return;
        // The addresses are copied, not moved, since serviceRemoved() needs them later.
        handlers.resolved(Service{key.name, key.type, key.domain, entry.addresses});
    }

    // The daemon went away: its browser and resolvers died with the connection.
    void forgetServices()
    {
        // Resolvers and browser are freed one by one while the client still exists.
        // avahi_client_free() would free them too, and pointers kept past that call would dangle.
        for (auto& [key, entry] : services) endResolution(entry);
        services.clear();
        if (browser) avahi_service_browser_free(browser);
        browser = nullptr;
    }

    void serviceFound(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* serviceType,
                      const char* serviceDomain)
    {
        // Creates the entry when the key is new, with an empty protocol set.
        Entry& entry = services[Key{interface, name, serviceType, serviceDomain}];
        const bool isNew = entry.protocols.empty();
        entry.protocols.insert(protocol);
        // A service announced over IPv4 mDNS and then IPv6 mDNS comes here twice: the set grows
        // from one protocol to two, and the second call starts no new resolution.
        if (!isNew) return;
        // One question per address family, each over both mDNS protocols: a host's IPv4
        // address need not be published over IPv6, nor the other way round.
        for (size_t family = 0; family < std::size(kFamilies); ++family) {
            entry.resolvers[family] = avahi_service_resolver_new(
                client, interface, AVAHI_PROTO_UNSPEC, name, serviceType, serviceDomain, kFamilies[family],
                static_cast<AvahiLookupFlags>(0), &Avahi::resolverEvent, this);
            if (!entry.resolvers[family])
                PlatformLog::write(std::string("DnsServiceBrowser: cannot resolve \"") + name +
                                   "\": " + avahi_strerror(avahi_client_errno(client)));
        }
        // With no question open there is nothing to wait for, so neither timer nor count starts.
        // The entry stays, and its removal is still reported.
        if (std::none_of(std::begin(entry.resolvers), std::end(entry.resolvers), [](auto* r) { return r; })) return;
        entry.resolving = true;
        owner.pendingResolutions_.fetch_add(1);
        struct timeval due;
        // Sets `due` to the current time plus the limit in milliseconds, without jitter.
        avahi_elapse_time(&due, static_cast<unsigned>(resolveLimit.count()), 0);
        entry.limit = avahi_threaded_poll_get(poll)->timeout_new(avahi_threaded_poll_get(poll), &due,
                                                                 &Avahi::resolveLimitReached, this);
    }

    void serviceRemoved(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* serviceType,
                        const char* serviceDomain)
    {
        const auto found = services.find(Key{interface, name, serviceType, serviceDomain});
        // Built from the event itself, so a removal with no matching entry is still passed on,
        // without addresses.
        Service gone{name, serviceType, serviceDomain, {}};
        if (found != services.end()) {
            found->second.protocols.erase(protocol);
            // Still carried by the other protocol: with two in the set, the first removal ends
            // here and the second goes on to report.
            if (!found->second.protocols.empty()) return;
            // Must come before the erase, or the resolvers and timer would live on with no entry
            // to find them by, and the count would stay raised.
            endResolution(found->second);
            gone.addresses = std::move(found->second.addresses);
            services.erase(found);
        }
        if (handlers.removed) handlers.removed(gone);
    }

    // The service and family slot a resolver works for.
    std::pair<std::map<Key, Entry>::iterator, size_t> entryOf(const AvahiServiceResolver* resolver)
    {
        // Resolvers are told apart by pointer, as they all share this object as context. The scan
        // covers every service, and services.end() means that no slot holds this resolver.
        for (auto it = services.begin(); it != services.end(); ++it)
            for (size_t family = 0; family < std::size(kFamilies); ++family)
                if (it->second.resolvers[family] == resolver) return {it, family};
        return {services.end(), 0};
    }

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context)
    {
        auto* self = static_cast<Avahi*>(context);
        // Called from inside avahi_client_new too, before it has returned the client.
        self->client = client;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            self->browse();
            self->report(DaemonState::Running, "avahi-daemon is running");
            break;
        case AVAHI_CLIENT_CONNECTING:
            self->report(DaemonState::Waiting, "no avahi-daemon on the system bus; waiting for one to start");
            break;
        case AVAHI_CLIENT_FAILURE: {
            const int error = avahi_client_errno(client);
            // The order matters: the objects made from the client go first, then the client, and
            // only then may connect() store a new one in the same member.
            self->forgetServices();
            avahi_client_free(client);
            self->client = nullptr;
            if (error == AVAHI_ERR_DISCONNECTED) {
                // The daemon stopped or restarted: a fresh client waits for it.
                self->report(DaemonState::Waiting, "avahi-daemon went away; waiting for it to return");
                self->connect();
            } else {
                self->report(DaemonState::Unavailable, std::string("avahi client failed: ") + avahi_strerror(error));
            }
            break;
        }
        }
    }

    static void browserEvent(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* serviceType,
                             const char* serviceDomain, AvahiLookupResultFlags, void* context)
    {
        auto* self = static_cast<Avahi*>(context);
        switch (event) {
        case AVAHI_BROWSER_NEW:
            self->serviceFound(interface, protocol, name, serviceType, serviceDomain);
            break;
        case AVAHI_BROWSER_REMOVE:
            self->serviceRemoved(interface, protocol, name, serviceType, serviceDomain);
            break;
        case AVAHI_BROWSER_FAILURE:
            PlatformLog::write("DnsServiceBrowser: browsing for " + self->type + " failed: " +
                               avahi_strerror(avahi_client_errno(self->client)));
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    // Takes one family's answer or failure. Either way that question is over, and the last lines
    // decide whether the whole resolution is too.
    static void resolverEvent(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                              AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                              const AvahiAddress* address, uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                              void* context)
    {
        auto* self = static_cast<Avahi*>(context);
        const auto [found, family] = self->entryOf(resolver);
        if (found == self->services.end()) return;
        Entry& entry = found->second;
        avahi_service_resolver_free(resolver);
        // Cleared at once: endResolution() frees each slot that is not null, so a stale pointer
        // would be freed twice.
        entry.resolvers[family] = nullptr;

        // A failure adds no address but still counts as an ended question below.
        if (event == AVAHI_RESOLVER_FOUND && address) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            SocketAddress resolved;
            // Any other protocol becomes family 0, which usableAddress() never picks.
            resolved.family =
                address->proto == AVAHI_PROTO_INET6 ? AF_INET6 : address->proto == AVAHI_PROTO_INET ? AF_INET : 0;
            if (avahi_address_snprint(text, sizeof text, address)) resolved.text = text;
            resolved.port = port;
            // Avahi's unspecified interface is negative; it becomes 0, the value for not known.
            resolved.interfaceIndex = interface > 0 ? static_cast<uint32_t>(interface) : 0;
            entry.addresses.push_back(std::move(resolved));
        }
        // An IPv4 address is the best there is; without one, wait for every question to end.
        const bool haveIPv4 = std::any_of(entry.addresses.begin(), entry.addresses.end(),
                                          [](const SocketAddress& a) { return a.family == AF_INET; });
        const bool asking = std::any_of(std::begin(entry.resolvers), std::end(entry.resolvers),
                                        [](auto* r) { return r != nullptr; });
        // If IPv6 answers first, the IPv4 slot is still open and nothing is reported; when IPv4
        // then fails, no slot is open and the IPv6 address goes out alone. If IPv4 answers first,
        // it is reported at once and the IPv6 question is cancelled.
        if (haveIPv4 || !asking) self->finishResolution(found->first, entry);
    }

    static void resolveLimitReached(AvahiTimeout* limit, void* context)
    {
        auto* self = static_cast<Avahi*>(context);
        for (auto& [key, entry] : self->services) {
            if (entry.limit != limit) continue;
            // Frees the timer that is firing, so `limit` must not be used afterwards.
            self->finishResolution(key, entry);
            return;
        }
    }

    DnsServiceBrowser& owner;
    const std::string type;
    const std::string domain;
    const Handlers handlers;
    const std::chrono::milliseconds resolveLimit;
    // Null until start(); the destructor takes null to mean that there is nothing to release.
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    std::map<Key, Entry> services;
    std::optional<DaemonState> reported;
};

DnsServiceBrowser::DnsServiceBrowser(std::string type, std::string domain, Handlers handlers,
                                     std::chrono::milliseconds resolveLimit)
    : avahi_(std::make_unique<Avahi>(*this, std::move(type), std::move(domain), std::move(handlers), resolveLimit))
{
}

DnsServiceBrowser::~DnsServiceBrowser()
{
    // Without a poll there can be no client, resolver or timer.
    if (!avahi_->poll) return;
    // Joins the poll's thread: no handler runs after this.
    avahi_threaded_poll_stop(avahi_->poll);
    // Needs both client and poll alive: the resolvers belong to the one, the timers to the other.
    for (auto& [key, entry] : avahi_->services) avahi_->endResolution(entry);
    avahi_->services.clear();
    // Frees the browser with it.
    if (avahi_->client) avahi_client_free(avahi_->client);
    avahi_threaded_poll_free(avahi_->poll);
}

bool DnsServiceBrowser::start()
{
    if (avahi_->poll) return avahi_->client != nullptr;
    avahi_->poll = avahi_threaded_poll_new();
    if (!avahi_->poll) {
        avahi_->report(DaemonState::Unavailable, "cannot make the poll thread");
        return false;
    }
    // The client is made before the thread runs, so no lock is needed yet.
    if (!avahi_->connect()) return false;
    if (avahi_threaded_poll_start(avahi_->poll) < 0) {
        avahi_->report(DaemonState::Unavailable, "cannot start the poll thread");
        return false;
    }
    return true;
}

bool DnsServiceBrowser::SocketAddress::isLinkLocalIPv6() const
{
    in6_addr bytes{};
    // inet_pton() accepts no scope suffix, so this relies on `text` being stored without one.
    return family == AF_INET6 && ::inet_pton(AF_INET6, text.c_str(), &bytes) == 1 && IN6_IS_ADDR_LINKLOCAL(&bytes);
}

std::string DnsServiceBrowser::SocketAddress::hostText() const
{
    if (!isLinkLocalIPv6() || interfaceIndex == 0) return text;
    // For "fe80::1" on interface 7, an unknown name gives "fe80::1%7".
    char name[IF_NAMESIZE] = {};
    // An interface gone since is named by its number.
    if (!::if_indextoname(interfaceIndex, name)) return text + "%" + std::to_string(interfaceIndex);
    return text + "%" + name;
}

std::optional<DnsServiceBrowser::SocketAddress>
DnsServiceBrowser::usableAddress(const std::vector<SocketAddress>& addresses)
{
    // Lower is better; -1 is never chosen.
    const auto rank = [](const SocketAddress& address) {
        if (address.text.empty() || address.port == 0) return -1;
        if (address.family == AF_INET) return 0;
        if (address.family != AF_INET6) return -1;
        if (!address.isLinkLocalIPv6()) return 1;
        return address.interfaceIndex != 0 ? 2 : -1;
    };
    const SocketAddress* best = nullptr;
    for (const auto& address : addresses) {
        const int r = rank(address);
        // The strict comparison keeps the earliest of equals: ranks 2, 1, 1 choose the second
        // address.
        if (r >= 0 && (!best || r < rank(*best))) best = &address;
    }
    if (!best) return std::nullopt;
    return *best;
}

} // namespace platform
