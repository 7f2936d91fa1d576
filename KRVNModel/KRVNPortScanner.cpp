/*
 * Walks the local network address by address, opening a connection to the known ports of one
 * address at the same time. scanNetwork starts the chain: checkAddress launches the probes,
 * probeEnded counts them, and the last one to end moves on to the next address or to finish. The
 * scan state (ip_, requestCounter_, the probes) is touched on the responseQueue_ strand, so it has
 * no lock. An open port leads to an HTTP request whose replies arrive separately through the
 * connection callbacks, and these do not hold up the walk.
 */
#include "KRVNModel/KRVNPortScanner.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNCommon/KRVNURLConnection.h"
#include "KRVNCommon/NSStringUtilities.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace asio = boost::asio;

// One connection attempt: ends exactly once, connected or not.
struct KRVNPortScanner::Probe {
    // Building both on the strand makes their completion handlers run one after the other, so the
    // timeout and the connect result cannot race for ended.
    Probe(asio::strand<asio::io_context::executor_type>& queue, std::string host, std::string port)
        : socket(queue), timer(queue), host(std::move(host)), port(std::move(port))
    {
    }
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    std::string host;
    std::string port;
    // Set by whichever outcome comes first; a later handler of the same probe sees it and leaves
    // the count alone.
    bool ended = false;
};

const std::vector<std::pair<std::string, std::string>>& KRVNPortScanner::knownRenderers()
{
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"56634", ""},
        {"55000", "dmr/ddd.xml"},
        {"52323", "dmr.xml"},
        {"52235", "dmr/SamsungMRDesc.xml"},
        {"10184", ""},
        {"37904", "MediaRenderer1.xml"},
    };
    return table;
}

std::shared_ptr<KRVNPortScanner> KRVNPortScanner::create() { return create(Environment{}); }

std::shared_ptr<KRVNPortScanner> KRVNPortScanner::create(Environment environment)
{
    // The constructor is private, which rules out std::make_shared. The object must belong to a
    // shared_ptr, because the scan calls shared_from_this.
    return std::shared_ptr<KRVNPortScanner>(new KRVNPortScanner(environment));
}

namespace {
KRVNNetworking& networkingOf(const KRVNPortScanner::Environment& environment)
{
    return environment.networking ? *environment.networking : KRVNNetworking::instance();
}
} // namespace

KRVNPortScanner::KRVNPortScanner(Environment environment)
    : environment_(environment), runLoop_(networkingOf(environment).ownNetworkRunLoop()),
      responseQueue_(asio::make_strand(runLoop_))
{
    myIP_ = networkingOf(environment_).wifiIPAddress().value_or("");
    const size_t lastDot = myIP_.rfind('.');
    ipAddressBase_ = lastDot == std::string::npos ? std::string() : myIP_.substr(0, lastDot + 1);
}

KRVNPortScanner::~KRVNPortScanner() = default;

void KRVNPortScanner::setDelegate(KRVNPortScannerDelegate* delegate)
{
    // The mutex is recursive, so a delegate may call setDelegate from inside its own callback,
    // which runs with this lock held.
    std::lock_guard lock(delegateMutex_);
    delegate_ = delegate;
}

KRVNPortScannerDelegate* KRVNPortScanner::delegate() const
{
    std::lock_guard lock(delegateMutex_);
    return delegate_;
}

void KRVNPortScanner::scanNetwork()
{
    // The exchange lets just one caller through, even from several threads. The flag is not
    // cleared afterwards, so another scan needs a new scanner.
    if (started_.exchange(true)) {
        return;
    }
    KRVNLog(this, "MY IP {}", myIP_);
    KRVNLog(this, "ADDRESS BASE: {}", ipAddressBase_);
    self_ = shared_from_this();
    if (ipAddressBase_.empty()) {
        KRVNLog(this, "ERROR: No LAN address: nothing to scan");
        // Ends on the strand like a normal scan, so isFinished may still be false when scanNetwork
        // returns.
        asio::post(responseQueue_, [self = self_] { self->finish(); });
        return;
    }
    asio::post(responseQueue_, [self = self_] { self->checkAddress(); });
}

void KRVNPortScanner::checkAddress()
{
    std::string address = ipAddressBase_ + std::to_string(ip_);
    // If this machine is .23, reaching 23 raises ip_ to 24 and the walk goes on from there.
    if (address == myIP_) {
        ++ip_;
        if (ip_ > 255) { // the machine is the last address: nothing is left to probe
            finish();
            return;
        }
        address = ipAddressBase_ + std::to_string(ip_);
    }
    // Must be zero before the first probe starts. No probe can end inside the loop below, since
    // probePort reports its results only through handlers on the same strand.
    requestCounter_ = 0;
    for (const auto& [port, path] : knownRenderers()) {
        (void)path;
        probePort(address, port);
    }
}

