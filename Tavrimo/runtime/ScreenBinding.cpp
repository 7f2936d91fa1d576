/*
 * Stores the panel's screen and announces real changes, with both assign methods going through
 * set().
 */
#include "Tavrimo/runtime/ScreenBinding.h"

#include "KRVNCommon/KRVNObjCTools.h"

void ScreenBinding::set(const std::optional<WidgetScreen>& screen)
{
    if (screen == screen_) {
        return;
    }
    // Stored before the signal, so that a slot reading the binding sees the new screen.
    screen_ = screen;
    emit changed();
}

void ScreenBinding::assign(WidgetScreen::Case kind)
{
    if (kind == WidgetScreen::Bulletin) {
        KRVNObjCTools::log("WARNING: the bulletin screen needs its page; the screen stays as it is");
        return;
    }
    set(WidgetScreen(kind));
}

void ScreenBinding::assignBulletin(const QUrl& url) { set(WidgetScreen::bulletin(url)); }
