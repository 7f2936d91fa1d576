/*
 * Checks the text profile of the computer and the count of processors the program may use. The
 * tests with fixed expectations build a small directory tree, pass its root to the profile
 * together with set values for kernel, session, displays and sound, and look for lines in the
 * resulting text, so the machine they run on does not matter. Two tests do use the real machine:
 * one compares the running system's profile with that machine's own identifier files, the other
 * narrows the calling thread's processor set and puts it back at the end.
 */
#include "platform/AppDelegate.h"
#include "platform/HardwareModel.h"
#include "platform/SystemProfile.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sched.h>

namespace fs = std::filesystem;
using platform::SystemProfile;

namespace {

// A small system tree: what the profile reads, and the identifying files it must leave.
struct SystemTree {
    tavtest::TempDir dir;

    void write(const std::string& relative, const std::string& text)
    {
        // Writing a file does not create its directories, so they come first. Directories that
        // already exist are accepted, which lets the many files under one directory be written in
        // any order.
        fs::create_directories((dir / relative).parent_path());
        tavtest::writeFile(dir / relative, text);
    }

    SystemTree()
    {
        // PRETTY_NAME carries escaped quotes inside its quoted value: the outer quotes must go and
        // each backslash-quote must become a plain quote. The comment line and the single-quoted
        // value must not disturb the reading.
        write("etc/os-release", "NAME=\"Debian GNU/Linux\"\n# comment\nPRETTY_NAME=\"Debian \\\"GNU\\\"/Linux 12 (bookworm)\"\n"
                                "VERSION_ID='12'\nID=debian\n");
        // Two processor blocks give "Number of Processors: 2". The serial line is there to prove
        // that it does not reach the text.
        write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Example CPU @ 2.40GHz\nserial\t: CPUSERIAL\n\n"
                              "processor\t: 1\nmodel name\t: Example CPU @ 2.40GHz\n\n");
        // 16303956 kB is about 15.55 times 1024 x 1024 kB, and the profile is expected to show 16
        // GB.
        write("proc/meminfo", "MemTotal:       16303956 kB\nMemFree:         1234 kB\n");
        write("sys/class/dmi/id/sys_vendor", "Example Maker\n");
        // The trailing blanks must be trimmed: the expected line ends directly after "Model 14".
        write("sys/class/dmi/id/product_name", "Model 14  \n");
        write("sys/class/dmi/id/product_version", "Rev B\n");
        write("sys/class/dmi/id/bios_vendor", "Firmware Co.\n");
        write("sys/class/dmi/id/bios_version", std::string("1.2\xff\xfe\n")); // no valid UTF-8
        write("sys/class/dmi/id/product_serial", "PRODSERIAL42\n");
        write("sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b9c04f4e4e32\n");
        write("sys/class/dmi/id/board_serial", "BOARDSERIAL7\n");
        write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
        write("etc/hostname", "private-host\n");
    }

    SystemProfile::Sources sources() const
    {
        SystemProfile::Sources sources;
        sources.root = dir.path();
        // The profile shows this release whole, while the short version text keeps only 6.1.0.
        sources.kernelRelease = "6.1.0-18-amd64";
        sources.sessionType = "x11";
        sources.desktop = "Openbox";
        sources.x11Display = true;
        sources.displays = [] {
            return std::vector<SystemProfile::Display>{{"DELL U2720Q", 3840, 2160, true}, {"Unknown display", 1920, 1080, false}};
        };
        sources.sound = [] {
            // The default output is also in the list, beside a second one, so that both a "Default
            // Output" line and a plain "Output" line can be looked for.
            return std::optional<SystemProfile::Sound>(SystemProfile::Sound{"Built-in Audio", {"Built-in Audio", "KorvaneTV Audio"}});
        };
        return sources;
    }
};

} // namespace

