// The soft limit of open files rises to the hard one, and stays where it is when it is
// there already.
#include "platform/DescriptorLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

TEST(DescriptorLimit, TheSoftLimitRisesToTheHardOne)
{
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 256) GTEST_SKIP() << "a hard limit of " << original.rlim_max;
    // A desktop session's start: a soft limit below the hard one.
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const auto raise = platform::DescriptorLimit::raiseToHardLimit();
    EXPECT_EQ(raise.error, "");
    EXPECT_EQ(raise.before, 256u);
    EXPECT_GT(raise.after, 256u);
    EXPECT_EQ(raise.after, raise.hard);
    EXPECT_EQ(platform::DescriptorLimit::softLimit(), raise.after);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_max, original.rlim_max) << "the hard limit changed";

    const auto again = platform::DescriptorLimit::raiseToHardLimit();
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.before, raise.after);
    EXPECT_EQ(again.after, raise.after);

    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}
