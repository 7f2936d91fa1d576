// The allocator set up for a long life gives back what sessions of many threads freed: a
// child process runs rounds of threads that allocate as a mirroring session does (pictures,
// an encoder's huge-page blocks, stream pieces, small objects of which a few outlive the
// round) and end, each round followed by FreedMemory::giveBack, and reports its resident
// memory and the allocator's heaps after each. Without the set-up the same child keeps
// about a hundred megabytes after every round on an eight-processor machine.
#include "platform/FreedMemory.h"

#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Sanitizers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<nlohmann::json> rounds(const ChildResult& result)
{
    std::vector<nlohmann::json> lines;
    std::istringstream text(result.output);
    for (std::string line; std::getline(text, line);) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object()) lines.push_back(std::move(parsed));
    }
    return lines;
}

} // namespace

TEST(FreedMemory, RoundsOfThreadsLeaveNoFreedMemoryResidentAndNoMoreHeapsThanProcessors)
{
#if defined(TAV_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
    constexpr int kRounds = 4;
    const auto result = runChild({tavtest::besideExecutable(TAV_PLATFORM_CHILD), "sessions", std::to_string(kRounds),
                                  "bounded"});
    ASSERT_EQ(result.status, 0) << result.output;
    const auto lines = rounds(result);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kRounds + 1)) << result.output;

    // What may stay resident after a round: the top of each heap up to the trim threshold,
    // and some pages around the blocks that live on.
    const int64_t limit = platform::FreedMemory::heapLimit();
    const int64_t bound = limit * static_cast<int64_t>(platform::FreedMemory::kTrimThreshold) + (8 << 20);
    const int64_t before = lines[0]["resident"].get<int64_t>();
    for (size_t round = 1; round < lines.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_LE(lines[round]["heaps"].get<int64_t>(), limit);
        // Each round's threads held tens of megabytes each at once.
        EXPECT_LT(lines[round]["resident"].get<int64_t>() - before, bound) << result.output;
    }
}
