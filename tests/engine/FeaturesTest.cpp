/*
 * Pins the default feature switches and the shape of the application identifiers, without writing
 * the identifiers themselves into the test.
 */
#include "engine/Features.h"

#include <gtest/gtest.h>

#include <regex>

TEST(FeaturesTest, SwitchesAndIdentifierForms)
{
    const Features features;
    // The calls go through the base interface, as a caller that knows only FeatureProtocol would
    // make them.
    const FeatureProtocol& asked = features;
    EXPECT_TRUE(asked.ROKU_SUPPORT());
    EXPECT_TRUE(asked.CHROMECAST_SUPPORT());
    EXPECT_TRUE(asked.FIRETV_SUPPORT());
    EXPECT_FALSE(asked.LGNATIVE_SUPPORT());
    EXPECT_FALSE(asked.SAMSUNGNATIVE_SUPPORT());
    EXPECT_FALSE(asked.OON_SUPPORT());
    // No value is a third answer here, distinct from false.
    EXPECT_FALSE(asked.FIRETV_FLING_SUPPORT().has_value());
    EXPECT_FALSE(asked.isPLENVORA().has_value());
    EXPECT_EQ(asked.FireTVID(), "");

    // The receiver applications on the TVs look for identifiers of exactly these forms.
    struct Form {
        std::string value;
        const char* pattern;
    };
    const Form forms[] = {
        {asked.rokuAppID(), "[0-9]{6}"},
        {asked.CCAppID(), "[0-9A-F]{8}"},
        {asked.LGNativeID(), "[a-z0-9]{11}"},
        {asked.SamsungNativeID(), "[A-Za-z0-9]{10}\\.[A-Za-z0-9]+"},
        {asked.SamsungNativeIDWAS(), "[0-9]{13}"},
        {asked.FireTVDialID(), "[a-z0-9]+(\\.[a-z0-9]+)+"},
        {asked.FireTVFlingPackageName(), "[a-z0-9]+(\\.[a-z0-9]+)+"},
        {asked.FireTVFlingASIN(), "[A-Z0-9]{10}"},
    };
    for (const Form& form : forms) {
        // regex_match must cover the whole string, so "[0-9]{6}" refuses seven digits as well as
        // five.
        EXPECT_TRUE(std::regex_match(form.value, std::regex(form.pattern))) << form.value;
    }
    // The dotted patterns leave the length open, so it is checked apart.
    EXPECT_EQ(asked.FireTVDialID().size(), 17u);
    EXPECT_EQ(asked.FireTVFlingPackageName().size(), 32u);
}
