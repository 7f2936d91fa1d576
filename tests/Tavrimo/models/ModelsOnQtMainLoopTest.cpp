// The models on the application's main loop over Qt's event loop: reports from the device
// layer's and the engine's threads reach the screens as signals on the main thread.
#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/MirrorScreenModel.h"
#include "Tavrimo/models/MirroringEngineModel.h"
#include "Tavrimo/runtime/QtMainLoop.h"

#include "platform/NotificationCenter.h"
#include "tests/Tavrimo/QtTestApplication.h"
#include "tests/Tavrimo/models/ModelTestSupport.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Initialised before main runs, so the application object exists when the first test starts. The
// tests need it for the event loop and for QCoreApplication::instance(). No window is shown here,
// so the core kind is enough.
const bool qtApplicationForModelsOnQtMainLoopTest = tavtest::makeQtApplicationBeforeTests(tavtest::QtKind::Core);

TEST(ModelsOnQtMainLoop, WorkerThreadReportsReachTheScreensOnTheMainThread)
{
    QtMainLoop loop;
    platform::VirtualMainLoop unused; // the fake facade's own timers are not used here
    enginetest::FakeDeviceLayer layer{unused};
    modeltest::FakeEngine engine;
    modeltest::FakeSessionControl control{engine};
    DMRManager manager({&layer, &control, nullptr, [] { return false; }});
    platform::NotificationCenter center;

    // The models hold pointers to the loop, the layer, the manager and the engine, so they are
    // declared after them and are destroyed first.
    DeviceManagerModel devices({&loop, &manager, &layer});
    MirroringEngineModel::Environment engineEnvironment;
    engineEnvironment.mainLoop = &loop;
    engineEnvironment.engine = &engine;
    engineEnvironment.deviceManager = &manager;
    // Empty lists given here keep the model from reading those of a real X server, as
    // WindowAndDisplayListsTest lets it do.
    engineEnvironment.displays = [] { return std::vector<platform::DisplayInfo>{}; };
    engineEnvironment.windows = [] { return std::vector<platform::WindowInfo>{}; };
    MirroringEngineModel engineModel(std::move(engineEnvironment));
    MirrorScreenModel screen({&loop, &layer, &manager, &engine, &center});

    QThread* const mainThread = QCoreApplication::instance()->thread();
    // Atomic because a signal emitted on the wrong thread would raise it from the worker.
    std::atomic<int> offMain{0};
    const auto onMain = [&] {
        if (QThread::currentThread() != mainThread) {
            ++offMain;
        }
    };
    // These connections have no context object, so onMain runs on whichever thread emits the
    // signal. With a receiver object Qt could queue the call to the main thread and hide a wrong
    // one.
    QObject::connect(&devices, &DeviceManagerModel::supportedDevicesChanged, onMain);
    QObject::connect(&engineModel, &MirroringEngineModel::mirroringStateChanged, onMain);
    QObject::connect(&screen, &MirrorScreenModel::transportStateUpdated, onMain);
    QSignalSpy listed(&devices, &DeviceManagerModel::supportedDevicesChanged);
    QSignalSpy mirroring(&engineModel, &MirroringEngineModel::mirroringStateChanged);
    QSignalSpy playing(&screen, &MirrorScreenModel::transportStateUpdated);
    std::atomic<int> closes{0};
    auto closing = center.addObserver(MirrorScreenModel::kCloseWidgetNotification, [&](const platform::Notification&) {
        onMain();
        ++closes;
    });

    const auto fire = modeltest::tv("Living Room", "FireTV");
    std::thread worker([&] {
        // The list is filled before the count is set, as detect() does, because the change of the
        // count is what announces the new devices.
        layer.devices = {fire};
        layer.deviceCount().set(1);
        manager.setCurrentDevice(fire);
        engine.state.set(MirroringEngineStateMirroring);
        layer.transportState().set(KRVNDeviceTransportStatePlaying);
    });
    // The main thread runs no events until the worker has ended. The reports are therefore
    // delivered afterwards by the waits below, and the plain device vector is not read while it is
    // being written.
    worker.join();

    // The count is checked first because wait() only notices a signal emitted after it is called.
    // Waiting for one signal runs the event loop and may already deliver the others.
    ASSERT_TRUE(listed.count() > 0 || listed.wait(5000));
    ASSERT_TRUE(mirroring.count() > 0 || mirroring.wait(5000));
    ASSERT_TRUE(playing.count() > 0 || playing.wait(5000));
    // The close request is a notification and not a signal, so there is no spy to wait on. Events
    // are processed by hand until the first one arrives or the rounds run out.
    for (int i = 0; i < 100 && closes == 0; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(devices.supportedDevices(), (std::vector<modeltest::Device>{fire}));
    EXPECT_EQ(devices.currentDevice(), fire);
    EXPECT_EQ(engineModel.mirroringState(), MirroringEngineStateMirroring);
    EXPECT_EQ(screen.transportState(), KRVNDeviceTransportStatePlaying);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(offMain, 0);
}

// What the screens' QML does with the models: lists, names and icons of devices handed
// back to the model, the status line, the window records.
TEST(ModelsOnQtMainLoop, ScreensReachTheModelsFromQML)
{
    QtMainLoop loop;
    platform::VirtualMainLoop unused;
    enginetest::FakeDeviceLayer layer{unused};
    modeltest::FakeEngine engine;
    modeltest::FakeSessionControl control{engine};
    DMRManager manager({&layer, &control, nullptr, [] { return false; }});
    // Both TVs have the same friendly name, so the model tells them apart by the end of the uuid:
    // uuid-0001 gives "Living Room (0001)".
    const auto living = modeltest::tv("Living Room", "FireTV", KRVNMediaRendererTypeUPnP, "uuid-0001");
    const auto living2 = modeltest::tv("Living Room", "FIRETVDIAL", KRVNMediaRendererTypeUPnP, "uuid-0002");
    // Devices, current device and engine state are in place before the models are made. The test
    // does not run the event loop itself, so the models have to pick these up when they are
    // constructed.
    layer.devices = {living, living2};
    layer.deviceCount().set(2);
    manager.setCurrentDevice(living);
    engine.state.set(MirroringEngineStateMirroring);
    // 3723 seconds are 1 hour, 2 minutes and 3 seconds, shown as 01:02:03 in the status line.
    engine.duration.set(3723);

    DeviceManagerModel devices({&loop, &manager, &layer});
    MirroringEngineModel::Environment engineEnvironment;
    engineEnvironment.mainLoop = &loop;
    engineEnvironment.engine = &engine;
    engineEnvironment.deviceManager = &manager;
    engineEnvironment.displays = [] {
        platform::DisplayInfo display;
        display.displayID = 7;
        return std::vector<platform::DisplayInfo>{display};
    };
    engineEnvironment.windows = [] {
        platform::WindowInfo window;
        window.windowID = 0x400001;
        window.processID = 42;
        window.ownerName = "Krvnedit";
        window.name = "Notes";
        window.width = window.height = 500;
        return std::vector<platform::WindowInfo>{window};
    };
    MirroringEngineModel engineModel(std::move(engineEnvironment));
    MirrorScreenModel screen({&loop, &layer, &manager, &engine, nullptr});

    // Declared after the models, so it is destroyed before them; its context properties are plain
    // pointers that it does not own.
    QQmlEngine qml;
    qml.rootContext()->setContextProperty("deviceManager", &devices);
    qml.rootContext()->setContextProperty("engineModel", &engineModel);
    qml.rootContext()->setContextProperty("mirrorScreen", &screen);
    QQmlComponent component(&qml);
    component.setData(R"(
        import QtQml
        QtObject {
            property var names: deviceManager.supportedDevices.map(d => deviceManager.displayName(d))
            property string icon: deviceManager.iconName(deviceManager.currentDevice)
            property string status: mirrorScreen.statusLine()
            property string window: engineModel.availableWindows[0].title
            property string display: engineModel.availableDisplays[0].name
            Component.onCompleted: {
                engineModel.capturedWindowNumber = engineModel.availableWindows[0].windowNumber
                engineModel.startMirroring(deviceManager.supportedDevices[1])
            }
        })",
                      QUrl());
    // Component.onCompleted runs inside create(), so the window has been chosen and mirroring
    // started by the time it returns. The caller owns the object; a null result means the QML did
    // not load.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_EQ(object->property("names").toStringList(), (QStringList{"Living Room (0001)", "Living Room (0002)"}));
    EXPECT_EQ(object->property("icon").toString(), "tv");
    EXPECT_EQ(object->property("status").toString(), "Mirroring : Living Room (01:02:03)");
    EXPECT_EQ(object->property("window").toString(), "Krvnedit - Notes");
    EXPECT_EQ(object->property("display").toString(), "Unknown display");
    EXPECT_EQ(engine.windowNumber.get(), 0x400001);
    // The device went from the model into QML and back as an argument. It must still be the same
    // object, here the second TV, for the manager to make it current.
    EXPECT_EQ(manager.currentDevice(), devices.supportedDevices()[1]);
    EXPECT_EQ(engine.starts, 1);
}

} // namespace