// Each expected piece includes its indentation and final newline, so extra characters after a
// value fail too. The pieces are searched separately, which leaves their order unchecked.
TEST(SystemProfile, DescribesTheComputerFromItsFiles)
{
    SystemTree tree;
    const std::string text = SystemProfile::text(tree.sources());
    for (const char* expected : {
             "Hardware:\n\n",
             "      Manufacturer: Example Maker\n",
             "      Model Name: Model 14\n",
             "      Model Version: Rev B\n",
             "      Processor Name: Example CPU @ 2.40GHz\n",
             "      Number of Processors: 2\n",
             "      Memory: 16 GB\n",
             "      Firmware Vendor: Firmware Co.\n",
             "\nSoftware:\n\n",
             "      System Version: Debian \"GNU\"/Linux 12 (bookworm)\n",
             "      Kernel Version: Linux 6.1.0-18-amd64\n",
             "      Session Type: x11\n",
             "      Desktop: Openbox\n",
             "      X11 Display: Yes\n",
             "      Wayland Display: No\n",
             "      Display 1: DELL U2720Q (3840 x 2160), main display\n",
             "      Display 2: Unknown display (1920 x 1080)\n",
             "      Default Output: Built-in Audio\n",
             "      Output: KorvaneTV Audio\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
    }
    // A value that is no valid text is left out; the rest of the profile stays.
    EXPECT_EQ(text.find("Firmware Version"), std::string::npos) << text;
    // "SERIAL" is part of the processor, product and board serials in the tree, so one search
    // covers all three. The others are the start of the product UUID, half of the machine ID and
    // the host name.
    for (const char* secret : {"SERIAL", "4c4c4544", "0123456789abcdef", "private-host"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST(SystemProfile, WithoutDisplaysOrSoundServerSaysSo)
{
    SystemTree tree;
    auto sources = tree.sources();
    // Two ways of having nothing: no function at all for the displays, and for the sound a
    // function that returns an empty optional.
    sources.displays = nullptr;
    sources.sound = [] { return std::optional<SystemProfile::Sound>(); };
    const std::string text = SystemProfile::text(sources);
    EXPECT_NE(text.find("      Displays: None found\n"), std::string::npos) << text;
    EXPECT_NE(text.find("      Sound Server: Not reachable\n"), std::string::npos) << text;
}

TEST(SystemProfile, SystemVersionNamesTheSystemAndTheKernel)
{
    SystemTree tree;
    auto sources = tree.sources();
    EXPECT_EQ(SystemProfile::systemVersionText(sources), "Debian \"GNU\"/Linux 12 (bookworm), Linux 6.1.0");
    // The same sources serve all three calls, since they hold only the root: the files must be
    // read anew each time. With etc/os-release gone the copy under usr/lib is used, here with an
    // unquoted value, and with neither only the kernel is named.
    fs::remove(tree.dir / "etc/os-release");
    tree.write("usr/lib/os-release", "PRETTY_NAME=Plain\n");
    EXPECT_EQ(SystemProfile::systemVersionText(sources), "Plain, Linux 6.1.0");
    fs::remove(tree.dir / "usr/lib/os-release");
    EXPECT_EQ(SystemProfile::systemVersionText(sources), "Linux 6.1.0");
}

// On this machine: the profile is there and carries none of its identifiers.
TEST(SystemProfile, TheRunningSystemsProfileCarriesNoIdentifiers)
{
    const auto text = platform::AppDelegate::systemProfileInfo();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Kernel Version: Linux "), std::string::npos) << *text;
    const auto version = platform::AppDelegate::macOSVersion();
    ASSERT_TRUE(version);
    EXPECT_NE(version->find("Linux "), std::string::npos);
    for (const char* file : {"/etc/machine-id", "/sys/class/dmi/id/product_uuid", "/sys/class/dmi/id/product_serial",
                             "/sys/class/dmi/id/board_serial", "/sys/class/dmi/id/chassis_serial"}) {
        std::string identifier = tavtest::readFile(file);
        identifier = identifier.substr(0, identifier.find('\n'));
        // Firmware that fills these with placeholders ("0", "Not Specified") names nothing.
        if (identifier.size() >= 8 && identifier != "Not Specified" && identifier != "To Be Filled By O.E.M.") {
            // The length check above matters for an empty identifier too: an empty string is found
            // in every text, and this expectation would then fail.
            EXPECT_EQ(text->find(identifier), std::string::npos) << file;
        }
    }
}

// A program started on fewer processors than the machine has (taskset, a container's CPU
// set) counts those: a stream sized for eight processors would starve on two.
TEST(HardwareModel, UsableProcessorsAreThoseTheProgramMayRunOn)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(platform::HardwareModel::usableProcessorCount(), static_cast<unsigned>(CPU_COUNT(&all)));
    int first = 0;
    // Processor 0 need not be in the allowed set, so the lowest allowed one is looked for. The
    // loop ends because a running thread has at least one.
    while (!CPU_ISSET(first, &all)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // The count has to follow the change, so a number remembered from the first call would fail. A
    // failure here does not end the test, so the set is still restored below.
    EXPECT_EQ(platform::HardwareModel::usableProcessorCount(), 1u);
    // Without this, later tests on this thread, and threads they start, would stay on one
    // processor.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}
