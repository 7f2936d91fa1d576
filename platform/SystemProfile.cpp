/*
 * Builds a plain-text report of the machine from a Sources value, which bundles a file-system
 * root, strings already read and two callbacks. sources() fills it from the running system;
 * displays and sound are queried later, when text() calls the callbacks. The helpers parse files
 * below the root and give empty or zero results for what they can't read. Writer then leaves out
 * empty facts, so a missing file costs its lines and not the report.
 */
#include "platform/SystemProfile.h"

#include "platform/DisplayConfiguration.h"
#include "platform/PulseAudioDevices.h"
#include "platform/SystemVersion.h"
#include "platform/UTF8.h"

#include <sys/utsname.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace platform {
namespace fs = std::filesystem;

namespace {

// Files of /proc and /sys are small; anything larger is not what we look for.
constexpr std::streamsize kMaximumFileBytes = 1 << 20;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    // Files in /proc usually report a size of 0, so the size can't be asked for in advance: a full
    // buffer is read and then cut to the bytes that arrived. Anything past 1 MiB is ignored.
    std::string text(static_cast<size_t>(kMaximumFileBytes), '\0');
    in.read(text.data(), kMaximumFileBytes);
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// One value for a line: its first line, trimmed, without control characters; empty when
// it is no valid UTF-8 (such a value is left out).
std::string cleanValue(const std::string& raw)
{
    std::string value = raw.substr(0, raw.find('\n'));
    std::string out;
    for (char c : value) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
            out += c;
        }
    }
    // Tabs and carriage returns went with the control characters above, so only spaces are left to
    // trim: "\t Box 5 " becomes "Box 5".
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    out = out.substr(first, out.find_last_not_of(' ') - first + 1);
    return UTF8::isValid(out) ? out : std::string();
}

// The variables of an os-release file, shell quoting undone.
std::map<std::string, std::string> osRelease(const fs::path& root)
{
    std::string text = readFile(root / "etc/os-release");
    // The second path is the standard fallback, read when the file in etc is missing or empty.
    if (text.empty()) {
        text = readFile(root / "usr/lib/os-release");
    }
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        std::string raw = line.substr(equals + 1);
        std::string value;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            const char quote = raw[0];
            // Within double quotes a backslash makes the next character literal, so "A \"B\""
            // gives A "B"; within single quotes it is kept as it is. Text after the closing quote
            // is ignored.
            for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
                    ++i;
                }
                value += raw[i];
            }
        } else {
            value = raw;
        }
        // A key that appears again replaces its earlier value, as it would in a shell.
        values[key] = value;
    }
    return values;
}

std::string firmwareValue(const fs::path& root, const char* name)
{
    return cleanValue(readFile(root / "sys/class/dmi/id" / name));
}

struct Processor {
    std::string model;
    int count = 0;
};

// Counts the "processor" entries of cpuinfo, one for each logical processor: four cores with two
// threads each count as 8. The first usable model name is kept, since the entries normally repeat
// it.
Processor processor(const fs::path& root)
{
    Processor result;
    std::istringstream lines(readFile(root / "proc/cpuinfo"));
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        // Keys are padded with tabs before the colon ("model name\t: ..."), so the key is cut
        // after its last non-blank character. For a key of blanks only, npos + 1 wraps to 0 and
        // the key becomes empty.
        key = key.substr(0, key.find_last_not_of(" \t") + 1);
        if (key == "processor") {
            ++result.count;
        } else if (key == "model name" && result.model.empty()) {
            result.model = cleanValue(line.substr(colon + 1));
        }
    }
    return result;
}

// MemTotal of /proc/meminfo in bytes; 0 when unknown.
uint64_t memoryBytes(const fs::path& root)
{
    std::istringstream lines(readFile(root / "proc/meminfo"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("MemTotal:", 0) == 0) {
            // 9 is the length of "MemTotal:". strtoull() skips the blanks and stops at the unit,
            // kB, which means 1024 bytes here: "MemTotal: 16384 kB" gives 16777216.
            return std::strtoull(line.c_str() + 9, nullptr, 10) * 1024;
        }
    }
    return 0;
}

std::string memoryText(uint64_t bytes)
{
    const double gigabytes = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
    char text[32];
    // One decimal below 10 and none from there on: 8 GiB reads "8.0 GB" and 15.6 GiB reads "16
    // GB".
    std::snprintf(text, sizeof text, gigabytes >= 10 ? "%.0f GB" : "%.1f GB", gigabytes);
    return text;
}

// Collects the report text. section() puts a blank line before each title but the first. line()
// cleans its value itself, so callers may pass raw text, such as a monitor's name, without
// breaking the one-line form.
class Writer {
public:
    void section(const std::string& title)
    {
        if (!out_.empty()) {
            out_ += "\n";
        }
        out_ += title + ":\n\n";
    }
    // A fact; left out when its value is empty or no valid text.
    void line(const std::string& label, const std::string& value)
    {
        const std::string clean = cleanValue(value);
        if (!clean.empty()) {
            out_ += "      " + label + ": " + clean + "\n";
        }
    }
    std::string text() const { return out_; }

private:
    std::string out_;
};

