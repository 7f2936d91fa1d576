/*
 * Lets a second start of the program reach the first through a local socket and have it show
 * itself. The starting program is the client, and its two calls, isAnotherInstanceRunning() and
 * askRunningInstanceToShow(), block while they wait. The running program calls listen(), after
 * which accept() and read() work from the event loop. A request is one line; a valid one is
 * confirmed, and then showRequested() is emitted. With an empty socket path the client calls and
 * listen() return false.
 */
#include "Tavrimo/shell/InstanceChannel.h"

#include "KRVNCommon/KRVNObjCTools.h"
#include "platform/AppDelegate.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace {

// The longest request line: "show" and its line end, with room to spare.
constexpr qint64 kMaximumRequestBytes = 16;
const QByteArray kConfirmation("ok\n");

} // namespace

QString InstanceChannel::defaultSocketPath()
{
    const auto folder = platform::AppDelegate::applicationRuntimeDirectory();
    return folder ? QString::fromStdString(*folder) + QStringLiteral("/instance") : QString();
}

InstanceChannel::InstanceChannel(QString socketPath) : path_(std::move(socketPath)) {}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::isAnotherInstanceRunning() const
{
    if (path_.isEmpty()) {
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(path_);
    // A connection alone shows that someone listens, so nothing is sent. A socket file left behind
    // by an ended program refuses it.
    const bool connected = socket.waitForConnected(static_cast<int>(kRequestTimeout.count()));
    socket.abort();
    return connected;
}

bool InstanceChannel::askRunningInstanceToShow(std::chrono::milliseconds timeout) const
{
    if (path_.isEmpty()) {
        return false;
    }
    // The limit holds for each wait, not for their sum, so the call can take longer than
    // `timeout`.
    const int limit = static_cast<int>(timeout.count());
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(limit)) {
        return false;
    }
    socket.write(QByteArray(kShowRequest) + '\n');
    if (!socket.waitForBytesWritten(limit)) {
        return false;
    }
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < kMaximumRequestBytes && socket.waitForReadyRead(limit)) {
        answer += socket.read(kMaximumRequestBytes - answer.size());
    }
    return answer == kConfirmation;
}

bool InstanceChannel::isListening() const { return server_ && server_->isListening(); }

bool InstanceChannel::listen()
{
    if (path_.isEmpty()) {
        KRVNObjCTools::log("ERROR: no private run-time folder for the instance channel");
        return false;
    }
    // Comes before the probe below, which would reach this object's own socket and take it for
    // another program.
    if (isListening()) {
        return true;
    }
    // Checked first: making the socket puts a new one in the place of whatever is there.
    if (isAnotherInstanceRunning()) {
        KRVNObjCTools::log("WARNING: the instance channel is held by another running program");
        return false;
    }
    // A socket left by a program that ended without closing it goes.
    QLocalServer::removeServer(path_);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->setMaxPendingConnections(4);
    if (!server_->listen(path_)) {
        KRVNObjCTools::log("ERROR: the instance channel cannot be opened: " + server_->errorString().toStdString());
        server_.reset();
        return false;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &InstanceChannel::accept);
    return true;
}

void InstanceChannel::accept()
{
    while (QLocalSocket* client = server_->nextPendingConnection()) {
        client->setParent(this);
        client->setReadBufferSize(kMaximumRequestBytes);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { read(client); });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        QTimer::singleShot(kRequestTimeout, client, [client] { client->abort(); client->deleteLater(); });
        // Bytes that came in before readyRead was connected give no signal of their own.
        if (client->bytesAvailable() > 0) {
            read(client);
        }
    }
}

void InstanceChannel::read(QLocalSocket* client)
{
    if (!client->canReadLine()) {
        // The read buffer holds no more than this, so a full buffer without a line end can never
        // become a line.
        if (client->bytesAvailable() >= kMaximumRequestBytes) {
            KRVNObjCTools::log("WARNING: the instance channel dropped an overlong request");
            client->abort();
            client->deleteLater();
        }
        return; // the rest of the line is still to come
    }
    QByteArray request = client->readLine(kMaximumRequestBytes);
    // Takes off the line end, which readLine() keeps and the comparison below must not see.
    request.chop(1);
    // One request per connection.
    disconnect(client, &QLocalSocket::readyRead, this, nullptr);
    if (request != kShowRequest) {
        KRVNObjCTools::log("WARNING: the instance channel dropped an unknown request");
        client->abort();
        client->deleteLater();
        return;
    }
    client->write(kConfirmation);
    // Sends the confirmation before showRequested() runs its slots, which may keep the event loop
    // busy while the other program waits.
    client->flush();
    client->disconnectFromServer();
    emit showRequested();
}
