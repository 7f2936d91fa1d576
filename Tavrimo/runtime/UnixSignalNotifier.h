#pragma once

#include <QObject>

#include <csignal>
#include <memory>
#include <vector>

class QSocketNotifier;

// Unix signals (SIGINT and SIGTERM for the program) delivered on the main thread: the
// handler only writes the signal's number into a pipe whose reading end a QSocketNotifier
// watches. One notifier at a time; the previous handlers come back when it goes.
class UnixSignalNotifier final : public QObject {
    Q_OBJECT

public:
    explicit UnixSignalNotifier(std::vector<int> signalNumbers, QObject* parent = nullptr);
    ~UnixSignalNotifier() override;
    UnixSignalNotifier(const UnixSignalNotifier&) = delete;
    UnixSignalNotifier& operator=(const UnixSignalNotifier&) = delete;

    // False when the pipe or a handler could not be set up.
    bool isActive() const { return active_; }

signals:
    void received(int signalNumber);

private:
    void readPipe();

    std::vector<int> signalNumbers_;
    std::vector<struct sigaction> previous_;
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    bool active_ = false;
};
