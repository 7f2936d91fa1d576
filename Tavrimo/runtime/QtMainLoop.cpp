#include "Tavrimo/runtime/QtMainLoop.h"

#include "platform/PlatformLog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace {

// A task handed to the main thread as an event, so that tasks and the application's own
// events keep one order.
class TaskEvent final : public QEvent {
public:
    explicit TaskEvent(platform::MainLoop::Task work) : QEvent(kType), task(std::move(work)) {}
    static inline const QEvent::Type kType = static_cast<QEvent::Type>(QEvent::registerEventType());
    platform::MainLoop::Task task;
};

class TaskReceiver final : public QObject {
public:
    bool event(QEvent* event) override
    {
        if (event->type() == TaskEvent::kType) {
            auto& task = static_cast<TaskEvent*>(event)->task;
            if (task) {
                task();
            }
            return true;
        }
        return QObject::event(event);
    }
};

} // namespace

QtMainLoop::QtMainLoop() : context_(std::make_unique<TaskReceiver>())
{
    auto* application = QCoreApplication::instance();
    if (!application) {
        platform::PlatformLog::write("ERROR: the Qt main loop was made before the application object");
    }
    // The Qt timer that waits for the earliest due timer; made here, then only touched on
    // the main thread.
    dispatcher_ = new QTimer(context_.get());
    dispatcher_->setSingleShot(true);
    dispatcher_->setTimerType(Qt::PreciseTimer);
    QObject::connect(dispatcher_, &QTimer::timeout, context_.get(), [this] { dispatch(); });
    if (application) {
        context_->moveToThread(application->thread());
    }
}

QtMainLoop::~QtMainLoop()
{
    if (MainLoop::main() == this) {
        MainLoop::setMain(nullptr);
    }
    // The Qt timer is the receiver's child and goes with it, with the tasks still waiting
    // for it.
    context_.reset();
}

void QtMainLoop::post(Task task)
{
    QCoreApplication::postEvent(context_.get(), new TaskEvent(std::move(task)));
}

platform::MainLoop::TimerId QtMainLoop::schedule(uint64_t due, Duration interval, Task task)
{
    TimerId id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        const Key key{due, sequence_++};
        queue_.emplace(key, Entry{id, interval, std::move(task)});
        keys_.emplace(id, key);
    }
    // Qt timers are started on the main thread only.
    post([this] { arm(); });
    return id;
}

platform::MainLoop::TimerId QtMainLoop::postAfter(Duration delay, Task task)
{
    const uint64_t now = platform::Clock::monotonicNanos();
    return schedule(delay.count() > 0 ? now + static_cast<uint64_t>(delay.count()) : now, Duration::zero(),
                    std::move(task));
}

platform::MainLoop::TimerId QtMainLoop::addRepeatingTimer(Duration interval, Task task)
{
    if (interval.count() <= 0) {
        interval = Duration(1);
    }
    return schedule(platform::Clock::monotonicNanos() + static_cast<uint64_t>(interval.count()), interval,
                    std::move(task));
}

void QtMainLoop::cancelTimer(TimerId id)
{
    // A waiting timer leaves the queue (the Qt timer, when it was waiting for it, finds
    // nothing due and waits for the next); a running one is not rescheduled.
    std::lock_guard lock(mutex_);
    if (auto running = running_.find(id); running != running_.end()) {
        running->second = true;
        return;
    }
    auto found = keys_.find(id);
    if (found == keys_.end()) {
        return;
    }
    queue_.erase(found->second);
    keys_.erase(found);
}

void QtMainLoop::arm()
{
    uint64_t due = 0;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            return;
        }
        due = queue_.begin()->first.first;
    }
    const uint64_t now = platform::Clock::monotonicNanos();
    const uint64_t remaining = due > now ? due - now : 0;
    // Qt counts whole milliseconds: rounded up, so that no timer fires early.
    const auto milliseconds = static_cast<int>((remaining + 999'999) / 1'000'000);
    if (!dispatcher_->isActive() || dispatcher_->remainingTime() > milliseconds) {
        dispatcher_->start(milliseconds);
    }
}

void QtMainLoop::dispatch()
{
    Entry entry;
    uint64_t due = 0;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            return;
        }
        const auto first = queue_.begin();
        due = first->first.first;
        // With nothing due (Qt woke early, or the timer it waited for was cancelled), only
        // the wait is renewed.
        if (due <= platform::Clock::monotonicNanos()) {
            entry = std::move(first->second);
            queue_.erase(first);
            running_[entry.id] = false;
        }
    }
    if (entry.id != 0) {
        entry.task();
        std::lock_guard lock(mutex_);
        const bool cancelled = running_[entry.id];
        running_.erase(entry.id);
        if (entry.interval.count() > 0 && !cancelled) {
            const Key key{due + static_cast<uint64_t>(entry.interval.count()), sequence_++};
            keys_[entry.id] = key;
            queue_.emplace(key, std::move(entry));
        } else {
            keys_.erase(entry.id);
        }
    }
    arm();
}

bool QtMainLoop::isMainThread() const
{
    return QThread::currentThread() == context_->thread();
}

void QtMainLoop::run()
{
    if (!QCoreApplication::instance() || !isMainThread()) {
        platform::PlatformLog::write("ERROR: the Qt main loop runs only on the application's thread");
        return;
    }
    QCoreApplication::exec();
}

void QtMainLoop::stop()
{
    if (isMainThread()) {
        QCoreApplication::exit(0);
        return;
    }
    post([] { QCoreApplication::exit(0); });
}
