// The panel-start benchmark's peer: the least a Qt Quick program does to put a window of the
// panel's size on screen one second after it was started, drawn by the same software
// renderer on the same X server. Its window class is "panelstartpeer".
#include "platform/ProcessUptime.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>

#include <algorithm>
#include <chrono>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("panelstartpeer"));
    QQmlApplicationEngine engine;
    engine.loadData("import QtQuick\n"
                    "Window {\n"
                    "    width: 348; height: 452; visible: false; flags: Qt.Tool | Qt.FramelessWindowHint\n"
                    "    Rectangle { anchors.fill: parent; color: \"white\"; radius: 12\n"
                    "        Text { anchors.centerIn: parent; text: \"Tavrimo\"; font.pixelSize: 20 } }\n"
                    "}\n");
    if (engine.rootObjects().isEmpty()) {
        return 1;
    }
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    const auto uptime = platform::processUptime().value_or(std::chrono::nanoseconds(0));
    const auto wait = std::clamp<std::chrono::nanoseconds>(std::chrono::seconds(1) - uptime, std::chrono::nanoseconds(0),
                                                           std::chrono::seconds(1));
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(wait), window, [window] { window->show(); });
    return application.exec();
}
