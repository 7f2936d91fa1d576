#pragma once

#include "KRVNCommon/KRVNURLConnectionDelegate.h"
#include "KRVNModel/KRVNPortScannerDelegate.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class KRVNNetworking;
namespace platform {
class HttpClient;
}

// Finds media renderers that do not answer searches: probes every address of this
// machine's /24 network, one address at a time, on the TCP ports where known TV families
// serve their UPnP device description, fetches the description from each open port and
// hands the device's UDN and the description's address to the delegate. The machine's
// own address is skipped. Sockets and description requests run on the network thread;
// a running scan keeps itself alive and lets go of itself after the last address.
class KRVNPortScanner : public KRVNURLConnectionDelegate, public std::enable_shared_from_this<KRVNPortScanner> {
public:
    struct Environment {
        KRVNNetworking* networking = nullptr;   // the process's watcher unless set
        platform::HttpClient* client = nullptr; // the process's shared client unless set
        std::chrono::milliseconds connectTimeout{100};
    };

    // Port -> path of the device description, in probing order.
    static const std::vector<std::pair<std::string, std::string>>& knownRenderers();
    // A description must fit in this many bytes.
    static constexpr size_t kMaxDescriptionBytes = 1024 * 1024;

    static std::shared_ptr<KRVNPortScanner> create();
    static std::shared_ptr<KRVNPortScanner> create(Environment environment);
    ~KRVNPortScanner() override;

    // Starts the scan (once).
    void scanNetwork();
    // The delegate is not owned; setting another (or none) waits until a call to the
    // previous one has returned.
    void setDelegate(KRVNPortScannerDelegate* delegate);
    KRVNPortScannerDelegate* delegate() const;
    bool isFinished() const { return finished_.load(); }
    const std::string& myIP() const { return myIP_; }

    // The UDN of a description without its "uuid:" prefix; none without a UDN element.
    static std::optional<std::string> udnFromDescription(const std::string& description);

    // KRVNURLConnectionDelegate (on the network thread).
    void connectionDidReceiveResponse(KRVNURLConnection& connection, const platform::HttpResponse& response) override;
    void connectionDidReceiveData(KRVNURLConnection& connection, const std::string& data) override;
    void connectionDidFailWithError(KRVNURLConnection& connection, const platform::HttpResponse& error) override;
    void connectionDidFinishLoading(KRVNURLConnection& connection) override;

private:
    explicit KRVNPortScanner(Environment environment);
    struct Probe;
    void checkAddress();
    void probePort(const std::string& address, const std::string& port);
    void probeEnded(const std::shared_ptr<Probe>& probe, bool connected);
    void requestDescriptionAtAddress(const std::string& address, const std::string& port);
    void finish();

    Environment environment_;
    boost::asio::io_context& runLoop_;
    boost::asio::strand<boost::asio::io_context::executor_type> responseQueue_;
    std::map<std::string, std::string> connections_; // URL -> description so far (network thread)
    int requestCounter_ = 0;
    int ip_ = 1;
    std::string myIP_;
    std::string ipAddressBase_;
    mutable std::recursive_mutex delegateMutex_;
    KRVNPortScannerDelegate* delegate_ = nullptr;
    std::shared_ptr<KRVNPortScanner> self_; // held while scanning
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
};
