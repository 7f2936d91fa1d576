#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tavtest {

// A private sound server for one test: started as a child in a private runtime folder, with
// a null sink for every sink asked for, and reached through $PULSE_SERVER (set for this
// process and the children it starts while the server lives). The first sink is the default.
// The server is stopped, and $PULSE_SERVER put back, when the object goes.
//
// Two kinds: the PulseAudio daemon, and PipeWire's PulseAudio service (pipewire, wireplumber
// and pipewire-pulse on a private session bus), which clients reach through the same
// PulseAudio interface.
class PulseAudioServer {
public:
    struct Sink {
        std::string name;
        std::string description;
    };
    enum class Kind { PulseAudio, PipeWire };
    // The virtual device of the program: "KorvaneTV_Audio", described as "KorvaneTV Audio".
    static Sink virtualDevice();
    // Empty when a server of that kind can run here, else why not.
    static std::string unavailableReason(Kind kind);
    static const char* nameOf(Kind kind) { return kind == Kind::PulseAudio ? "PulseAudio" : "PipeWire"; }

    explicit PulseAudioServer(const std::vector<Sink>& sinks = {virtualDevice()}, Kind kind = Kind::PulseAudio);
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    // Whether the daemon answers; why not otherwise.
    bool running() const { return running_; }
    const std::string& error() const { return error_; }
    std::string address() const;

    // pactl with these arguments against this server, at most 10 s.
    ChildResult pactl(const std::vector<std::string>& arguments) const;
    std::string defaultSink() const;
    bool setDefaultSink(const std::string& name) const;
    bool addNullSink(const Sink& sink) const;
    // The sink's or source's first channel volume in per cent, or none.
    std::optional<int> sinkVolumePercent(const std::string& name) const;
    std::optional<int> sourceVolumePercent(const std::string& name) const;
    std::optional<bool> sinkMuted(const std::string& name) const;
    std::optional<std::string> sinkDescription(const std::string& name) const;
    // The loaded modules, one "index<TAB>name<TAB>argument" line each.
    std::vector<std::string> modules() const;
    // The loaded modules whose line has this text.
    size_t countModules(const std::string& text) const;

    // Plays a sine tone to a sink (the default sink when empty) until the player goes.
    class Player {
    public:
        explicit Player(pid_t pid) : pid_(pid) {}
        ~Player();
        Player(const Player&) = delete;
        Player& operator=(const Player&) = delete;

    private:
        pid_t pid_;
    };
    std::unique_ptr<Player> playTone(double frequency, double seconds, const std::string& sink = {}) const;

    // Makes every PulseAudio client of this process find no server while it lives.
    class Absent {
    public:
        Absent();
        ~Absent();
        Absent(const Absent&) = delete;
        Absent& operator=(const Absent&) = delete;

    private:
        std::optional<std::string> previous_;
        TempDir dir_{"tavnopulse"};
    };

private:
    void startPulseAudio(const std::vector<Sink>& sinks);
    void startPipeWire(const std::vector<Sink>& sinks);
    void stop();

    Kind kind_;
    TempDir dir_{"tavpulse"};
    pid_t pid_ = -1; // for PipeWire the leader of the server's process group
    bool running_ = false;
    std::string error_;
    std::optional<std::string> previousServer_;
};

// The sinks tests make most: a computer's own speakers, and the program's virtual device.
inline const PulseAudioServer::Sink kSpeakers{"Speakers", "Built-in Speakers"};
inline const PulseAudioServer::Sink kVirtual = PulseAudioServer::virtualDevice();

} // namespace tavtest
