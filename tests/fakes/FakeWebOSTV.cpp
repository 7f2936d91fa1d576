/*
 * Plays the television's side of the protocol on real sockets, so a client can be tested against
 * it. One thread polls the listening socket and gives each accepted connection a thread of its
 * own, which does the TLS and websocket handshakes, then reads a request, records it and writes
 * the replies that answer() chooses. The test's thread and the server threads share the script,
 * the recorded requests and the connection lists under mutex_. Being registered belongs to one
 * connection, while the known keys live in the script and outlast it. stop() wakes and joins the
 * server threads, and the destructor calls it.
 */
#include "tests/fakes/FakeWebOSTV.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

namespace tavtest {

namespace {

std::string pemOf(const std::function<int(BIO*)>& write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data pointer refers to the BIO's own buffer, so the bytes are copied out before BIO_free
    // releases it.
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

// Reads a field as text without throwing: a missing key or a non-object gives an empty string.
// Other types are dumped, so a PIN sent as the number 4711 compares equal to the string "4711".
std::string text(const nlohmann::json& object, const char* key)
{
    if (!object.is_object() || !object.contains(key)) return {};
    const auto& value = object[key];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

} // namespace

FakeWebOSTV::Identity FakeWebOSTV::makeIdentity()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(certificate, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    // Validity starts an hour back, so a client whose clock runs slightly behind does not see a
    // certificate from the future.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("webOS TV"), -1, -1, 0);
    // Issuer and subject are the same name and the signature uses the certificate's own key, which
    // makes it self-signed. The signature covers the fields set above, so it has to come last.
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    Identity identity;
    identity.certificatePem = pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
    identity.keyPem = pemOf([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

FakeWebOSTV::FakeWebOSTV(const std::string& address, uint16_t port, Identity identity)
    : address_(address), identity_(std::move(identity))
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On this and the bind or listen failure below, no thread is started, listenFd_ stays or
    // becomes -1 and port_ stays 0; callers learn of it through ok().
    if (listenFd_ < 0) return;
    // Lets a restarted fake bind the port of an earlier one while old connections still linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listenFd_, 16) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        return;
    }
    // Port 0 lets the system pick a free port, so the real number is read back from the socket.
    socklen_t length = sizeof local;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    // Started last, because the loop uses listenFd_ as soon as it runs.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeWebOSTV::~FakeWebOSTV()
{
    stop();
}

void FakeWebOSTV::stop()
{
    std::vector<std::thread> connections;
    {
        // The lock is released before the joins below: serve() takes mutex_ to record requests and
        // to remove its descriptor, so joining while holding it would deadlock.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // Connection threads sit in blocking reads; shutting the sockets down makes those reads
        // fail, and each thread then closes its own descriptor.
        for (int fd : connectionFds_) ::shutdown(fd, SHUT_RDWR);
        connections.swap(connections_);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& thread : connections) thread.join();
    // Closed only after the accept thread has ended, so that thread cannot poll a closed or reused
    // descriptor.
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

void FakeWebOSTV::acceptLoop()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd waiting{listenFd_, POLLIN, 0};
        // The 50 ms limit bounds how long stop() waits for this thread, since nothing else wakes
        // the poll.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // stop() may have run between the poll and this lock. A thread added after it swapped
        // connections_ out would never be joined, so the new descriptor is closed here instead.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Counted before the TLS handshake, so a client that rejects the certificate still counts.
        ++accepted_;
        connectionFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
        changed_.notify_all();
    }
}

void FakeWebOSTV::serve(int fd)
{
    asio::io_context io;
    ssl::context context(ssl::context::tls_server);
    boost::system::error_code ec;
    context.use_certificate_chain(asio::buffer(identity_.certificatePem), ec);
    context.use_private_key(asio::buffer(identity_.keyPem), ssl::context::pem, ec);
    asio::ip::tcp::socket socket(io);
    // The socket owns fd from here on, and closing the stream's lowest layer below closes it.
    socket.assign(asio::ip::tcp::v4(), fd, ec);
    websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> stream(std::move(socket), context);
    stream.next_layer().handshake(ssl::stream_base::server, ec);
    if (!ec) stream.accept(ec);
    bool registered = false;
    while (!ec) {
        beast::flat_buffer buffer;
        stream.read(buffer, ec);
        if (ec) break;
        // With exceptions off, malformed text gives a discarded value. It is still recorded, but
        // answer() sends nothing for it because it is not an object.
        const auto request = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        {
            std::lock_guard lock(mutex_);
            // Recorded before the reply is written, so waitForRequests() returning means that the
            // request arrived, not that the client has its answer.
            requests_.push_back(request);
            changed_.notify_all();
        }
        for (const auto& reply : answer(request, registered)) {
            stream.text(true);
            stream.write(asio::buffer(reply), ec);
            if (ec) break;
        }
    }
    boost::system::error_code ignored;
    stream.next_layer().next_layer().close(ignored); // closes fd
    std::lock_guard lock(mutex_);
    std::erase(connectionFds_, fd);
}

std::vector<std::string> FakeWebOSTV::answer(const nlohmann::json& request, bool& registered)
{
    Script script;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy, so one request sees one consistent script. Lasting changes, such as a
        // newly known key, must therefore go to script_ under the lock.
        script = script_;
    }
    if (!request.is_object()) return {};
    const auto& id = request.contains("id") ? request["id"] : nlohmann::json();
    const std::string type = text(request, "type");
    const std::string uri = text(request, "uri");
    const nlohmann::json payload = request.contains("payload") ? request["payload"] : nlohmann::json::object();
    const auto reply = [&](const std::string& replyType, nlohmann::json replyPayload) {
        return nlohmann::json{{"type", replyType}, {"id", id}, {"payload", std::move(replyPayload)}}.dump();
    };
    const auto error = [&](const std::string& message, nlohmann::json replyPayload = nlohmann::json::object()) {
        return nlohmann::json{{"type", "error"}, {"id", id}, {"error", message}, {"payload", std::move(replyPayload)}}
            .dump();
    };

    if (type == "hello") {
        nlohmann::json hello = {{"protocolVersion", 1}, {"deviceType", "tv"}, {"deviceOS", "webOS"}};
        if (!script.osVersion.empty()) hello["deviceOSReleaseVersion"] = script.osVersion;
        return {reply("hello", hello)};
    }
    if (type == "register") {
        const std::string key = text(payload, "client-key");
        // An empty or unknown key falls through to the PIN prompt. A known key is accepted even
        // when refusePrompt is set, since no prompt is needed.
        if (!key.empty() && script.knownKeys.contains(key)) {
            registered = true;
            std::string answerKey = key;
            if (script.rotateKeys) {
                answerKey = script.newClientKey;
                std::lock_guard lock(mutex_);
                script_.knownKeys.insert(answerKey);
            }
            return {reply("registered", {{"client-key", answerKey}})};
        }
        if (script.refusePrompt) return {error("403 User denied access")};
        return {reply("response", {{"pairingType", "PIN"}, {"returnValue", true}})};
    }
    // Checked before the registration gate, because this request is what registers a new client.
    // The key it hands out becomes known, so a later connection can register without a PIN.
    if (uri == "ssap://pairing/setPin") {
        if (text(payload, "pin") != script.pin)
            return {error("500 Application error", {{"returnValue", false}, {"errorText", "Invalid pin code"}})};
        registered = true;
        {
            std::lock_guard lock(mutex_);
            script_.knownKeys.insert(script.newClientKey);
        }
        return {reply("registered", {{"client-key", script.newClientKey}})};
    }
    if (!registered) return {error("401 insufficient permissions (not registered)")};
    if (uri == "ssap://com.webos.applicationManager/listApps") {
        // No reply at all, which lets a test see how the client copes with a silent television.
        if (!script.answerAppList) return {};
        nlohmann::json apps = nlohmann::json::array();
        for (const auto& app : script.installedApps) apps.push_back({{"id", app}, {"title", app}});
        // The browser is listed whatever the script says, but launching it still needs an entry in
        // installedApps.
        apps.push_back({{"id", "com.webos.app.browser"}, {"title", "Web Browser"}});
        return {reply("response", {{"returnValue", true}, {"apps", apps}})};
    }
    if (uri == "ssap://system.launcher/launch") {
        const std::string app = text(payload, "id");
        // The store page opens without being installed; other applications get a 404 unless the
        // script installs them.
        if (app == "com.webos.app.discovery") return {reply("response", {{"returnValue", true}, {"id", app}})};
        if (std::find(script.installedApps.begin(), script.installedApps.end(), app) == script.installedApps.end())
            return {error("404 no such app")};
        if (!script.launchAnswersSession) return {reply("response", {{"id", app}})};
        return {reply("response", {{"returnValue", true}, {"id", app}, {"sessionId", script.sessionId}})};
    }
    if (uri == "ssap://system.launcher/close") {
        if (script.closeFails) return {error("500 Application error")};
        return {reply("response", {{"returnValue", true}})};
    }
    return {error("404 no such service or method")};
}

void FakeWebOSTV::changeScript(const std::function<void(Script&)>& change)
{
    // The callback runs under mutex_, which is not recursive, so it must not call back into this
    // object's locking methods. The same holds for the matchers below.
    std::lock_guard lock(mutex_);
    change(script_);
}

FakeWebOSTV::Script FakeWebOSTV::script()
{
    std::lock_guard lock(mutex_);
    return script_;
}

std::vector<nlohmann::json> FakeWebOSTV::requests()
{
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t FakeWebOSTV::countRequests(const std::function<bool(const nlohmann::json&)>& matches)
{
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), matches));
}

size_t FakeWebOSTV::countUri(const std::string& uri)
{
    return countRequests([&](const nlohmann::json& request) { return text(request, "uri") == uri; });
}

size_t FakeWebOSTV::countType(const std::string& type)
{
    return countRequests([&](const nlohmann::json& request) { return text(request, "type") == type; });
}

bool FakeWebOSTV::waitForRequests(const std::function<bool(const nlohmann::json&)>& matches, size_t count,
                                  std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The whole record is counted again at each wake-up, so requests that arrived before the call
    // count too. On timeout the result is that of a last check.
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), matches)) >= count;
    });
}

size_t FakeWebOSTV::connectionsAccepted() const
{
    std::lock_guard lock(mutex_);
    return accepted_;
}

} // namespace tavtest
