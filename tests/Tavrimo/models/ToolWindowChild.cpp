// A Qt program showing one tool window ("tavtest-tool", Qt::Tool) until it is ended: what a
// floating palette of a real application looks like to the window list.
#include <QGuiApplication>
#include <QWindow>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QWindow window;
    window.setFlags(Qt::Tool);
    window.setTitle(QStringLiteral("tavtest-tool"));
    window.resize(300, 200);
    window.show();
    return app.exec();
}
