/*
 * Keeps at most one TCP connection to a Roku channel, writes text commands to it and turns the
 * JSON status lines that come back into progress notifications. The public calls only post to one
 * shared socket thread, where the connects, reads, writes and their completions run, so the
 * connection's state needs no lock. A command waits in pending_, moves to outgoing_ once connected
 * and is written from the front, one at a time. Callbacks compare the connection number they
 * captured with connection_, so those of an ended connection do nothing. After close() later
 * commands and opens are ignored.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuCommandSocket.h"

#include "KRVNCommon/KRVNIOLoop.h"
#include "KRVNCommon/KRVNJSON.h"
#include "KRVNCommon/KRVNLog.h"
#include "platform/JsonText.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>

#include <atomic>
#include <thread>

namespace asio = boost::asio;

namespace {

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// A number the channel sent as a number or as numeric text; none otherwise.
std::optional<double> numberIn(const nlohmann::json& value)
{
    // Narrowed to float precision: 0.1 is handed on as 0.10000000149.
    if (value.is_number()) return static_cast<float>(value.get<double>());
    if (value.is_string()) {
        try {
            // std::stod reads a leading number and ignores what follows, so "12.5s" gives 12.5.
            // Text without a number, or one out of range, throws and counts as none.
            return static_cast<float>(std::stod(value.get<std::string>()));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

// Building the timer from context() starts the shared socket thread if it is not running yet. No
// connection is opened here.
RokuCommandSocket::RokuCommandSocket(std::string host, Hooks hooks, uint16_t port, std::chrono::milliseconds writeLimit)
    : host_(std::move(host)), port_(port), writeLimit_(writeLimit), hooks_(std::move(hooks)), limit_(context())
{
}

RokuCommandSocket::~RokuCommandSocket() = default;

asio::io_context& RokuCommandSocket::context()
{
    // Kept for the whole run: sockets may still finish their work at exit.
    static auto* const io = [] {
        auto* context = new asio::io_context();
        std::thread([context] {
            pthread_setname_np(pthread_self(), "RokuCommandSocket");
            // Without the guard the context would run out of work and stop while no socket has
            // anything to do.
            auto work = asio::make_work_guard(*context);
            KRVNIOLoop::run(*context, "RokuCommandSocket");
        }).detach();
        return context;
    }();
    return *io;
}

// Connects first when there is no connection. If an attempt is already under way, initiate()
// leaves it alone and the command goes out when it succeeds, with the count of attempts started
// afresh. The object must be owned by a shared_ptr, as the posted work holds a reference.
void RokuCommandSocket::sendMessage(const std::string& command)
{
    asio::post(context(), [self = shared_from_this(), command] {
        if (self->closed_) return;
        // Cleared so that connected() does not take the new command for one already written and
        // discard it.
        self->isMessageSent_ = false;
        // Only the latest command waits for the connection.
        self->pending_ = command;
        if (self->connected_.load()) {
            self->writePending();
            return;
        }
        self->didConnect_ = false;
        self->attempts_.store(0);
        self->initiate();
    });
}

// Connects without setting a command. If none is pending, connected() then sends the application
// information and later asks for the position.
void RokuCommandSocket::openAfterPlay()
{
    asio::post(context(), [self = shared_from_this()] {
        if (self->closed_) return;
        self->didConnect_ = false;
        self->attempts_.store(0);
        self->initiate();
    });
}

// Closing the socket aborts its running operations, and their callbacks return early because
// socket_ is null by then. connection_ need not move on here, since closed_ bars a new connection.
void RokuCommandSocket::close()
{
    asio::post(context(), [self = shared_from_this()] {
        self->closed_ = true;
        self->pending_.reset();
        self->outgoing_.clear();
        self->writing_ = false;
        self->limit_.cancel();
        if (self->socket_) {
            boost::system::error_code ignored;
            self->socket_->close(ignored);
            self->socket_.reset();
        }
        self->connected_.store(false);
    });
}

// Makes one attempt, unless the socket is closed or an attempt or connection already exists. The
// host must be a numeric address, as no name is looked up; with other text it stops here and no
// retry is scheduled.
void RokuCommandSocket::initiate()
{
    if (closed_ || socket_) return;
    didConnect_ = false;
    attempts_.fetch_add(1);
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host_, error);
    if (error) {
        KRVNLog(this, "RKF : Failed to create socket with Roku : {} is no numeric address ({})", host_, error.message());
        return;
    }
    socket_ = std::make_shared<asio::ip::tcp::socket>(context());
    // If an attempt takes number 5, its loss makes it 6 and the retry takes 7, so a late callback
    // of 5 cannot touch the new socket.
    const uint64_t connection = ++connection_;
    socket_->async_connect({address, port_}, [self = shared_from_this(), socket = socket_,
                                               connection](const boost::system::error_code& e) {
        if (connection != self->connection_ || !self->socket_) return;
        self->connected(e);
    });
    limit_.expires_after(kConnectLimit);
    limit_.async_wait([self = shared_from_this(), connection](const boost::system::error_code& e) {
        if (e || connection != self->connection_ || !self->socket_ || self->connected_.load()) return;
        // Still not connected: the pending connect ends with operation_aborted.
        boost::system::error_code ignored;
        // socket_ stays set, so the completion of the connect passes its check and reaches
        // disconnected(), which arranges the retry.
        self->socket_->close(ignored);
    });
}

void RokuCommandSocket::connected(const boost::system::error_code& error)
{
    limit_.cancel();
    if (error) {
        // An abort seen here comes from the time limit: close() and disconnected() also clear
        // socket_, and the callback then returns before this point.
        disconnected(error == asio::error::operation_aborted ? "the connection was not made within 30 s" : error.message());
        return;
    }
    didConnect_ = true;
    connected_.store(true);
    attempts_.store(0);
    KRVNLog(this, "RKF : IS CONNECTED TO {}:{} -> 1", host_, port_);
    if (hooks_.activity) hooks_.activity();
    readMore();
    if (isMessageSent_) {
        KRVNLog(this, "RKF : Message already sent reset connectionBlock");
        pending_.reset();
    }
    // A waiting command goes out alone: the return skips the application information and the
    // position request.
    if (pending_) {
        KRVNLog(this, "RKF : Execute connectionBlock");
        writePending();
        return;
    }
    // Connected after a play request: the channel hears about this computer, then is
    // asked where it is.
    if (hooks_.appInformation) {
        if (const auto information = hooks_.appInformation()) {
            const std::string command = "action/appupdate " + information->first + " " + information->second;
            KRVNLog(this, "RokuDevice :: sendAppInformationUpdate : {}", command);
            pending_ = command;
            writePending();
        }
    }
    // The request goes through sendMessage(), so it replaces a command still waiting and connects
    // again if the connection was lost during the delay.
    afterMainLoopDelay(kPositionDelay, [](RokuCommandSocket& socket) {
        KRVNLog(&socket, "RKF : ------------------- requesting position from Roku -------------------");
        socket.sendMessage("GET position");
    });
}

// Queues the pending command and starts the writer unless a write is running, whose completion
// then takes up the rest. The text goes out as given, with no line end added, and counts as sent
// from here, before it is written.
void RokuCommandSocket::writePending()
{
    if (!pending_ || !socket_) return;
    auto command = std::make_shared<const std::string>(std::move(*pending_));
    pending_.reset();
    KRVNLog(this, "RKF : theMessage : {}", *command);
    isMessageSent_ = true;
    outgoing_.push_back(std::move(command));
    if (!writing_) writeNext();
}

void RokuCommandSocket::writeNext()
{
    if (outgoing_.empty() || !socket_) {
        writing_ = false;
        return;
    }
    writing_ = true;
    // The command stays at the front until it is written. The completion holds its own reference,
    // so the bytes outlive a queue cleared by disconnected().
    const auto command = outgoing_.front();
    const uint64_t connection = connection_;
    // A write that does not finish in time closes the connection.
    auto writeLimit = std::make_shared<asio::steady_timer>(context(), writeLimit_);
    writeLimit->async_wait([self = shared_from_this(), connection](const boost::system::error_code& e) {
        if (e || connection != self->connection_ || !self->socket_) return;
        // This moves connection_ on, so the aborted write's own completion returns early and the
        // loss is reported once.
        self->disconnected("the command was not written within " + std::to_string(self->writeLimit_.count()) + " ms");
    });
    asio::async_write(*socket_, asio::buffer(*command),
                      [self = shared_from_this(), socket = socket_, command, writeLimit,
                       connection](const boost::system::error_code& e, size_t) {
                          writeLimit->cancel();
                          if (connection != self->connection_ || !self->socket_) return;
                          if (e) {
                              self->disconnected(e.message());
                              return;
                          }
                          self->outgoing_.pop_front();
                          self->writeNext();
                      });
}

void RokuCommandSocket::readMore()
{
    if (!socket_) return;
    const uint64_t connection = connection_;
    socket_->async_read_some(asio::buffer(readBuffer_), [self = shared_from_this(), socket = socket_, connection](
                                                            const boost::system::error_code& e, size_t length) {
        if (connection != self->connection_ || !self->socket_) return;
        if (e) {
            self->disconnected(e == asio::error::eof ? "the channel closed the connection" : e.message());
            return;
        }
        // Takes the bytes out of readBuffer_ before the next read writes over them.
        self->received(length);
        self->readMore();
    });
}

void RokuCommandSocket::received(size_t length)
{
    if (hooks_.activity) hooks_.activity();
    takeLines(lineBuffer_, std::string_view(readBuffer_.data(), length), [this](const std::string& line) {
        if (auto info = statusOfLine(line)) post(*info);
    });
}

// Splits the stream into lines at a newline or, without one, at the end of a complete JSON value.
// State stays in the buffer between calls, so a line may come in pieces: {"a": followed by 1} is
// handed on with the second piece. A newline arriving after that ends an empty line, which
// statusOfLine() ignores.
void RokuCommandSocket::takeLines(LineBuffer& buffer, std::string_view bytes,
                                  const std::function<void(const std::string& line)>& line)
{
    // A new line starts where the last ended; the cost counts on.
    const auto nextLine = [&buffer] {
        const uint64_t cost = buffer.bytesLookedAt;
        buffer = {};
        buffer.bytesLookedAt = cost;
    };
    // Tells whether an outermost value closed within this call's bytes, so bytes that close
    // nothing cause no parse.
    buffer.closed = false;
    buffer.bytesLookedAt += bytes.size();
    for (const char c : bytes) {
        if (c == '\n') {
            std::string whole = std::move(buffer.text);
            nextLine();
            line(whole);
            continue;
        }
        buffer.text.push_back(c);
        // Brackets inside strings do not count: in {"a":"}"} only the last brace brings depth back
        // to 0.
        if (buffer.inString) {
            if (buffer.escaped) {
                buffer.escaped = false;
            } else if (c == '\\') {
                buffer.escaped = true;
            } else if (c == '"') {
                buffer.inString = false;
            }
        } else if (c == '"') {
            buffer.inString = true;
        } else if (c == '[' || c == '{') {
            ++buffer.depth;
        } else if ((c == ']' || c == '}') && buffer.depth > 0 && --buffer.depth == 0) {
            // The kinds of bracket are not matched, so [} counts as closed too; the parse below
            // decides.
            buffer.closed = true;
        }
    }
    if (buffer.text.empty()) return;
    // A status line the channel sent without a terminator is whole once it parses: tried
    // when its outermost array or object has closed, and not again once that failed.
    if (buffer.closed && !buffer.broken) {
        buffer.bytesLookedAt += buffer.text.size();
        const std::string rest = trimmed(buffer.text);
        if (nlohmann::json::accept(rest)) {
            nextLine();
            line(rest);
            return;
        }
        // Two values in one run, such as {"a":1}{"b":2}, do not parse as one. The text then waits
        // for a newline or the size limit instead of being parsed again at each arrival.
        buffer.broken = true;
    }
    if (buffer.text.size() > kMaxLineBytes) {
        KRVNLog(KRVNLogClass<RokuCommandSocket>(),
                "RKF : Error parsing JSON: a status line longer than {} bytes, dropped", kMaxLineBytes);
        nextLine();
    }
}

// Reduces a line to the fields that observers get. Status appears only if it is a string and
// session only if it is not null, while position and duration are present in every result, as 0
// when missing or not numeric. [{"status":"playing","position":"12.5"}] gives status playing,
// position 12.5 and duration 0.
std::optional<nlohmann::json> RokuCommandSocket::statusOfLine(const std::string& raw)
{
    const std::string line = trimmed(raw);
    // Short rests such as an empty line or {} are passed over without a log entry.
    if (line.size() <= 6) return std::nullopt;
    std::string error;
    nlohmann::json parsed = KRVNJSON::parse(line, &error);
    if (parsed.is_discarded()) {
        KRVNLog(KRVNLogClass<RokuCommandSocket>(), "RKF : Error parsing JSON: {}", error);
        return std::nullopt;
    }
    if (parsed.is_array()) {
        if (parsed.empty()) return std::nullopt;
        // Only the first element of an array counts. The assignment takes its argument by value,
        // so the element is copied before the array holding it goes.
        parsed = parsed.front();
    }
    if (!parsed.is_object()) {
        KRVNLog(KRVNLogClass<RokuCommandSocket>(), "RKF : Error parsing JSON: a status line that is no object: {}",
                line);
        return std::nullopt;
    }
    nlohmann::json info = nlohmann::json::object();
    if (const auto status = parsed.find("status"); status != parsed.end() && status->is_string()) info["status"] = *status;
    if (const auto session = parsed.find("session"); session != parsed.end() && !session->is_null())
        info["session"] = session->is_string() ? *session : nlohmann::json(platform::JsonText::dump(*session));
    const auto position = parsed.find("position");
    info["position"] = position != parsed.end() ? numberIn(*position).value_or(0) : 0.0;
    const auto duration = parsed.find("duration");
    info["duration"] = duration != parsed.end() ? numberIn(*duration).value_or(0) : 0.0;
    return info;
}

// Ends a lost connection or a failed attempt. A second report finds socket_ null and does nothing.
// pending_ is left alone, so a command waiting for the connection survives the retries.
void RokuCommandSocket::disconnected(const std::string& reason)
{
    if (!socket_) return;
    KRVNLog(this, "RKF : SOCKET TIMED OUT: {}:{}", host_, port_);
    KRVNLog(this, "RKF : SOCKET TIMED OUT Err : {}", reason);
    limit_.cancel();
    boost::system::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
    ++connection_;
    connected_.store(false);
    // Half a line of the old connection must not be joined to the first bytes of the next.
    lineBuffer_ = {};
    // Commands of the lost connection are not written on the next one.
    outgoing_.clear();
    writing_ = false;
    // Goes out after each failed attempt too, not just when an open connection is lost.
    post({{"status", "stopped"}});
    const int attempts = attempts_.load();
    // attempts_ counts the tries already started: with a limit of 3, the third failure would be
    // the last. A connection that was established and then lost is not retried here; the next
    // command opens a new one.
    if (!didConnect_ && attempts < kMaxAttempts) {
        KRVNLog(this, "Failed to establish a communication channel with Roku {} times. Will try again...", attempts);
        afterMainLoopDelay(kRetryDelay, [](RokuCommandSocket& socket) { socket.initiate(); });
    }
}

// Nothing is posted after close(), or when there is no owner to post for.
void RokuCommandSocket::post(const nlohmann::json& userInfo)
{
    if (closed_) return;
    auto owner = hooks_.owner ? hooks_.owner() : nullptr;
    if (!owner) return;
    platform::NotificationCenter::defaultCenter().post(platform::Notification{kProgressNotification, owner, userInfo});
}

// Waits on the main loop, then hops back to the socket thread, where the step may touch the
// connection's state. The weak pointer keeps a pending delay from holding the socket alive, and
// closed_ is checked on the thread that sets it.
void RokuCommandSocket::afterMainLoopDelay(std::chrono::nanoseconds delay, std::function<void(RokuCommandSocket&)> step)
{
    std::weak_ptr<RokuCommandSocket> weak = weak_from_this();
    auto hop = [weak, step = std::move(step)] {
        auto self = weak.lock();
        if (!self) return;
        asio::post(context(), [self, step] {
            if (!self->closed_) step(*self);
        });
    };
    if (auto* loop = platform::MainLoop::main()) {
        loop->postAfter(delay, std::move(hop));
        return;
    }
    // No main loop (a program without one): a timer of the socket thread.
    auto timer = std::make_shared<asio::steady_timer>(context(), delay);
    // The handler holds the timer, because destroying it would cancel the wait.
    timer->async_wait([timer, hop = std::move(hop)](const boost::system::error_code& e) {
        if (!e) hop();
    });
}
