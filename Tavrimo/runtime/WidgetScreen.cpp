/*
 * One table ties each screen case to its name and content size, and the constructor and lookups
 * all read it.
 */
#include "Tavrimo/runtime/WidgetScreen.h"

namespace {

struct CaseRecord {
    WidgetScreen::Case kind;
    const char* name;
    QSize contentSize;
};

constexpr CaseRecord kRecords[] = {
    {WidgetScreen::Bulletin, "bulletin", {450, 370}},
    {WidgetScreen::Main, "main", {300, 420}},
    {WidgetScreen::Support, "support", {300, 370}},
    {WidgetScreen::IOSVersion, "iOSVersion", {300, 450}},
    {WidgetScreen::AndroidVersion, "androidVersion", {300, 450}},
    {WidgetScreen::About, "about", {300, 340}},
    {WidgetScreen::TVDetectionHelp, "tvDetectionHelp", {300, 440}},
};

const CaseRecord& recordOf(WidgetScreen::Case kind)
{
    for (const auto& record : kRecords) {
        if (record.kind == kind) {
            return record;
        }
    }
    // The index relies on the main screen staying second in the table.
    return kRecords[1]; // an enumerator out of range reads as the main screen
}

} // namespace

// kind_ is declared before url_, so it is already set when url_ tests it. Dropping the URL for
// other cases keeps equality by case alone: two About screens made with different URLs are equal.
WidgetScreen::WidgetScreen(Case kind, const QUrl& url) : kind_(recordOf(kind).kind), url_(kind_ == Bulletin ? url : QUrl()) {}

QSize WidgetScreen::contentSize(Case kind) { return recordOf(kind).contentSize; }

QString WidgetScreen::name(Case kind) { return QString::fromLatin1(recordOf(kind).name); }

std::optional<WidgetScreen::Case> WidgetScreen::caseNamed(const QString& name)
{
    for (const auto& record : kRecords) {
        if (name == QLatin1String(record.name)) {
            return record.kind;
        }
    }
    return std::nullopt;
}
