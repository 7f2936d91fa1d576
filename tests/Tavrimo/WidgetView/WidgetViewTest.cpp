// The root view's controller on its own (when "Check for updates" is offered), and the root
// view in the application's panel: the panel window takes the card's size of each screen.
#include "Tavrimo/WidgetView/WidgetView.h"
#include "Tavrimo/shell/AppController.h"
#include "Tavrimo/shell/AppDelegate.h"
#include "Tavrimo/shell/KeyablePanel.h"

#include "tests/Tavrimo/QtTestApplication.h"
#include "tests/Tavrimo/screens/ScreenTestBench.h"

#include <QDeadlineTimer>
#include <QQuickItem>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// The bulletin's web engine is prepared before the application object, as the program does.
const bool webEnginePrepared = (WidgetView::prepareApplication(), true);
const bool qtApplicationForWidgetViewTest = tavtest::makeQtApplicationBeforeTests(tavtest::QtKind::Widgets);

TEST(WidgetView, CheckForUpdatesIsRefusedOnTheMainScreenWhileASessionRunsOrTheTVPlays)
{
    modeltest::FakeEngine engine;
    modeltest::FakeSessionControl control(engine);
    platform::VirtualMainLoop loop;
    enginetest::FakeDeviceLayer layer(loop);
    MirroringSessionControl* currentEngine = &control;
    KorvaneTVDeviceLayer* currentLayer = &layer;
    screentest::RecordingAudioDrivers drivers;
    platform::NotificationCenter center;
    WidgetView view({[&] { return currentEngine; }, [&] { return currentLayer; }, &drivers, &center}, nullptr);

    // None and every other screen: offered, whatever runs.
    engine.state.set(MirroringEngineStateMirroring);
    layer.transportState().set(KRVNDeviceTransportStatePlaying);
    EXPECT_TRUE(view.canCheckForUpdates());
    for (WidgetScreen::Case kind : WidgetScreen::kCases) {
        view.screen()->set(WidgetScreen(kind, QUrl("https://news.example/1")));
        EXPECT_EQ(view.canCheckForUpdates(), kind != WidgetScreen::Main) << view.screen()->name().toStdString();
    }

    view.screen()->showMain();
    // The engine: anything but idle refuses it, whatever the TV does.
    for (auto state : {MirroringEngineStateStarting, MirroringEngineStateMirroring, MirroringEngineStateStopping}) {
        engine.state.set(state);
        for (KRVNDeviceTransportState transport :
             {KRVNDeviceTransportStateUndefined, KRVNDeviceTransportStateStopped, KRVNDeviceTransportStateNoMediaPresent}) {
            layer.transportState().set(transport);
            EXPECT_FALSE(view.canCheckForUpdates()) << state << " " << KRVNDeviceTransportStateName(transport);
        }
    }
    // Idle: by the TV's transport state.
    engine.state.set(MirroringEngineStateIdle);
    const struct {
        KRVNDeviceTransportState transport;
        bool offered;
    } rows[] = {{KRVNDeviceTransportStateUndefined, true},
                {KRVNDeviceTransportStatePlaying, false},
                {KRVNDeviceTransportStatePaused, false},
                {KRVNDeviceTransportStateStopped, true},
                {KRVNDeviceTransportStateTransitioning, false},
                {KRVNDeviceTransportStateNoMediaPresent, true},
                {KRVNDeviceTransportStateBuffering, false},
                {static_cast<KRVNDeviceTransportState>(7), true}, // states a later receiver may add
                {static_cast<KRVNDeviceTransportState>(12), true}};
    for (const auto& row : rows) {
        layer.transportState().set(row.transport);
        EXPECT_EQ(view.canCheckForUpdates(), row.offered) << KRVNDeviceTransportStateNumber(row.transport);
    }
    // No facade, or no engine: offered.
    layer.transportState().set(KRVNDeviceTransportStatePlaying);
    currentLayer = nullptr;
    EXPECT_TRUE(view.canCheckForUpdates());
    currentLayer = &layer;
    engine.state.set(MirroringEngineStateMirroring);
    currentEngine = nullptr;
    EXPECT_TRUE(view.canCheckForUpdates());
}

// The application's panel with the root view: it shows the main screen's card once shown,
// refits to each screen's card on the next turn, and hides on the card's close button.
TEST(WidgetView, ThePanelTakesTheCardSizeOfEachScreen)
{
    screentest::ScreenTestBench bench;
    screentest::ScreenTestBench::registerTypes();
    AppController controller(AppController::Environment{[&] { return static_cast<MirroringSessionControl*>(&bench.sessionControl); },
                                                        &bench.center});
    controller.setRootView(QUrl(QString::fromLatin1(WidgetView::kRootView)));

    const auto settle = [](const std::function<bool()>& done) {
        QDeadlineTimer deadline(5000);
        while (!done() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return done();
    };
    controller.showWidget();
    KeyablePanel* panel = controller.widgetPanel();
    ASSERT_NE(panel, nullptr);
    QQuickItem* root = panel->rootObject();
    ASSERT_NE(root, nullptr) << "the root view did not load";
    ASSERT_EQ(root->objectName(), QStringLiteral("widgetView"));
    auto* view = root->property("controller").value<WidgetView*>();
    ASSERT_NE(view, nullptr);
    QSignalSpy sizeChanges(root, SIGNAL(sizeChange()));

    // Shown: the main screen, and the panel takes its card.
    EXPECT_TRUE(settle([&] { return panel->size() == QSize(348, 452); })) << panel->width() << "x" << panel->height();
    EXPECT_EQ(view->screen()->name(), QStringLiteral("main"));

    const struct {
        WidgetScreen screen;
        QSize panel;
    } rows[] = {
        {WidgetScreen::bulletin(QUrl("https://news.example/1")), {498, 402}},
        {WidgetScreen::support(), {348, 402}},
        {WidgetScreen::iOSVersion(), {348, 482}},
        {WidgetScreen::androidVersion(), {348, 482}},
        {WidgetScreen::about(), {348, 372}},
        {WidgetScreen::tvDetectionHelp(), {348, 472}},
        {WidgetScreen::main(), {348, 452}},
    };
    int expectedChanges = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.screen.name().toStdString());
        view->screen()->set(row.screen);
        EXPECT_EQ(sizeChanges.count(), ++expectedChanges);
        EXPECT_TRUE(settle([&] { return panel->size() == row.panel; })) << panel->width() << "x" << panel->height();
        EXPECT_EQ(WidgetView::cardSize(row.screen), row.panel);
    }
    // The same screen again: no refit asked.
    view->screen()->showMain();
    EXPECT_EQ(sizeChanges.count(), expectedChanges);

    // The card's close button hides the panel and keeps the screen; shown again, the
    // panel shows the main screen, whatever was shown.
    view->screen()->set(WidgetScreen::about());
    EXPECT_TRUE(settle([&] { return panel->size() == QSize(348, 372); }));
    auto* closeButton = root->findChild<QQuickItem*>(QStringLiteral("closeWidgetButton"));
    ASSERT_NE(closeButton, nullptr);
    QMetaObject::invokeMethod(closeButton, "clicked");
    EXPECT_TRUE(settle([&] { return !controller.isWidgetShown(); })) << "the panel stayed";
    EXPECT_EQ(view->screen()->name(), QStringLiteral("about"));
    controller.showWidget();
    EXPECT_EQ(view->screen()->name(), QStringLiteral("main"));
    EXPECT_TRUE(settle([&] { return panel->size() == QSize(348, 452); }));
    controller.destroyWidgetPanel();
}

} // namespace
