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
    if (auto* application = QCoreApplication::instance()) {
        context_->moveToThread(application->thread());
    } else {
        platform::PlatformLog::write("ERROR: the Qt main loop was made before the application object");
    }
}

QtMainLoop::~QtMainLoop()
{
    if (MainLoop::main() == this) {
        MainLoop::setMain(nullptr);
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, timer] : timers_) {
            timer->cancelled = true;
        }
        timers_.clear();
    }
    // The Qt timers are the receiver's children and go with it, with the tasks still
    // waiting for it.
    context_.reset();
}

void QtMainLoop::post(Task task)
{
    QCoreApplication::postEvent(context_.get(), new TaskEvent(std::move(task)));
}

platform::MainLoop::TimerId QtMainLoop::startTimer(Duration first, Duration interval, Task task)
{
    auto timer = std::make_shared<Timer>();
    timer->id = nextId_++;
    timer->interval = interval;
    timer->due = platform::Clock::monotonicNanos() + static_cast<uint64_t>(first.count());
    timer->task = std::move(task);
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(timer->id, timer);
    }
    // Qt timers are made and started on the main thread only.
    post([this, timer] {
        if (isCancelled(timer)) {
            return;
        }
        timer->qtimer = new QTimer(context_.get());
        timer->qtimer->setSingleShot(true);
        timer->qtimer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer->qtimer, &QTimer::timeout, context_.get(), [this, timer] { fire(timer); });
        arm(timer);
    });
    return timer->id;
}

void QtMainLoop::arm(const std::shared_ptr<Timer>& timer)
{
    const uint64_t now = platform::Clock::monotonicNanos();
    const uint64_t remaining = timer->due > now ? timer->due - now : 0;
    // Qt counts whole milliseconds: rounded up, so the timer never fires early.
    timer->qtimer->start(static_cast<int>((remaining + 999'999) / 1'000'000));
}

void QtMainLoop::fire(const std::shared_ptr<Timer>& timer)
{
    if (isCancelled(timer)) {
        forget(timer);
        return;
    }
    if (platform::Clock::monotonicNanos() < timer->due) {
        arm(timer); // Qt woke early
        return;
    }
    const bool repeating = timer->interval.count() > 0;
    if (!repeating) {
        forget(timer);
    }
    timer->task();
    if (!repeating) {
        return;
    }
    if (isCancelled(timer)) {
        forget(timer);
        return;
    }
    timer->due += static_cast<uint64_t>(timer->interval.count());
    arm(timer);
}

bool QtMainLoop::isCancelled(const std::shared_ptr<Timer>& timer)
{
    std::lock_guard lock(mutex_);
    return timer->cancelled;
}

void QtMainLoop::forget(const std::shared_ptr<Timer>& timer)
{
    {
        std::lock_guard lock(mutex_);
        timer->cancelled = true;
        timers_.erase(timer->id);
    }
    if (timer->qtimer) {
        timer->qtimer->stop();
        timer->qtimer->deleteLater();
        timer->qtimer = nullptr;
    }
}

platform::MainLoop::TimerId QtMainLoop::postAfter(Duration delay, Task task)
{
    return startTimer(delay.count() > 0 ? delay : Duration::zero(), Duration::zero(), std::move(task));
}

platform::MainLoop::TimerId QtMainLoop::addRepeatingTimer(Duration interval, Task task)
{
    if (interval.count() <= 0) {
        interval = Duration(1);
    }
    return startTimer(interval, interval, std::move(task));
}

void QtMainLoop::cancelTimer(TimerId id)
{
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard lock(mutex_);
        auto found = timers_.find(id);
        if (found == timers_.end()) {
            return;
        }
        timer = found->second;
        timer->cancelled = true;
    }
    // The Qt timer goes on the main thread; a timer cancelled from inside its own task is
    // left by fire() first, as posted tasks wait for the running one.
    post([this, timer] { forget(timer); });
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
