#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <string>

// The texts people see. A text is looked up under its English wording in the default
// string table, with a comment naming where it appears for translators; only English
// ships, so the English text comes back until a translation is installed.
class LocalizedString {
public:
    static QString tr(const char* english, const char* comment = nullptr);

    // Fills a text's placeholders in order, as the texts were written:
    //   %@         a text (any value, as text)
    //   %d %i %u   a whole number; %ld, %lld, %lu… alike; a width and a 0 flag pad it
    //              ("%02i" with 7 is "07"), a minus flag pads on the right
    //   %f %.2f    a decimal number, with the given number of decimals (6 without)
    //   %s         a text, as %@
    //   %%         a percent sign
    // A placeholder without a value left becomes empty; an unknown one is kept as written.
    static QString format(const QString& pattern, const QList<QVariant>& values);

    template <class... Values>
    static QString format(const QString& pattern, const Values&... values)
    {
        return format(pattern, QList<QVariant>{variant(values)...});
    }

private:
    static QVariant variant(const char* text) { return QString::fromUtf8(text); }
    static QVariant variant(const std::string& text) { return QString::fromStdString(text); }
    static QVariant variant(const QString& text) { return text; }
    template <class Value>
    static QVariant variant(const Value& value)
    {
        return QVariant::fromValue(value);
    }
};
