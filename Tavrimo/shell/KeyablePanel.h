#pragma once

#include <QQuickView>

// The floating panel: a frameless tool window kept above other windows, with a
// transparent background (the root view draws its own rounded card), titled with the
// application's name, and able to take the keyboard for the text fields of its screens.
// It hosts the root view, sized to the window; it is never hidden on losing the focus.
class KeyablePanel final : public QQuickView {
    Q_OBJECT

public:
    static constexpr QSize kInitialSize{348, 422};

    KeyablePanel();

    // Shows the panel above other windows and gives it the keyboard focus.
    void bringToFront();
};
