// The main of the panel's Qt Quick test programs (tav_quick_test): the tst_*.qml files of
// the program's QML folder, over the screens' test bench.
#include "Tavrimo/WidgetView/WidgetView.h"
#include "tests/Tavrimo/screens/QuickTestProgram.h"
#include "tests/Tavrimo/screens/ScreenTestBench.h"
#include "tests/support/BesideExecutable.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QtQuickTest>

#include <memory>
#include <string>

class ScreenTestSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        bench_ = std::make_unique<screentest::ScreenTestBench>();
        screentest::ScreenTestBench::registerTypes();
    }
    // Before the application object goes: the views the last tests let go are deleted
    // first (with the images they hold), then the bench.
    void cleanupTestCase()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        bench_.reset();
    }

private:
    std::unique_ptr<screentest::ScreenTestBench> bench_;
};

int main(int argc, char** argv)
{
    WidgetView::prepareApplication();
    ScreenTestSetup setup;
    const std::string qmlDirectory = tavtest::besideExecutable(screentest::quickTestQmlDirectory);
    return quick_test_main_with_setup(argc, argv, screentest::quickTestName, qmlDirectory.c_str(), &setup);
}

#include "QuickTestMain.moc"
