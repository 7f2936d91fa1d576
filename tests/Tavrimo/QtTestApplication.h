#pragma once

// The one Qt application object of a test program, made on first use on the test's main
// thread and kept to the end: a QCoreApplication, a QGuiApplication or a QApplication. Gui
// and Widgets programs (linking Qt's Gui or Widgets module) draw offscreen (QT_QPA_PLATFORM=offscreen, Qt Quick's software
// renderer) unless the environment says otherwise.
#include <gtest/gtest.h>

#include <QCoreApplication>
#ifdef QT_GUI_LIB
#include <QGuiApplication>
#endif
#ifdef QT_WIDGETS_LIB
#include <QApplication>
#endif

#include <cstdlib>

namespace tavtest {

enum class QtKind { Core, Gui, Widgets };

inline QCoreApplication& qtApplication(QtKind kind)
{
    static int argc = 1;
    static char name[] = "tavrimo-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = [kind]() -> QCoreApplication* {
        // With no session bus named, libdbus starts one (dbus-launch) for Qt's first client
        // of it, forking this threaded program; under the address sanitizer the child can
        // hang in the allocator. A test that wants a session bus starts its own and names it.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavrimo-test-session-bus", 0);
        if (kind != QtKind::Core) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
            ::setenv("QT_QUICK_BACKEND", "software", 0);
        }
#ifdef QT_WIDGETS_LIB
        if (kind == QtKind::Widgets) {
            return new QApplication(argc, argv);
        }
#endif
#ifdef QT_GUI_LIB
        if (kind == QtKind::Gui) {
            return new QGuiApplication(argc, argv);
        }
#endif
        return new QCoreApplication(argc, argv);
    }();
    return *application;
}

// Makes the application object before the program's first test (for tests whose objects
// need it at construction): at namespace scope, under a name of the file's own (a test
// program's files may be compiled in one batch),
//     const bool qtApplicationForMyTest = tavtest::makeQtApplicationBeforeTests(tavtest::QtKind::Gui);
inline bool makeQtApplicationBeforeTests(QtKind kind)
{
    class Maker final : public ::testing::Environment {
    public:
        explicit Maker(QtKind wanted) : kind_(wanted) {}
        void SetUp() override { qtApplication(kind_); }

    private:
        QtKind kind_;
    };
    ::testing::AddGlobalTestEnvironment(new Maker(kind));
    return true;
}

} // namespace tavtest
