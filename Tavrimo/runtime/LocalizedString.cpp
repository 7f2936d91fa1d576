/*
 * Looks texts up through Qt's translator and fills printf-like placeholders from a list of
 * variants. The formatter walks the pattern once, parsing flags, width, precision and conversion,
 * then turns the next value into text and pads it. Whole-number conversions go through
 * wholeNumber, which accepts integers, decimals and numeric text alike.
 */
#include "Tavrimo/runtime/LocalizedString.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace {

// The string table every text is looked up in.
constexpr const char* kTable = "Localizable";

// The integer part of a decimal number, within the range of whole numbers.
QString integerPart(double number)
{
    if (!std::isfinite(number)) {
        return QStringLiteral("0");
    }
    // Just below 2^63 (about 9.223e18), since casting a double outside the range of qlonglong is
    // undefined. The cast drops the fraction towards zero: -2.9 gives "-2".
    constexpr double limit = 9.2e18;
    return QString::number(static_cast<qlonglong>(std::clamp(number, -limit, limit)));
}

QString wholeNumber(const QVariant& value)
{
    bool ok = false;
    const int type = value.metaType().id();
    if (type == QMetaType::Double || type == QMetaType::Float) {
        // Whole numbers of a decimal one: its integer part, as C's conversion takes it.
        return integerPart(value.toDouble());
    }
    if (const qlonglong number = value.toLongLong(&ok); ok) {
        return QString::number(number);
    }
    // Reached by text above the signed range, such as "9223372036854775808".
    if (const qulonglong number = value.toULongLong(&ok); ok) {
        return QString::number(number);
    }
    if (const double number = value.toDouble(&ok); ok) {
        return integerPart(number); // "2.5" given as text
    }
    return QStringLiteral("0");
}

} // namespace

QString LocalizedString::tr(const char* english, const char* comment)
{
    // Qt takes the comment as part of the lookup, so the same English under two comments can have
    // two translations.
    return QCoreApplication::translate(kTable, english, comment);
}

QString LocalizedString::format(const QString& pattern, const QList<QVariant>& values)
{
    QString out;
    out.reserve(pattern.size() + 16);
    qsizetype next = 0;
    const qsizetype size = pattern.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = pattern[i];
        if (c != u'%') {
            out += c;
            continue;
        }
        qsizetype j = i + 1;
        bool leftAlign = false;
        bool zeroPad = false;
        // Flags come before the width, so in "%02i" the 0 is a flag and the 2 the width.
        for (; j < size && (pattern[j] == u'-' || pattern[j] == u'0'); ++j) {
            (pattern[j] == u'-' ? leftAlign : zeroPad) = true;
        }
        int width = 0;
        for (; j < size && pattern[j].isDigit() && width < 1000; ++j) {
            width = width * 10 + pattern[j].digitValue();
        }
        // -1 means no precision was given; a bare point, as in "%.f", means no decimals.
        int precision = -1;
        if (j < size && pattern[j] == u'.') {
            precision = 0;
            for (++j; j < size && pattern[j].isDigit() && precision < 100; ++j) {
                precision = precision * 10 + pattern[j].digitValue();
            }
        }
        // Length modifiers are skipped, because the variant itself knows its value's type.
        for (; j < size && (pattern[j] == u'l' || pattern[j] == u'h' || pattern[j] == u'q' || pattern[j] == u'z'); ++j) {
        }
        // The pattern ended inside a placeholder, so the rest is copied as it stands: "50%" stays
        // "50%".
        if (j >= size) {
            out += pattern.mid(i);
            break;
        }
        const QChar conversion = pattern[j];
        if (conversion == u'%') {
            out += u'%';
            i = j;
            continue;
        }
        QString piece;
        bool numeric = false;
        // Past the last value this is an invalid variant, which gives an empty piece; a width
        // still pads it, with spaces.
        const QVariant value = next < values.size() ? values[next] : QVariant();
        switch (conversion.unicode()) {
        case u'@':
        case u's':
            piece = value.toString();
            break;
        case u'd':
        case u'i':
        case u'u':
            piece = value.isValid() ? wholeNumber(value) : QString();
            numeric = true;
            break;
        case u'f':
            piece = value.isValid() ? QString::number(value.toDouble(), 'f', precision < 0 ? 6 : precision) : QString();
            numeric = true;
            break;
        default:
            // Not a placeholder of ours: kept as written, and it takes no value.
            out += pattern.mid(i, j - i + 1);
            i = j;
            continue;
        }
        // Only placeholders that used a value get here; "%%" and unknown ones have already
        // continued.
        ++next;
        if (piece.size() < width) {
            const qsizetype pad = width - piece.size();
            if (leftAlign) {
                piece += QString(pad, u' ');
            } else if (zeroPad && numeric && !piece.isEmpty()) {
                // Zeros go between the sign and the digits: -42 under "%05d" is three characters,
                // so two zeros at index 1 make "-0042".
                const qsizetype sign = piece.startsWith(u'-') ? 1 : 0;
                piece.insert(sign, QString(pad, u'0'));
            } else {
                piece.prepend(QString(pad, u' '));
            }
        }
        out += piece;
        i = j;
    }
    return out;
}
