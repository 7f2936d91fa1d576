#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

// A read-only look into the running program for its tests: off unless the environment
// variable TAVRIMO_INSPECTION_SOCKET names a socket path (a test's own folder), where the
// program then listens, reachable by the user only. A client sends one line, a path of an
// object: the objectName of an item of a window (a Qt Quick item or a widget), optionally
// followed by "/property" steps through object-valued properties ("main/playVideoFile").
// The answer is one line of JSON: the object's readable properties that have a plain
// value (unset ones as null), and for an item or a widget its rectangle on the screen;
// {"found":false} when there is no such object. Nothing can be changed through it.
class InspectionChannel final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kSocketVariable = "TAVRIMO_INSPECTION_SOCKET";

    InspectionChannel();
    ~InspectionChannel() override;

    // Listens when the variable is set; false when it is set and the socket cannot be made
    // (something is at the path already).
    bool listenIfAsked();
    bool isListening() const;

    // The answer to one request line, as sent.
    static QJsonObject describe(const QString& path);

private:
    void read(QLocalSocket* client);

    std::unique_ptr<QLocalServer> server_;
};
