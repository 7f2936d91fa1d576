#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QLocalServer;
class QLocalSocket;

// How a second start of the program reaches the running one: the running program listens
// on a local socket in the user's private run-time folder (only the user can reach it);
// a second start sends "show" and ends, and the running program shows its panel. The
// channel understands nothing else: any other request, a longer line, or a client that
// says nothing within kRequestTimeout is dropped.
class InstanceChannel final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kShowRequest = "show";
    static constexpr std::chrono::milliseconds kRequestTimeout{2000};

    // <applicationRuntimeDirectory>/instance; empty when there is no such folder.
    static QString defaultSocketPath();

    explicit InstanceChannel(QString socketPath = defaultSocketPath());
    ~InstanceChannel() override;

    // Whether a running program answers on the socket.
    bool isAnotherInstanceRunning() const;
    // Asks the running program to show its panel; true once it confirmed.
    bool askRunningInstanceToShow(std::chrono::milliseconds timeout) const;
    // Takes the socket for this program; false when another running program holds it or
    // the socket cannot be made. A socket left by a program that ended is replaced.
    bool listen();
    bool isListening() const;

signals:
    void showRequested();

private:
    void accept();
    void read(QLocalSocket* client);

    QString path_;
    std::unique_ptr<QLocalServer> server_;
};