void KRVNPortScanner::probePort(const std::string& address, const std::string& port)
{
    auto probe = std::make_shared<Probe>(responseQueue_, address, port);
    boost::system::error_code error;
    const auto ip = asio::ip::make_address_v4(address, error);
    if (error) {
        // Posted rather than called directly: a direct call could reach the full count and
        // re-enter checkAddress from inside its own loop.
        asio::post(responseQueue_, [self = shared_from_this(), probe] { self->probeEnded(probe, false); });
        return;
    }
    const asio::ip::tcp::endpoint endpoint(ip, static_cast<unsigned short>(std::stoi(port)));
    auto self = shared_from_this();
    probe->timer.expires_after(environment_.connectTimeout);
    // Cancelling the timer also runs this handler, but with an error, so only a real expiry counts
    // as a timeout. The captured pointers keep the scanner and the probe alive until both handlers
    // have run.
    probe->timer.async_wait([self, probe](const boost::system::error_code& waitError) {
        if (!waitError) {
            self->probeEnded(probe, false); // timed out
        }
    });
    probe->socket.async_connect(endpoint, [self, probe](const boost::system::error_code& connectError) {
        self->probeEnded(probe, !connectError);
    });
}

void KRVNPortScanner::probeEnded(const std::shared_ptr<Probe>& probe, bool connected)
{
    // Reached twice for a normal probe. After a timeout, closing the socket completes the pending
    // connect with an error, and that second arrival must not be counted.
    if (probe->ended) {
        return;
    }
    probe->ended = true;
    probe->timer.cancel();
    boost::system::error_code ignored;
    if (connected) {
        KRVNLog(this, "IS CONNECTED TO {}:{} -> {}", probe->host, probe->port, probe->socket.is_open() ? 1 : 0);
        // The connection only showed that the port is open; the description request below is made
        // separately.
        probe->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        probe->socket.close(ignored);
        requestDescriptionAtAddress(probe->host, probe->port);
    } else {
        probe->socket.close(ignored);
    }
    // With six ports, the first five ends return here and the sixth goes on. As the probes
    // overlap, a silent address costs about one connectTimeout, 100 ms by default, not six.
    if (++requestCounter_ < static_cast<int>(knownRenderers().size())) {
        return;
    }
    if (ip_ >= 255) {
        finish();
        return;
    }
    ++ip_;
    checkAddress();
}

void KRVNPortScanner::requestDescriptionAtAddress(const std::string& address, const std::string& port)
{
    std::string path;
    for (const auto& [known, knownPath] : knownRenderers()) {
        if (known == port) {
            path = knownPath;
        }
    }
    platform::HttpRequest request;
    request.url = "http://" + address + ":" + port + "/" + path;
    request.timeout = std::chrono::seconds(10);
    request.connectTimeout = std::chrono::seconds(2);
    request.maxResponseBytes = kMaxDescriptionBytes;
    request.followRedirects = false; // the description must come from the device itself
    auto connection = KRVNURLConnection::create(std::move(request), shared_from_this(), false);
    connection->setHttpClient(environment_.client);
    connection->scheduleInRunLoop(runLoop_);
    connection->start();
}

void KRVNPortScanner::finish()
{
    // Means that the probing is over, not the reporting: descriptions still loading can reach the
    // delegate after this.
    finished_ = true;
    self_.reset(); // description requests still running keep the scanner until they end
}

void KRVNPortScanner::connectionDidReceiveResponse(KRVNURLConnection& connection,
                                                   const platform::HttpResponse& response)
{
    KRVNLog(this, "RESPONSE FROM DESCRIPTOR: {} status {}", connection.request().url, response.status);
}

void KRVNPortScanner::connectionDidReceiveData(KRVNURLConnection& connection, const std::string& data)
{
    KRVNLog(this, "DATA FROM DESCRIPTOR: {}", connection.request().url);
    // A body may come in several pieces, so they are appended. The URL serves as key because a
    // scan requests each address and port at most once.
    connections_[connection.request().url] += data;
}

void KRVNPortScanner::connectionDidFailWithError(KRVNURLConnection& connection, const platform::HttpResponse& error)
{
    KRVNLog(this, "ERROR: {} ({})", error.error, connection.request().url);
}

void KRVNPortScanner::connectionDidFinishLoading(KRVNURLConnection& connection)
{
    const std::string url = connection.request().url;
    const auto found = connections_.find(url);
    // No entry means that no data came for this URL, so there is nothing to read.
    if (found == connections_.end()) {
        return;
    }
    const std::string description = std::move(found->second);
    connections_.erase(found);
    if (!NSStringUtilities::isValidUTF8(description)) {
        KRVNLog(this, "ERROR: The description at {} is not UTF-8 text", url);
        return;
    }
    const std::optional<std::string> udn = udnFromDescription(description);
    if (!udn) {
        return;
    }
    KRVNLog(this, "UUID {}", *udn);
    std::lock_guard lock(delegateMutex_);
    if (delegate_) {
        delegate_->inspectDeviceFromPortScannerWithUUID(*udn, url);
    }
}

std::optional<std::string> KRVNPortScanner::udnFromDescription(const std::string& description)
{
    // Takes the first element by plain text search. In "<UDN>uuid:1234</UDN>" start moves from 5
    // to 10 and close is 14, giving "1234". An empty element gives an empty text, not none.
    const size_t open = description.find("<UDN>");
    const size_t close = description.find("</UDN>");
    if (open == std::string::npos || close == std::string::npos) {
        return std::nullopt;
    }
    size_t start = open + 5;
    if (description.compare(start, 5, "uuid:") == 0) {
        start += 5;
    }
    // Rejects a closing tag that stands before the opening one; otherwise the subtraction below
    // would wrap around to a huge length.
    if (start > description.size() || close < start) {
        return std::nullopt;
    }
    return description.substr(start, close - start);
}
