#pragma once

// The QML types of this folder, module "Tavrimo.Support": its views by name (Support),
// and the C++ controller it creates (SupportController). Registered once per process, before the panel loads
// (WidgetView::registerTypes).
class SupportTypes {
public:
    // The view of the support screen.
    static constexpr const char* kSupport = "qrc:/Tavrimo/Support/Support.qml";

    static void registerTypes();
};
