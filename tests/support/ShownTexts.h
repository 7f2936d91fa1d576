#pragma once

// The texts a Qt Quick item tree shows: for tests that read every text a window puts in
// front of a person.
#include <QMetaType>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

namespace tavtest {

// The "text" and "placeholderText" of the visible items under the item (itself included),
// in the order of the item tree. A web view's page is the page's, not the program's text;
// its inner items come from the web engine's own library, whose types the sanitizers' type
// checks cannot read, so the walk stops there.
inline QStringList shownTexts(const QQuickItem* item)
{
    QStringList texts;
    const std::function<void(const QQuickItem*)> walk = [&](const QQuickItem* at) {
        if (!at->isVisible() || at->opacity() <= 0) {
            return;
        }
        for (const char* property : {"text", "placeholderText"}) {
            const QVariant value = at->property(property);
            if (value.metaType().id() == QMetaType::QString && !value.toString().isEmpty()) {
                texts.push_back(value.toString());
            }
        }
        if (at->inherits("QQuickWebEngineView")) {
            return;
        }
        for (const QQuickItem* child : at->childItems()) {
            walk(child);
        }
    };
    walk(item);
    return texts;
}

} // namespace tavtest
