#include "KRVNCommon/KRVNPeerLimit.h"

#include "KRVNCommon/KRVNLog.h"

struct KRVNPeerLimit::Ticket::State {
    struct Peer {
        size_t open = 0;
        uint64_t refused = 0; // since refusals started for this address
    };
    std::string server;
    size_t inAllBound = 0;
    std::mutex mutex;
    std::map<std::string, Peer> peers;
    size_t inAll = 0;
    uint64_t refusedInAll = 0; // since the connections in all reached their bound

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
        if (refusedInAll > 0 && inAll < inAllBound) {
            KRVNLog(KRVNLogClass<KRVNPeerLimit>(),
                    "{}: {} connections of unknown peers were refused while all peers held their bound", server,
                    refusedInAll);
            refusedInAll = 0;
        }
    }
    void release(const std::string& address)
    {
        std::lock_guard lock(mutex);
        const auto found = peers.find(address);
        if (found == peers.end()) {
            return;
        }
        --inAll;
        if (--found->second.open == 0) {
            endRefusals(address, found->second);
            peers.erase(found);
        }
        endRefusalsInAll();
    }
};

KRVNPeerLimit::Ticket::Ticket(std::shared_ptr<State> state, std::string peer)
    : state_(std::move(state)), peer_(std::move(peer))
{
}

KRVNPeerLimit::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), peer_(std::move(other.peer_))
{
}

KRVNPeerLimit::Ticket& KRVNPeerLimit::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        peer_ = std::move(other.peer_);
    }
    return *this;
}

KRVNPeerLimit::Ticket::~Ticket()
{
    release();
}

void KRVNPeerLimit::Ticket::release()
{
    if (auto state = std::move(state_)) {
        state->release(peer_);
    }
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
    if (address.is_loopback()) {
        return Ticket();
    }
    const std::string key = address.to_string();
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    auto& entry = state.peers[key];
    if (bounds_.perPeer > 0 && entry.open >= bounds_.perPeer) {
        if (entry.refused++ == 0) {
            KRVNLog(KRVNLogClass<KRVNPeerLimit>(),
                    "WARNING: {}: {} holds {} connections, its bound; its further connections are refused", state.server,
                    key, entry.open);
        }
        return std::nullopt;
    }
    if (bounds_.inAll > 0 && state.inAll >= bounds_.inAll) {
        // Asked outside the lock: the answer may take locks of its own.
        lock.unlock();
        const bool known = isKnown && isKnown();
        lock.lock();
        auto& again = state.peers[key];
        if (!known) {
            if (state.refusedInAll++ == 0) {
                KRVNLog(KRVNLogClass<KRVNPeerLimit>(),
                        "WARNING: {}: {} connections are open, the bound for all peers; only known devices get "
                        "further ones",
                        state.server, state.inAll);
            }
            if (again.open == 0) {
                state.peers.erase(key);
            }
            return std::nullopt;
        }
    }
    auto& admitted = state.peers[key];
    state.endRefusals(key, admitted);
    ++admitted.open;
    ++state.inAll;
    return Ticket(state_, key);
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
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

size_t KRVNPeerLimit::connectionsFrom(const boost::asio::ip::address& peer) const
{
    std::lock_guard lock(state_->mutex);
    const auto found = state_->peers.find(plain(peer).to_string());
    return found == state_->peers.end() ? 0 : found->second.open;
}

size_t KRVNPeerLimit::connectionsInAll() const
{
    std::lock_guard lock(state_->mutex);
    return state_->inAll;
}
