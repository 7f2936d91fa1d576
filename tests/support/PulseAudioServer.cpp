/*
 * Runs a private sound server as a child process and answers questions about it by running pactl
 * and reading the text it prints. The constructor saves the caller's PULSE_SERVER, checks for the
 * needed programs and takes one of two start paths. Each path points PULSE_SERVER at a socket
 * inside the private folder, polls until pactl gets an answer, and makes the first sink the
 * default. A start that fails leaves its reason in error_ and running_ false. The destructor ends
 * the child first and then puts the variable back; the folder is a member, so it is removed after
 * both.
 */
#include "tests/support/PulseAudioServer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

namespace tavtest {
namespace {

// Starts the program with its output and errors appended to the log; -1 when it cannot run.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& logFile)
{
    ChildOptions options;
    options.environment = env;
    if (!logFile.empty()) {
        options.output = ChildStream::file(logFile, true);
        options.errors = options.output;
    }
    return spawnChild(arguments, options);
}

// TERM, up to 5 s for it to end, then KILL; always reaped. With `group` the signals go to
// the process group it leads, and what is left of the group is killed once it has ended.
void terminate(pid_t pid, bool group = false)
{
    // A failed spawn leaves -1 here. Passed on, kill(-1) would signal every process this user may
    // signal, and kill(0) the test's own group.
    if (pid <= 0) {
        return;
    }
    // A negative pid addresses a process group. It works just for a child started as a group
    // leader, as startPipeWire does with newProcessGroup.
    const pid_t target = group ? -pid : pid;
    ::kill(target, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            // The leader can end before the processes it started. Those are not children of this
            // process, so waitpid cannot follow them and they get KILL at once.
            if (group) {
                ::kill(target, SIGKILL);
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(target, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Keeps an unset variable (none) apart from an empty one, so that restoreEnv can tell whether to
// unset it or to set it to an empty string.
std::optional<std::string> currentEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restoreEnv(const char* name, const std::optional<std::string>& value)
{
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// The sink {"Speakers", "Built-in Speakers"} gives sink_name=Speakers
// sink_properties='device.description="Built-in Speakers"' rate=48000 channels=2. The single
// quotes hold the property list together and the double quotes the blanks in the description, so
// neither kind of quote may occur in it.
std::string nullSinkArguments(const PulseAudioServer::Sink& sink)
{
    return "sink_name=" + sink.name + " sink_properties='device.description=\"" + sink.description +
           "\"' rate=48000 channels=2";
}

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// Takes the first percentage after a slash: "front-left: 32768 /  50% / -18.06 dB" gives 50, the
// first channel. Text without one, such as empty output, gives none.
std::optional<int> firstPercent(const std::string& text)
{
    std::smatch match;
    if (std::regex_search(text, match, std::regex(R"(/\s*([0-9]+)%)"))) {
        return std::stoi(match[1]);
    }
    return std::nullopt;
}

// The module that is PipeWire's PulseAudio service, where the system keeps PipeWire's modules.
std::optional<std::filesystem::path> pipeWirePulseModule()
{
    std::error_code error;
    // Looks one folder down, as in /usr/lib/x86_64-linux-gnu/pipewire-0.3. With the error_code a
    // /usr/lib that cannot be opened is an empty range and not an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", error)) {
        const auto module = entry.path() / "pipewire-0.3" / "libpipewire-module-protocol-pulse.so";
        if (std::filesystem::exists(module, error)) {
            return module;
        }
    }
    return std::nullopt;
}

// The service as the pipewire-pulse package runs it, where that package is installed; else
// the same module with the settings of that package that matter here.
constexpr const char* kPipeWirePulseProgram = "/usr/bin/pipewire-pulse";
// "unix:native" is relative to the service's own runtime folder and becomes
// $XDG_RUNTIME_DIR/pulse/native, the path address() builds for PipeWire.
constexpr const char* kPipeWirePulseSettings = R"(context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse
      args = { server.address = [ "unix:native" ] } }
]
stream.properties = { }
)";

} // namespace

PulseAudioServer::Sink PulseAudioServer::virtualDevice() { return {"KorvaneTV_Audio", "KorvaneTV Audio"}; }

std::string PulseAudioServer::unavailableReason(Kind kind)
{
    const std::vector<const char*> programs =
        kind == Kind::PulseAudio
            ? std::vector<const char*>{"/usr/bin/pulseaudio", "/usr/bin/pactl"}
            : std::vector<const char*>{"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-run-session",
                                       "/usr/bin/pactl"};
    for (const char* program : programs) {
        if (!executable(program)) {
            return std::string(program) + " is not installed";
        }
    }
    // The pipewire-pulse program itself is not asked for, because startPipeWire can run this
    // module with kPipeWirePulseSettings instead.
    if (kind == Kind::PipeWire && !pipeWirePulseModule()) {
        return "PipeWire's PulseAudio module (libpipewire-module-protocol-pulse) is not installed";
    }
    return {};
}

PulseAudioServer::PulseAudioServer(const std::vector<Sink>& sinks, Kind kind) : kind_(kind)
{
    // Saved before the first early return: the destructor restores it on each path, and an empty
    // previousServer_ would make it unset the caller's variable.
    previousServer_ = currentEnv("PULSE_SERVER");
    if (const auto reason = unavailableReason(kind); !reason.empty()) {
        error_ = reason;
        return;
    }
    if (kind == Kind::PulseAudio) {
        startPulseAudio(sinks);
    } else {
        startPipeWire(sinks);
    }
}

void PulseAudioServer::startPulseAudio(const std::vector<Sink>& sinks)
{
    const auto runtime = dir_ / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const auto socket = (dir_ / "native").string();
    // -n skips the default start script, so the modules loaded are those named by --load here. The
    // idle time of -1 keeps the daemon up while no client is connected, and anonymous access
    // spares clients the cookie.
    std::vector<std::string> arguments = {"/usr/bin/pulseaudio",
                                          "--daemonize=no",
                                          "-n",
                                          "--exit-idle-time=-1",
                                          "--use-pid-file=no",
                                          "--realtime=no",
                                          "--high-priority=no",
                                          "--disable-shm=yes",
                                          "--log-target=stderr",
                                          "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket};
    for (const auto& sink : sinks) {
        arguments.push_back("--load=module-null-sink " + nullSinkArguments(sink));
    }
    // The empty PULSE_SERVER hides any address in the caller's environment from the daemon; HOME
    // and the runtime folder point into the private folder instead of the user's own.
    pid_ = spawn(arguments,
                 {{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", dir_.path().string()}, {"PULSE_SERVER", ""}},
                 (dir_ / "pulse.log").string());
    ::setenv("PULSE_SERVER", address().c_str(), 1);
    if (pid_ < 0) {
        error_ = "PulseAudio could not run";
        return;
    }
    for (int i = 0; i < 200 && !running_; ++i) {
        // A daemon that has ended is reaped here. Its pid is forgotten because the system may give
        // the number to another process, which stop() would then signal.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        // The socket file can exist before the server answers, so pactl has the last word; testing
        // for the file first saves starting pactl in vain.
        running_ = std::filesystem::exists(socket) && pactl({"info"}).status == 0;
        if (!running_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (!running_) {
        error_ = "PulseAudio did not start: " + readFile(dir_ / "pulse.log");
        return;
    }
    if (!sinks.empty()) {
        setDefaultSink(sinks.front().name);
    }
}

void PulseAudioServer::startPipeWire(const std::vector<Sink>& sinks)
{
    // pipewire, then its session manager and its PulseAudio service once its socket is
    // there; all on a session bus of their own, in a process group of their own.
    const auto runtime = dir_ / "runtime";
    const auto home = dir_ / "home";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(home);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::string service = kPipeWirePulseProgram;
    if (!executable(kPipeWirePulseProgram)) {
        writeFile(dir_ / "pipewire-pulse.conf", kPipeWirePulseSettings);
        service = "pipewire -c " + (dir_ / "pipewire-pulse.conf").string();
    }
    // The session manager and the service are clients of pipewire, so the script waits up to 200
    // times 0.05 s (10 s) for its socket. exec puts the service in the shell's place: when it
    // ends, dbus-run-session ends too, and the wait below sees that.
    const std::string script = "pipewire & "
                               "for i in $(seq 200); do [ -S \"$XDG_RUNTIME_DIR/pipewire-0\" ] && break; sleep 0.05; done; "
                               "wireplumber & exec " + service;
    ChildOptions options;
    options.environment = {{"XDG_RUNTIME_DIR", runtime.string()},
                           {"HOME", home.string()},
                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                           {"XDG_STATE_HOME", (home / ".state").string()},
                           {"XDG_DATA_HOME", (home / ".data").string()},
                           {"PULSE_SERVER", ""},
                           {"PIPEWIRE_REMOTE", ""},
                           {"DISPLAY", ""},
                           {"WAYLAND_DISPLAY", ""}};
    options.output = ChildStream::file((dir_ / "pipewire.log").string(), true);
    options.errors = options.output;
    // terminate() signals the group of this pid, which exists because of this flag.
    options.newProcessGroup = true;
    pid_ = spawnChild({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script}, options);
    ::setenv("PULSE_SERVER", address().c_str(), 1);
    if (pid_ < 0) {
        error_ = "PipeWire could not run";
        return;
    }
    const auto socket = runtime / "pulse" / "native";
    for (int i = 0; i < 300 && !running_; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        running_ = std::filesystem::exists(socket) && pactl({"info"}).status == 0;
        if (!running_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (!running_) {
        error_ = "PipeWire's PulseAudio service did not start: " + readFile(dir_ / "pipewire.log");
        return;
    }
    // The sinks are loaded through the running server, in contrast to startPulseAudio. On failure
    // pid_ stays set, so that stop() still ends the group.
    for (const auto& sink : sinks) {
        if (!addNullSink(sink)) {
            error_ = "PipeWire did not make the sink " + sink.name;
            running_ = false;
            return;
        }
    }
    // The session manager sees each new sink, and takes the default, a moment later.
    const auto listed = [&] {
        const auto output = pactl({"list", "short", "sinks"}).output;
        // The tab ends the name column, so "Speakers" is not found in a longer name such as
        // "Speakers2".
        return std::all_of(sinks.begin(), sinks.end(),
                           [&](const Sink& sink) { return output.find(sink.name + "\t") != std::string::npos; });
    };
    for (int i = 0; i < 200 && !listed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!sinks.empty()) {
        // Setting can succeed before the session manager has taken it over, so each round sets the
        // default and reads it back, for up to 200 pauses of 50 ms.
        for (int i = 0; i < 200 && (!setDefaultSink(sinks.front().name) || defaultSink() != sinks.front().name); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (defaultSink() != sinks.front().name) {
            error_ = "PipeWire did not take " + sinks.front().name + " as its default output";
            running_ = false;
        }
    }
}

PulseAudioServer::~PulseAudioServer() { stop(); }

void PulseAudioServer::stop()
{
    terminate(pid_, kind_ == Kind::PipeWire);
    pid_ = -1;
    running_ = false;
    restoreEnv("PULSE_SERVER", previousServer_);
}

std::string PulseAudioServer::address() const
{
    return "unix:" + (kind_ == Kind::PulseAudio ? dir_ / "native" : dir_ / "runtime" / "pulse" / "native").string();
}

ChildResult PulseAudioServer::pactl(const std::vector<std::string>& arguments) const
{
    // --server names this server outright, so queries reach it even while an Absent has changed
    // PULSE_SERVER. timeout turns a pactl that hangs into a failing status after 10 s.
    std::vector<std::string> command = {"/usr/bin/timeout", "10", "/usr/bin/pactl", "--server=" + address()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runChild(command);
}

std::string PulseAudioServer::defaultSink() const
{
    auto output = pactl({"get-default-sink"}).output;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
        output.pop_back();
    }
    return output;
}

bool PulseAudioServer::setDefaultSink(const std::string& name) const
{
    return pactl({"set-default-sink", name}).status == 0;
}

bool PulseAudioServer::addNullSink(const Sink& sink) const
{
    return pactl({"load-module", "module-null-sink", nullSinkArguments(sink)}).status == 0;
}

std::optional<int> PulseAudioServer::sinkVolumePercent(const std::string& name) const
{
    return firstPercent(pactl({"get-sink-volume", name}).output);
}

std::optional<int> PulseAudioServer::sourceVolumePercent(const std::string& name) const
{
    return firstPercent(pactl({"get-source-volume", name}).output);
}

std::optional<bool> PulseAudioServer::sinkMuted(const std::string& name) const
{
    const auto output = pactl({"get-sink-mute", name}).output;
    if (output.find("Mute: yes") != std::string::npos) {
        return true;
    }
    if (output.find("Mute: no") != std::string::npos) {
        return false;
    }
    return std::nullopt;
}

std::unique_ptr<PulseAudioServer::Player> PulseAudioServer::playTone(double frequency, double seconds,
                                                                     const std::string& sink) const
{
    const auto file = (dir_ / ("tone" + std::to_string(static_cast<int>(frequency)) + ".wav")).string();
    const auto made = runChild({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", file, "synth",
                                std::to_string(seconds), "sine", std::to_string(frequency), "vol", "0.5"});
    if (made.status != 0) {
        return nullptr;
    }
    std::vector<std::string> command = {"/usr/bin/paplay", "--server=" + address()};
    if (!sink.empty()) {
        command.push_back("--device=" + sink);
    }
    command.push_back(file);
    // The Player owns the process from here on. If paplay could not be started it holds -1, which
    // terminate() ignores.
    return std::make_unique<Player>(spawn(command, {}, (dir_ / "paplay.log").string()));
}

std::optional<std::string> PulseAudioServer::sinkDescription(const std::string& name) const
{
    const auto output = pactl({"list", "sinks"}).output;
    const auto at = output.find("Name: " + name + "\n");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::smatch match;
    // pactl prints a sink's description after its name, so the first one from here on belongs to
    // this sink.
    const std::string rest = output.substr(at);
    if (std::regex_search(rest, match, std::regex(R"(Description: ([^\n]*))"))) {
        return match[1].str();
    }
    return std::nullopt;
}

std::vector<std::string> PulseAudioServer::modules() const
{
    std::vector<std::string> lines;
    const auto output = pactl({"list", "short", "modules"}).output;
    size_t start = 0;
    while (start < output.size()) {
        const size_t end = output.find('\n', start);
        lines.push_back(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

size_t PulseAudioServer::countModules(const std::string& text) const
{
    const auto lines = modules();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

PulseAudioServer::Player::~Player() { terminate(pid_); }

// Points PULSE_SERVER at a name in a fresh folder where no socket is made, so connecting fails.
// The variable belongs to the whole process, so an Absent and a server have to end in the reverse
// order of their making, or an outdated value is put back.
PulseAudioServer::Absent::Absent() : previous_(currentEnv("PULSE_SERVER"))
{
    ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "no-server").string()).c_str(), 1);
}

PulseAudioServer::Absent::~Absent() { restoreEnv("PULSE_SERVER", previous_); }

} // namespace tavtest
