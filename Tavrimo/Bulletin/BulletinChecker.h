#pragma once

#include <QObject>

class ScreenBinding;

// The check for a news bulletin that the main screen starts when it is shown (while the
// engine is idle and no file plays): when a bulletin is due it switches the panel to it
// through the screen binding. Until the bulletin feed is read, no bulletin is ever due and
// the screen stays as it is. QML: the singleton `BulletinChecker` of "Tavrimo.Bulletin".
class BulletinChecker final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    static BulletinChecker& shared();

    // Returns at once; a due bulletin would later assign `bulletin` with its page to the
    // binding, on the main thread.
    Q_INVOKABLE void checkForBulletin(ScreenBinding* screen);
};
