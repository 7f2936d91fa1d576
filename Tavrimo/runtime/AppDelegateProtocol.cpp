/*
 * One function-local QPointer holds the installed delegate and reads null once that object is
 * destroyed.
 */
#include "Tavrimo/runtime/AppDelegateProtocol.h"

#include <QPointer>

namespace {
QPointer<AppDelegateProtocol>& installed()
{
    static QPointer<AppDelegateProtocol> delegate;
    return delegate;
}
} // namespace

AppDelegateProtocol::~AppDelegateProtocol()
{
    // A delegate that was already replaced must not clear its successor.
    if (installed() == this) {
        installed() = nullptr;
    }
}

AppDelegateProtocol* AppDelegateProtocol::current() { return installed().data(); }

void AppDelegateProtocol::setCurrent(AppDelegateProtocol* delegate) { installed() = delegate; }