std::string environmentValue(const char* name)
{
    // getenv() returns null for an unset variable, and a std::string must not be built from null.
    // Unset and set-to-empty therefore look the same to callers.
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

SystemProfile::Sources SystemProfile::sources()
{
    Sources sources;
    utsname names{};
    if (::uname(&names) == 0) {
        sources.kernelRelease = names.release;
    }
    sources.sessionType = environmentValue("XDG_SESSION_TYPE");
    sources.desktop = environmentValue("XDG_CURRENT_DESKTOP");
    sources.x11Display = !environmentValue("DISPLAY").empty();
    sources.waylandDisplay = !environmentValue("WAYLAND_DISPLAY").empty();
    sources.displays = [] {
        std::vector<Display> displays;
        for (const auto& info : DisplayConfiguration::displays()) {
            // The monitor's product name, else its output's name.
            displays.push_back({info.productName.empty() ? info.outputName : info.productName, info.width, info.height,
                                info.primary});
        }
        return displays;
    };
    sources.sound = []() -> std::optional<Sound> {
        PulseAudioDevices devices;
        auto sinks = devices.sinks();
        // Having no sink list at all makes text() print "Not reachable"; an empty list still
        // counts as a sound server and prints a default output of "None".
        if (!sinks) {
            return std::nullopt;
        }
        Sound sound;
        const std::string defaultName = devices.defaultSinkName().value_or("");
        for (const auto& sink : *sinks) {
            sound.outputs.push_back(sink.description);
            // The default is known by name but reported by description. When no listed sink
            // carries the name, defaultOutput stays empty and text() prints "None".
            if (sink.name == defaultName) {
                sound.defaultOutput = sink.description;
            }
        }
        return sound;
    };
    return sources;
}

std::string SystemProfile::systemVersionText(const Sources& sources)
{
    // The release is cut to its three numbers, so "6.1.0-18-amd64" reads "Linux 6.1.0"; text()
    // prints the full release instead.
    const std::string kernel = "Linux " + SystemVersion::fromRelease(sources.kernelRelease).text();
    const std::string name = cleanValue(osRelease(sources.root)["PRETTY_NAME"]);
    return name.empty() ? kernel : name + ", " + kernel;
}

std::string SystemProfile::text(const Sources& sources)
{
    Writer out;
    out.section("Hardware");
    out.line("Manufacturer", firmwareValue(sources.root, "sys_vendor"));
    out.line("Model Name", firmwareValue(sources.root, "product_name"));
    out.line("Model Version", firmwareValue(sources.root, "product_version"));
    const Processor cpu = processor(sources.root);
    out.line("Processor Name", cpu.model);
    // An empty value makes line() omit the fact, so an unknown count, like an unknown memory size
    // below, isn't shown as 0.
    out.line("Number of Processors", cpu.count > 0 ? std::to_string(cpu.count) : "");
    const uint64_t memory = memoryBytes(sources.root);
    out.line("Memory", memory > 0 ? memoryText(memory) : "");
    out.line("Firmware Vendor", firmwareValue(sources.root, "bios_vendor"));
    out.line("Firmware Version", firmwareValue(sources.root, "bios_version"));

    out.section("Software");
    auto release = osRelease(sources.root);
    out.line("System Version", release["PRETTY_NAME"]);
    out.line("Kernel Version", sources.kernelRelease.empty() ? "" : "Linux " + sources.kernelRelease);
    out.line("Session Type", sources.sessionType);
    out.line("Desktop", sources.desktop);
    out.line("X11 Display", sources.x11Display ? "Yes" : "No");
    out.line("Wayland Display", sources.waylandDisplay ? "Yes" : "No");

    out.section("Displays");
    // Calling an empty std::function throws, so both callbacks are tested first. Sources may leave
    // them unset: displays then read "None found" and sound "Not reachable".
    const auto displays = sources.displays ? sources.displays() : std::vector<Display>{};
    if (displays.empty()) {
        out.line("Displays", "None found");
    }
    for (size_t i = 0; i < displays.size(); ++i) {
        const auto& display = displays[i];
        out.line("Display " + std::to_string(i + 1),
                 display.name + " (" + std::to_string(display.width) + " x " + std::to_string(display.height) + ")" +
                     (display.primary ? ", main display" : ""));
    }

    out.section("Sound");
    const auto sound = sources.sound ? sources.sound() : std::nullopt;
    if (!sound) {
        out.line("Sound Server", "Not reachable");
    } else {
        out.line("Default Output", sound->defaultOutput.empty() ? "None" : sound->defaultOutput);
        for (const auto& output : sound->outputs) {
            out.line("Output", output);
        }
    }
    return out.text();
}

} // namespace platform
