// A separate process for checks that need a restart:
//   platform_child write      stores settings in the standard suite and exits without
//                             an explicit synchronize (the exit flush must save them)
//   platform_child read       prints the standard suite's values as JSON
//   platform_child tempdir    prints this run's temporary folder, writes a file into its
//                             "MediaFiles" and exits (its exit removes the folder)
//   platform_child holdtempdir  the same, then waits for its end (a kill leaves the
//                             folder behind)
//   platform_child location   prints, as JSON, where it finds its own folder, its build
//                             tree's root (null outside one) and the resources folder
//   platform_child sessions N bounded|plain
//                             N rounds of work as a mirroring session does it (threads that
//                             allocate pictures, an encoder's huge-page blocks, stream pieces
//                             and small objects, a few of which outlive the round, then end),
//                             each followed by FreedMemory::giveBack; prints one JSON line a
//                             round: resident bytes and the allocator's heaps. "bounded" first
//                             calls FreedMemory::boundHeaps, as the program does.

#include "platform/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/FreedMemory.h"
#include "platform/ProgramLocation.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// What the allocator reports of its heaps (malloc_info): how many, the bytes they map, and
// the bytes of those that are free.
nlohmann::json heapReport()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = ::open_memstream(&text, &size);
    if (!stream) {
        return {};
    }
    ::malloc_info(0, stream);
    std::fclose(stream);
    const std::string report(text, size);
    std::free(text);
    // Each heap is one <heap nr="..."> element, with <system type="current" size="..."/>,
    // <total type="fast" .../> and <total type="rest" ... size="..."/> among its children.
    const auto attribute = [&](size_t from, const std::string& element) -> uint64_t {
        const size_t at = report.find(element, from);
        const size_t value = at == std::string::npos ? at : report.find("size=\"", at);
        return value == std::string::npos ? 0 : std::strtoull(report.c_str() + value + 6, nullptr, 10);
    };
    uint64_t heaps = 0, mapped = 0, unused = 0;
    for (size_t at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) {
        ++heaps;
        unused += attribute(at, "<total type=\"fast\"") + attribute(at, "<total type=\"rest\"");
        mapped += attribute(at, "<system type=\"current\"");
    }
    return {{"heaps", heaps}, {"mapped", mapped}, {"free", unused}};
}

std::vector<void*> keptForGood; // what the rounds' threads left for the program's life
std::mutex keptMutex;

// One thread's share of a round: every block written to, so that its pages are resident.
void sessionThread(unsigned seed)
{
    const auto touched = [](void* block, size_t size) {
        if (block) std::memset(block, 0x5a, size);
        return block;
    };
    std::vector<std::pair<void*, size_t>> blocks;
    // Pictures (a 1080p NV12 and BGRA) and an encoder's blocks, which ask for huge pages.
    blocks.emplace_back(touched(std::malloc(3'133'440), 3'133'440), 0);
    blocks.emplace_back(touched(std::malloc(8'294'400), 8'294'400), 0);
    for (int i = 0; i < 2; ++i) {
        void* block = ::memalign(2u << 20, 2'400'000);
        if (block) ::madvise(block, 2u << 20, MADV_HUGEPAGE);
        blocks.emplace_back(touched(block, 2'400'000), 0);
    }
    // Stream pieces and small objects, freed while the round goes on and at its end.
    for (int i = 0; i < 400; ++i) {
        const size_t size = i % 10 == 0 ? 376'000 : 200 + (seed * 7919u + static_cast<unsigned>(i) * 104'729u) % 40'000;
        blocks.emplace_back(touched(std::malloc(size), size), 0);
        if (i % 3 == 0) {
            std::free(blocks.back().first);
            blocks.pop_back();
        }
    }
    {
        std::lock_guard lock(keptMutex);
        for (int i = 0; i < 4; ++i) keptForGood.push_back(touched(std::malloc(96), 96));
    }
    for (const auto& block : blocks) std::free(block.first);
}

int runSessions(int rounds, bool bounded)
{
    if (bounded) {
        platform::FreedMemory::boundHeaps();
    }
    const unsigned threads = 2 * static_cast<unsigned>(platform::FreedMemory::heapLimit());
    // Round 0: before any work.
    for (int round = 0; round <= rounds; ++round) {
        std::vector<std::thread> running;
        for (unsigned i = 0; round > 0 && i < threads; ++i) running.emplace_back(sessionThread, round * 100 + i);
        for (auto& thread : running) thread.join();
        platform::FreedMemory::giveBack();
        nlohmann::json line = heapReport();
        line["round"] = round;
        line["resident"] = platform::FreedMemory::residentBytes();
        std::cout << line.dump() << std::endl;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    if (std::strcmp(argv[1], "sessions") == 0 && argc == 4) {
        return runSessions(std::atoi(argv[2]), std::strcmp(argv[3], "bounded") == 0);
    }
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    if (std::strcmp(argv[1], "write") == 0) {
        defaults.setInteger("videoStreamHeight", 720);
        defaults.setBool("enableAudio", true);
        defaults.setString("originalAudioDevice", "alsa_output.pci-0000_00_1f.3.analog-stereo");
        defaults.setObject("KnownUPnPDevices", nlohmann::json::array({"uuid:1", "uuid:2"}));
        defaults.setDouble("aspectRatio", 1.7777);
        return 0;
    }
    if (std::strcmp(argv[1], "read") == 0) {
        nlohmann::json out;
        for (const char* key : {"videoStreamHeight", "enableAudio", "originalAudioDevice", "KnownUPnPDevices", "aspectRatio"}) {
            out[key] = defaults.objectForKey(key);
        }
        std::cout << out.dump() << std::endl;
        return 0;
    }
    const bool hold = std::strcmp(argv[1], "holdtempdir") == 0;
    if (std::strcmp(argv[1], "tempdir") == 0 || hold) {
        const auto root = platform::AppDelegate::httpServerRootDirectory();
        if (root) {
            std::ofstream(std::filesystem::path(*root) / "media1.mp4") << "a converted copy";
        }
        std::cout << platform::AppDelegate::temporaryDirectory().value_or("") << std::endl;
        while (hold) {
            ::pause();
        }
        return 0;
    }
    if (std::strcmp(argv[1], "location") == 0) {
        const auto root = platform::ProgramLocation::buildTreeRoot();
        nlohmann::json out{{"folder", platform::ProgramLocation::folder().string()},
                           {"root", root ? nlohmann::json(root->string()) : nlohmann::json()},
                           {"resources", platform::Bundle::resourcesDirectory().string()}};
        std::cout << out.dump() << std::endl;
        return 0;
    }
    return 2;
}
