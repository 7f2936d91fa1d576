/*
 * Runs the floating panel from tray click to shutdown. The panel is built once; closing hides it,
 * and the next show reuses the same object. Its place is worked out from the tray icon, its size
 * and the screen. A size change in the root view is handled on a later turn of the loop, which
 * resizes the panel first and then slides it to its new place.
 */
#include "Tavrimo/shell/AppController.h"

#include "KRVNCommon/KRVNObjCTools.h"
#include "Tavrimo/shell/AppDelegate.h"
#include "Tavrimo/shell/KeyablePanel.h"
#include "Tavrimo/shell/PanelPlacement.h"
#include "engine/MirroringEngine.h"
#include "platform/MainLoop.h"

#include <QAction>
#include <QCursor>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QMenu>
#include <QMetaMethod>
#include <QQmlError>
#include <QQuickItem>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVariantAnimation>

#include <algorithm>
#include <stdexcept>

namespace {

const QUrl kPlaceholderRootView(QStringLiteral("qrc:/Tavrimo/shell/PanelPlaceholder.qml"));

MirroringSessionControl* applicationEngine()
{
    // A std::logic_error here means there is no engine; the null result lets stopActivities()
    // complete at once. Other exceptions pass through.
    try {
        return &MirroringEngine::sharedInstance();
    } catch (const std::logic_error& error) {
        KRVNObjCTools::log(std::string("WARNING: no mirroring engine to stop: ") + error.what());
        return nullptr;
    }
}

} // namespace

AppController& AppController::shared()
{
    static AppController* instance = new AppController();
    return *instance;
}

AppController::AppController() : AppController(Environment{}) {}

AppController::AppController(Environment environment) : environment_(std::move(environment)), rootView_(kPlaceholderRootView)
{
    // The function is stored, not called: the engine is looked up when stopActivities() runs, so
    // making a controller does not make an engine.
    if (!environment_.engine) {
        environment_.engine = applicationEngine;
    }
    if (!environment_.notificationCenter) {
        environment_.notificationCenter = &platform::NotificationCenter::defaultCenter();
    }
    auto& center = *environment_.notificationCenter;
    // Posters post on the main thread; one that does not has the panel closed there.
    QPointer<AppController> self(this);
    closeObservation_ = center.addObserver(kCloseWidgetNotification, [this, self](const platform::Notification&) {
        // Without a main loop the panel is closed on the posting thread. The posted step checks
        // the QPointer when it runs, as the controller may be gone by then.
        if (platform::MainLoop::main() && !platform::MainLoop::onMainThread()) {
            platform::MainLoop::main()->post([self] {
                if (self) {
                    self->closeWidget();
                }
            });
            return;
        }
        closeWidget();
    });
}

AppController::~AppController()
{
    // Unsubscribed first, so that no close request arrives while the panel is being taken down.
    closeObservation_.reset();
    // The move animation refers to the panel: it goes first.
    destroyWidgetPanel();
}

void AppController::setAppDelegate(AppDelegate* delegate) { appDelegate_ = delegate; }

void AppController::toggleWidget(Click click)
{
    if (click == Click::Right) {
        showQuitMenu();
        return;
    }
    if (isWidgetShown()) {
        closeWidget();
    } else {
        showWidget();
    }
}

void AppController::showQuitMenu()
{
    if (!appDelegate_ || !appDelegate_->statusItem()) {
        return;
    }
    if (!quitMenu_) {
        quitMenu_ = std::make_unique<QMenu>();
        quitMenu_->setObjectName(QStringLiteral("quitMenu"));
        auto* item = quitMenu_->addAction(
            QStringLiteral("Quit ") + QString::fromStdString(AppDelegate::applicationName()));
        item->setObjectName(QStringLiteral("quitItem"));
        item->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        connect(item, &QAction::triggered, this, [this] {
            if (appDelegate_) {
                appDelegate_->quit();
            }
        });
    }
    const QRect icon = statusItemGeometry();
    // QRect's bottom is its last row inside: an icon at y 0, 24 high, ends at 23, and the added 1
    // puts the menu at 24. Without a usable icon the menu opens at the pointer.
    quitMenu_->popup(icon.isValid() ? icon.bottomLeft() + QPoint(0, 1) : QCursor::pos());
}

void AppController::makePanel()
{
    widgetPanel_ = std::make_unique<KeyablePanel>();
    widgetPanel_->setObjectName(QStringLiteral("widgetPanel"));
    widgetPanel_->setSource(rootView_);
    for (const auto& error : widgetPanel_->errors()) {
        KRVNObjCTools::log("ERROR: the panel's root view: " + error.toString().toStdString());
    }
    widgetPanel_->resize(KeyablePanel::kInitialSize);
    if (QQuickItem* root = widgetPanel_->rootObject()) {
        // The signal belongs to the QML root, so it is looked up by name at run time; a root view
        // without it is not refitted.
        const int index = root->metaObject()->indexOfSignal("sizeChange()");
        if (index >= 0) {
            // Found by name too, so panelContentSizeChanged() must stay Q_INVOKABLE and keep its
            // exact signature.
            const int slot = metaObject()->indexOfMethod("panelContentSizeChanged()");
            connect(root, root->metaObject()->method(index), this, metaObject()->method(slot));
        }
    }
}

