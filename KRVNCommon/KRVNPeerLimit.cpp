/*
 * Counts open connections by peer address and decides whether a new one gets a place. admit enters
 * a Slot in its peer's list and returns a Ticket that shares ownership of the Slot and the State,
 * so a ticket may outlive the limit it came from. One mutex in State guards the lists, the
 * counters and the slots. A place leaves the count once: on release, or earlier when admit takes
 * it from an idle connection for a newer one of the same known peer. Reclaim callbacks are called
 * with the mutex given back.
 */
#include "KRVNCommon/KRVNPeerLimit.h"

#include "KRVNCommon/KRVNLog.h"

#include <utility>
#include <vector>

// One admitted connection; its fields are guarded by the state's mutex. A ticket's own
// pointers never change while it is in use: what other threads may change is here.
struct KRVNPeerLimit::Ticket::Slot {
    // The slot's key in State::peers, by which remove finds its entry.
    std::string peer;
    bool idle = false;
    uint64_t idleSince = 0; // the state's idle counter when it became idle
    // Set by admit when it takes the place; the slot has left the count then, and release must not
    // remove it again.
    bool reclaimed = false;
    bool released = false; // the ticket has given the place back (release)
    std::function<void()> reclaim;
};

struct KRVNPeerLimit::Ticket::State {
    struct Peer {
        // Not owning: the ticket keeps the slot alive, so a slot must leave this list before its
        // ticket lets go of it.
        std::vector<Slot*> open;
        uint64_t refused = 0; // since refusals started for this address
    };
    std::string server;
    size_t inAllBound = 0;
    std::mutex mutex;
    std::map<std::string, Peer> peers;
    size_t inAll = 0;
    uint64_t refusedInAll = 0; // since the connections in all reached their bound
    uint64_t idleCounter = 0;

    // Under the lock.
    void endRefusals(const std::string& address, Peer& peer)
    {
        if (peer.refused > 0) {
            KRVNLog(KRVNLogClass<KRVNPeerLimit>(), "{}: {} connections from {} were refused while it held its bound",
                    server, peer.refused, address);
            peer.refused = 0;
        }
    }
    void endRefusalsInAll()
    {
        // Known peers can push inAll past the bound. With a bound of 100 and 103 open, the count
        // is logged at the fourth release, when 99 are left.
        if (refusedInAll > 0 && inAll < inAllBound) {
            KRVNLog(KRVNLogClass<KRVNPeerLimit>(),
                    "{}: {} connections of unknown peers were refused while all peers held their bound", server,
                    refusedInAll);
            refusedInAll = 0;
        }
    }
    // Under the lock: the slot leaves its peer's count.
    void remove(Slot& slot)
    {
        const auto found = peers.find(slot.peer);
        if (found == peers.end()) {
            return;
        }
        auto& open = found->second.open;
        for (auto it = open.begin(); it != open.end(); ++it) {
            if (*it == &slot) {
                open.erase(it);
                --inAll;
                break;
            }
        }
        // The entry goes with its last connection, so the map does not grow with every address
        // ever seen. The refusal count is logged first because it is lost with the entry.
        if (open.empty()) {
            endRefusals(slot.peer, found->second);
            peers.erase(found);
        }
        endRefusalsInAll();
    }
    // Under the lock: the peer's connection idle longest, or null.
    static Slot* idleLongest(const Peer& peer)
    {
        // The counter only rises, so the smallest idleSince is the longest idle: of slots idle
        // since 5 and 3, the one with 3 is taken. Busy slots are passed over.
        Slot* oldest = nullptr;
        for (Slot* slot : peer.open) {
            if (slot->idle && (!oldest || slot->idleSince < oldest->idleSince)) {
                oldest = slot;
            }
        }
        return oldest;
    }
    void release(Slot& slot)
    {
        // Locals are destroyed in reverse order: declared before the guard, the callback and what
        // it captured go after the mutex is unlocked.
        std::function<void()> dropped; // goes outside the lock
        std::lock_guard lock(mutex);
        // An explicit release is followed by the destructor's; the flag makes the second one do
        // nothing.
        if (slot.released) {
            return;
        }
        slot.released = true;
        if (!slot.reclaimed) {
            remove(slot);
        }
        dropped = std::move(slot.reclaim);
        slot.reclaim = nullptr;
    }
};

