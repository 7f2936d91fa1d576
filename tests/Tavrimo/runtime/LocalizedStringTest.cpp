/*
 * Checks two halves of LocalizedString: text without a translation comes back as written, and
 * format() puts values into printf-like placeholders from left to right. The table test hands
 * format() a ready list of QVariant, while the last test hands it loose arguments of mixed types,
 * so both ways of calling it are held to the same output rules.
 */
#include "Tavrimo/runtime/LocalizedString.h"

#include <gtest/gtest.h>

#include <QList>
#include <QVariant>

#include <string>

TEST(LocalizedString, EnglishTextComesBackWithoutATranslation)
{
    EXPECT_EQ(LocalizedString::tr("Other TVs:", "DeviceName"), QStringLiteral("Other TVs:"));
    EXPECT_EQ(LocalizedString::tr("Quit %@"), QStringLiteral("Quit %@"));
}

TEST(LocalizedString, FillsPlaceholdersInOrder)
{
    struct Case {
        const char* pattern;
        QList<QVariant> values;
        const char* expected;
    };
    // Values are consumed one per placeholder, so "100%% %@" uses one value and "%x stays, %@
    // fills" gives its single value to %@, because an unknown placeholder is copied and takes
    // nothing.
    const Case cases[] = {
        {"Quit %@", {QStringLiteral("Tavrimo")}, "Quit Tavrimo"},
        {"%@ : %@ (%02i:%02i:%02i)", {QStringLiteral("Mirroring"), QStringLiteral("Living Room"), 1, 2, 3},
         "Mirroring : Living Room (01:02:03)"},
        {"(%02d:%02d:%02d)", {0, 0, 0}, "(00:00:00)"},
        {"%02i", {123}, "123"},                       // wider than the width: unchanged
        {"%03d", {-7}, "-07"},                        // zero padding after the sign
        {"[%4d|%-4d]", {42, 42}, "[  42|42  ]"},
        {"%ld of %lu", {qlonglong(-5), qulonglong(18'000'000'000ull)}, "-5 of 18000000000"},
        {"after %.2f sec", {1.005 + 29}, "after 30.00 sec"},
        {"%f", {0.5}, "0.500000"},
        {"%d", {QStringLiteral("12")}, "12"},          // a number given as text
        {"%d", {QStringLiteral("not a number")}, "0"},
        {"%d", {2.9}, "2"},
        {"100%% %@", {QStringLiteral("done")}, "100% done"},
        {"%@ and %@", {QStringLiteral("one")}, "one and "}, // no value left: empty
        {"%x stays, %@ fills", {QStringLiteral("this")}, "%x stays, this fills"},
        {"ends with %", {}, "ends with %"},
        {"%s in C style", {QStringLiteral("text")}, "text in C style"},
    };
    for (const auto& c : cases) {
        // Names the pattern in a failure message, since all rows share the one expectation below.
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(LocalizedString::format(QString::fromUtf8(c.pattern), c.values).toStdString(), c.expected);
    }
}

TEST(LocalizedString, TakesTextsAndNumbersOfEveryKind)
{
    const std::string name = "Kitchen";
    EXPECT_EQ(LocalizedString::format(QStringLiteral("%@ / %@ / %@ / %d"), "literal", name, QStringLiteral("Qt"), 7),
              QStringLiteral("literal / Kitchen / Qt / 7"));
    // The dash lies outside ASCII and has to survive the round trip, and 2.5 under %@ prints in
    // its short form, unlike 0.5 under %f above, which gets six decimals.
    EXPECT_EQ(LocalizedString::format(QStringLiteral("%@ %@"), QString::fromUtf8("Wohnzimmer–TV"), 2.5),
              QString::fromUtf8("Wohnzimmer–TV 2.5"));
}