void AppController::preparePanel()
{
    if (!widgetPanel_) {
        makePanel();
    }
}

void AppController::showWidget()
{
    if (!widgetPanel_) {
        makePanel();
    }
    // Placed before it is shown, so that a hidden panel does not appear at its old place and jump.
    positionPanel(false);
    bringPanelToFront();
}

void AppController::closeWidget()
{
    if (!widgetPanel_) {
        return;
    }
    // An animation stopped part-way does not emit finished, so panelMoved stays silent.
    if (move_) {
        move_->stop();
    }
    widgetPanel_->hide();
}

void AppController::destroyWidgetPanel()
{
    delete move_;
    move_ = nullptr;
    quitMenu_.reset();
    widgetPanel_.reset();
}

bool AppController::isWidgetShown() const { return widgetPanel_ && widgetPanel_->isVisible(); }

bool AppController::isMovingPanel() const { return move_ && move_->state() == QAbstractAnimation::Running; }

void AppController::bringPanelToFront()
{
    if (!widgetPanel_) {
        return;
    }
    widgetPanel_->bringToFront();
}

QRect AppController::statusItemGeometry() const
{
    if (!appDelegate_ || !appDelegate_->statusItem() || !appDelegate_->statusItem()->isVisible()) {
        return {};
    }
    return appDelegate_->statusItem()->geometry();
}

QScreen* AppController::screenForPanel(const QRect& icon) const
{
    if (icon.isValid()) {
        if (QScreen* screen = QGuiApplication::screenAt(icon.center())) {
            return screen;
        }
    }
    return QGuiApplication::primaryScreen();
}

void AppController::positionPanel(bool animated)
{
    if (!widgetPanel_) {
        return;
    }
    const QRect icon = statusItemGeometry();
    QScreen* screen = screenForPanel(icon);
    if (!screen) {
        return; // no screen: the panel stays where it is
    }
    const QPoint target = PanelPlacement::topLeft(icon, widgetPanel_->size(), screen->availableGeometry());
    if (animated && widgetPanel_->isVisible()) {
        moveAnimated(target);
        return;
    }
    // A slide still running would move the panel away again at its next step.
    if (move_) {
        move_->stop();
    }
    widgetPanel_->setPosition(target);
}

void AppController::moveAnimated(const QPoint& target)
{
    if (!move_) {
        move_ = new QVariantAnimation(this);
        move_->setDuration(static_cast<int>(kMoveDuration.count()));
        // Ease in and out as the cubic Bézier curve (0.42, 0) (0.58, 1).
        QEasingCurve curve(QEasingCurve::BezierSpline);
        curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
        move_->setEasingCurve(curve);
        connect(move_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            if (widgetPanel_) {
                widgetPanel_->setPosition(value.toPoint());
            }
        });
        connect(move_, &QVariantAnimation::finished, this, &AppController::panelMoved);
    }
    // start() does nothing on a running animation, hence the stop; the new slide sets off from
    // wherever the panel is now. The curve is symmetric: going from x 400 to 300, the panel is at
    // 350 after 100 of the 200 ms.
    move_->stop();
    move_->setStartValue(widgetPanel_->position());
    move_->setEndValue(target);
    move_->start();
}

void AppController::onNextTurn(std::function<void()> step)
{
    QPointer<AppController> self(this);
    // A step may hold a bare "this", so one still waiting when the controller is destroyed is
    // dropped.
    auto guarded = [self, step = std::move(step)] {
        if (self) {
            step();
        }
    };
    if (auto* loop = platform::MainLoop::main()) {
        loop->post(std::move(guarded));
    } else {
        QMetaObject::invokeMethod(this, std::move(guarded), Qt::QueuedConnection);
    }
}

void AppController::panelContentSizeChanged()
{
    onNextTurn([this] {
        if (!widgetPanel_ || !widgetPanel_->rootObject()) {
            return;
        }
        const QQuickItem* root = widgetPanel_->rootObject();
        // Fractions are cut and the limit applied: 380.6 becomes 380, 2400 becomes 2000. If either
        // side comes out as zero, the panel keeps its size but is still placed again.
        const int width = static_cast<int>(std::min<qreal>(root->implicitWidth(), kFitLimit));
        const int height = static_cast<int>(std::min<qreal>(root->implicitHeight(), kFitLimit));
        if (width > 0 && height > 0) {
            // The panel grows or shrinks to the right and downwards.
            const QPoint corner = widgetPanel_->position();
            widgetPanel_->resize(width, height);
            widgetPanel_->setPosition(corner);
        }
        // The place depends on the size, so it is worked out after the resize.
        positionPanel(true);
    });
}

void AppController::stopActivities(std::function<void()> completion)
{
    MirroringSessionControl* engine = environment_.engine();
    // One path takes the completion: the engine's stop when it is not idle, or the code below at
    // once, where an empty completion is accepted.
    if (engine && engine->currentState() != MirroringEngineStateIdle) {
        engine->stopMirroringWithCompletionBlock(std::move(completion));
        return;
    }
    if (completion) {
        completion();
    }
}