KRVNPeerLimit::Ticket::Ticket(std::shared_ptr<State> state, std::shared_ptr<Slot> slot)
    : state_(std::move(state)), slot_(std::move(slot))
{
}

// The moved-from ticket is left with null pointers, so its destructor gives nothing back.
KRVNPeerLimit::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), slot_(std::move(other.slot_))
{
}

KRVNPeerLimit::Ticket& KRVNPeerLimit::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        // The place held so far must be given back first; otherwise its slot would be freed while
        // the peer's list still points to it.
        release();
        state_ = std::move(other.state_);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

KRVNPeerLimit::Ticket::~Ticket()
{
    release();
}

void KRVNPeerLimit::Ticket::release()
{
    // Both are null in a loopback peer's ticket. They are not reset here, so other threads may
    // still call setIdle or reclaimed on the same ticket.
    if (state_ && slot_) {
        state_->release(*slot_);
    }
}

bool KRVNPeerLimit::Ticket::setIdle(bool idle)
{
    if (!state_ || !slot_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    // Asked before `released`, so a connection whose place was taken is told to close even after
    // it has released its ticket.
    if (slot_->reclaimed) {
        return false;
    }
    if (slot_->released) {
        return true;
    }
    // Only the change from busy to idle takes a new number; repeating setIdle(true) does not make
    // the connection look younger.
    if (idle && !slot_->idle) {
        slot_->idleSince = ++state_->idleCounter;
    }
    slot_->idle = idle;
    return true;
}

void KRVNPeerLimit::Ticket::onReclaim(std::function<void()> close)
{
    if (!state_ || !slot_) {
        return;
    }
    std::function<void()> unused; // goes outside the lock
    std::lock_guard lock(state_->mutex);
    // A callback that comes after the place was taken is dropped uncalled; reclaimed() and setIdle
    // still report the loss.
    if (slot_->released || slot_->reclaimed) {
        unused = std::move(close);
        return;
    }
    slot_->reclaim = std::move(close);
}

bool KRVNPeerLimit::Ticket::reclaimed() const
{
    if (!state_ || !slot_) {
        return false;
    }
    std::lock_guard lock(state_->mutex);
    return slot_->reclaimed;
}

KRVNPeerLimit::KRVNPeerLimit(std::string server, Bounds bounds)
    : bounds_(bounds), state_(std::make_shared<Ticket::State>())
{
    state_->server = std::move(server);
    state_->inAllBound = bounds_.inAll;
}

boost::asio::ip::address KRVNPeerLimit::plain(const boost::asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

std::optional<KRVNPeerLimit::Ticket> KRVNPeerLimit::admit(const boost::asio::ip::address& peer,
                                                          const std::function<bool()>& isKnown)
{
    const auto address = plain(peer);
    // The empty ticket counts nowhere and cannot be reclaimed; its methods do nothing.
    if (address.is_loopback()) {
        return Ticket();
    }
    const std::string key = address.to_string();
    auto& state = *state_;
    std::function<void()> closeReclaimed; // called once the lock is given back
    std::optional<Ticket> place;
    {
        std::unique_lock lock(state.mutex);
        std::optional<bool> known;
        for (;;) {
            // Looked up anew on each pass: while the lock was given up for isKnown, another thread
            // may have erased the entry, and an older reference would dangle.
            auto& entry = state.peers[key];
            const bool atPeerBound = bounds_.perPeer > 0 && entry.open.size() >= bounds_.perPeer;
            const bool atBoundInAll = bounds_.inAll > 0 && state.inAll >= bounds_.inAll;
            if ((atPeerBound || atBoundInAll) && !known) {
                // Asked outside the lock (the answer may take locks of its own), and the
                // bounds looked at again afterwards: places may have come and gone meanwhile.
                lock.unlock();
                const bool answer = isKnown && isKnown();
                lock.lock();
                known = answer;
                continue;
            }
            // The lookup above creates an entry even for an address with no connections; when the
            // bound for all peers refuses it, that empty entry is removed again.
            const auto refuse = [&] {
                if (entry.open.empty()) {
                    state.peers.erase(key);
                }
                return std::nullopt;
            };
            if (atPeerBound && !*known) {
                if (entry.refused++ == 0) {
                    KRVNLog(KRVNLogClass<KRVNPeerLimit>(),
                            "WARNING: {}: {} holds {} connections, its bound; its further connections are refused",
                            state.server, key, entry.open.size());
                }
                return refuse();
            }
            // With perPeer 32, a known peer holding 32 with one idle stays at 32: one goes, one
            // comes. With none idle it grows to 64, and the 65th is refused. This branch comes
            // before the bound for all peers, which does not hold back known peers.
            if (atPeerBound) {
                if (Ticket::Slot* idle = Ticket::State::idleLongest(entry)) {
                    KRVNLog(KRVNLogClass<KRVNPeerLimit>(),
                            "{}: {}, a known device, holds {} connections, its bound; the one idle longest is "
                            "closed to make room for its new one",
                            state.server, key, entry.open.size());
                    // Marked and removed under the same lock, so the old ticket's later release
                    // leaves the count alone. The callback is moved out to be called after
                    // unlocking, as closing may call back into the ticket.
                    idle->reclaimed = true;
                    closeReclaimed = std::move(idle->reclaim);
                    idle->reclaim = nullptr;
                    state.remove(*idle);
                } else if (entry.open.size() >= knownCeiling()) {
                    if (entry.refused++ == 0) {
                        KRVNLog(KRVNLogClass<KRVNPeerLimit>(),
                                "WARNING: {}: {}, a known device, holds {} connections, none of them idle; its "
                                "further connections are refused",
                                state.server, key, entry.open.size());
                    }
                    return refuse();
                } else {
                    KRVNLog(KRVNLogClass<KRVNPeerLimit>(),
                            "{}: {}, a known device, gets a connection beyond its bound of {}: none of its "
                            "connections is idle",
                            state.server, key, bounds_.perPeer);
                }
            } else if (atBoundInAll && !*known) {
                if (state.refusedInAll++ == 0) {
                    KRVNLog(KRVNLogClass<KRVNPeerLimit>(),
                            "WARNING: {}: {} connections are open, the bound for all peers; only known devices get "
                            "further ones",
                            state.server, state.inAll);
                }
                return refuse();
            }
            // `entry` must not be used here: with perPeer 1, removing the idle slot emptied and
            // erased it. This lookup finds the entry or makes a new one.
            auto& admitted = state.peers[key];
            state.endRefusals(key, admitted);
            auto slot = std::make_shared<Ticket::Slot>();
            slot->peer = key;
            admitted.open.push_back(slot.get());
            ++state.inAll;
            // The constructor is private and std::optional cannot call it, so the ticket is made
            // here and moved in.
            place.emplace(Ticket(state_, std::move(slot)));
            break;
        }
    }
    if (closeReclaimed) {
        closeReclaimed();
    }
    return place;
}

std::optional<KRVNPeerLimit::Ticket> KRVNPeerLimit::admit(boost::asio::ip::tcp::socket& socket,
                                                          const std::function<bool()>& isKnown)
{
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    auto place = ec ? std::nullopt : admit(peer.address(), isKnown);
    if (!place) {
        refuse(socket);
    }
    return place;
}

void KRVNPeerLimit::refuse(boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code ignored;
    // Has to come before close: lingering with a timeout of 0 is what turns the close into a
    // reset.
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

size_t KRVNPeerLimit::connectionsFrom(const boost::asio::ip::address& peer) const
{
    std::lock_guard lock(state_->mutex);
    const auto found = state_->peers.find(plain(peer).to_string());
    return found == state_->peers.end() ? 0 : found->second.open.size();
}

size_t KRVNPeerLimit::connectionsInAll() const
{
    std::lock_guard lock(state_->mutex);
    return state_->inAll;
}
