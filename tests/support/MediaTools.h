#pragma once

// Media files for tests, made and read by the FFmpeg command-line tools: making a fixture,
// ffprobe's view of a file, a full decode that must print nothing, the sound's mean volume.
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavtest {

struct ToolResult {
    int status = -1;
    std::string errors; // standard error
};

// Runs a tool with its standard error kept in a file beside `scratch`.
inline ToolResult runTool(const std::vector<std::string>& arguments, const std::filesystem::path& scratch)
{
    ChildOptions options;
    options.errors = ChildStream::file(scratch.string() + ".stderr");
    options.output = ChildStream::null();
    options.input = ChildStream::null();
    ToolResult result;
    const pid_t pid = spawnChild(arguments, options);
    if (pid < 0) {
        result.errors = "cannot start " + arguments.front();
        return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.errors = readFile(scratch.string() + ".stderr");
    std::filesystem::remove(scratch.string() + ".stderr");
    return result;
}

// Makes `output` with the ffmpeg command line: `arguments` are the inputs and settings.
inline ToolResult makeMedia(const std::vector<std::string>& arguments, const std::filesystem::path& output)
{
    std::vector<std::string> command{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(output.string());
    return runTool(command, output);
}

// Media files made on first use, each from its recipe (the ffmpeg arguments before the
// output name; "{dir}" in an argument stands for the fixtures' folder), kept for the life
// of the object.
class MediaFixtures {
public:
    using Recipes = std::map<std::string, std::vector<std::string>>;

    explicit MediaFixtures(Recipes recipes) : recipes_(std::move(recipes)), folder_("media") {}

    const std::filesystem::path& folder() const { return folder_.path(); }

    // The file, made when asked for the first time; a failure to make it fails the test.
    std::filesystem::path operator()(const std::string& name)
    {
        const std::filesystem::path file = folder_ / name;
        if (std::filesystem::exists(file)) return file;
        const auto recipe = recipes_.find(name);
        if (recipe == recipes_.end()) {
            ADD_FAILURE() << "no recipe for " << name;
            return file;
        }
        std::vector<std::string> arguments;
        for (std::string argument : recipe->second) {
            if (const auto at = argument.find("{dir}"); at != std::string::npos) {
                argument.replace(at, 5, folder_.path().string());
            }
            arguments.push_back(std::move(argument));
        }
        const auto made = makeMedia(arguments, file);
        EXPECT_EQ(made.status, 0) << name << ": " << made.errors;
        return file;
    }

    // Recipe pieces: a lavfi source as an input, and argument lists joined.
    static std::vector<std::string> lavfi(const std::string& source) { return {"-f", "lavfi", "-i", source}; }
    static std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts)
    {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    }

private:
    Recipes recipes_;
    TempDir folder_;
};

// ffprobe's JSON for the file (streams and format unless other sections are asked); null
// when ffprobe cannot read it.
inline nlohmann::json probeMedia(const std::filesystem::path& file,
                                 const std::vector<std::string>& sections = {"-show_streams", "-show_format"})
{
    std::vector<std::string> command{"/usr/bin/ffprobe", "-v", "error", "-of", "json"};
    command.insert(command.end(), sections.begin(), sections.end());
    command.push_back(file.string());
    const ChildResult result = runChild(command);
    if (result.status != 0) {
        return nullptr;
    }
    return nlohmann::json::parse(result.output, nullptr, false);
}

// The codec names of the streams ffprobe listed, in order.
inline std::vector<std::string> codecsOf(const nlohmann::json& probe)
{
    std::vector<std::string> codecs;
    if (probe.is_object() && probe.contains("streams")) {
        for (const auto& stream : probe["streams"]) codecs.push_back(stream.value("codec_name", "?"));
    }
    return codecs;
}

inline std::vector<std::string> codecsOf(const std::filesystem::path& file)
{
    return codecsOf(probeMedia(file, {"-show_streams"}));
}

// Streams, format and every packet's stream and presentation time, in one reading.
inline nlohmann::json probeWithPackets(const std::filesystem::path& file)
{
    return probeMedia(file, {"-show_streams", "-show_format", "-show_entries", "packet=stream_index,pts"});
}

// The presentation times of one stream's packets (from probeWithPackets), in file order.
inline std::vector<int64_t> packetTimes(const nlohmann::json& probe, int streamIndex)
{
    std::vector<int64_t> times;
    if (probe.is_object() && probe.contains("packets")) {
        for (const auto& packet : probe["packets"]) {
            if (packet.value("stream_index", -1) == streamIndex) times.push_back(packet.value("pts", int64_t{0}));
        }
    }
    return times;
}

// What a full decode of the file (`ffmpeg -v error -i file -f null -`) prints: empty for a
// clean file.
inline std::string decodeErrors(const std::filesystem::path& file)
{
    const auto result = runTool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"}, file);
    return result.status == 0 ? result.errors : "exit " + std::to_string(result.status) + ": " + result.errors;
}

// The mean volume of the file's first sound stream in dB (volumedetect); 1 when unknown.
inline double meanVolume(const std::filesystem::path& file)
{
    const auto result = runTool({"/usr/bin/ffmpeg", "-nostdin", "-i", file.string(), "-map", "0:a:0", "-af", "volumedetect",
                                 "-f", "null", "-"},
                                file);
    const auto at = result.errors.find("mean_volume: ");
    if (at == std::string::npos) return 1;
    return std::stod(result.errors.substr(at + 13));
}

} // namespace tavtest
