/*
 * Lists a PulseAudio server's sinks, sources and modules and changes them, turning the library's
 * callback interface into blocking calls. A request takes mutex_, gets a live connection from
 * connection() and hands perform() an operation together with an answer struct on its own stack.
 * The library's callback fills that struct through userdata and marks its request finished.
 * Changes that are answered by a mere success flag share performSuccess(). The mutex is held for
 * the whole request, so requests from several threads run one after another and none sees the
 * shared connection replaced under it.
 */
#include "platform/PulseAudioDevices.h"

#include "platform/Clock.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/volume.h>

#include <algorithm>
#include <cmath>

namespace platform {
namespace {

// The mean over the channels as a share of PA_VOLUME_NORM, the library's 100 %: levels 32768 and
// 65536 average 49152, which gives 0.75. A volume without channels gives 0.0 and is not averaged.
double volumeFraction(const pa_cvolume& volume)
{
    return volume.channels == 0 ? 0.0 : static_cast<double>(pa_cvolume_avg(&volume)) / PA_VOLUME_NORM;
}

pa_volume_t volumeFromFraction(double fraction)
{
    // A negative fraction becomes silence. The upper limit is the library's largest level, far
    // above 1.0, so an amplification such as 1.5 (level 98304) passes unchanged.
    const double clamped = std::clamp(fraction, 0.0, static_cast<double>(PA_VOLUME_MAX) / PA_VOLUME_NORM);
    return static_cast<pa_volume_t>(std::lround(clamped * PA_VOLUME_NORM));
}

// Building a std::string from a null pointer is undefined, so null becomes empty here. The copy
// also lets the text outlive the callback, since the library's info structs are valid only while
// it runs.
std::string text(const char* value) { return value ? value : ""; }

// What a list callback collects. It is called once per entry and then once more with a non-zero
// eol, and only that last call finishes the request. The failed flag tells a list broken off by an
// error from a complete one, which may be empty.
template <class Info>
struct ListAnswer {
    PulseAudioContext::Request request;
    std::vector<Info> items;
    bool failed = false;
};

struct SuccessAnswer {
    PulseAudioContext::Request request;
    bool success = false;
};

// The reply to operations that return only a flag. Its userdata must be the SuccessAnswer made in
// performSuccess().
void successCallback(pa_context*, int success, void* userdata)
{
    auto* answer = static_cast<SuccessAnswer*>(userdata);
    answer->success = success != 0;
    answer->request.finish();
}

// The channel count of one sink or source, needed to set its volume.
struct ChannelsAnswer {
    PulseAudioContext::Request request;
    // Stays 0 when the lookup finds no such device, which the volume setters take as failure.
    uint8_t channels = 0;
};

} // namespace

PulseAudioDevices::PulseAudioDevices(std::chrono::milliseconds timeout) : timeout_(timeout) {}

PulseAudioDevices::~PulseAudioDevices() = default;

// Call it with mutex_ held, and use the pointer only while still holding it, because a later call
// may destroy the context. It does not lock by itself: std::mutex is not recursive and the callers
// already own it.
PulseAudioContext* PulseAudioDevices::connection()
{
    if (context_ && context_->isConnected()) {
        return context_.get();
    }
    const uint64_t now = Clock::monotonicNanos();
    const auto retryNanos = static_cast<uint64_t>(std::chrono::nanoseconds(kRetryInterval).count());
    // With the interval of 2000 ms, an attempt at 10.0 s makes a call at 11.5 s return null at
    // once and one at 12.0 s try again. The interval runs from the start of the last attempt, even
    // a successful one, so a connection lost right after it was made also waits. The attempted_
    // flag lets the first call through whatever the clock reads.
    if (attempted_ && now - lastAttemptNanos_ < retryNanos) {
        return nullptr;
    }
    attempted_ = true;
    lastAttemptNanos_ = now;
    // The lost connection goes first, so a failed attempt leaves context_ null; only a connected
    // context is stored below.
    context_.reset();
    auto context = std::make_unique<PulseAudioContext>("KorvaneTV", timeout_);
    if (!context->isConnected()) {
        lastError_ = context->error();
        return nullptr;
    }
    lastError_.clear();
    context_ = std::move(context);
    return context_.get();
}

// May block for a connection attempt. Within the retry interval it answers false without trying.
bool PulseAudioDevices::isConnected()
{
    std::lock_guard lock(mutex_);
    return connection() != nullptr;
}

std::string PulseAudioDevices::lastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}

// An empty list means that the server has no sinks, none that it could not be asked; callers
// should keep the two apart.
std::optional<std::vector<AudioSinkInfo>> PulseAudioDevices::sinks()
{
    std::lock_guard lock(mutex_);
    auto* context = connection();
    if (!context) {
        return std::nullopt;
    }
    ListAnswer<AudioSinkInfo> answer;
    const bool done = context->perform(answer.request, [&](pa_context* c) {
        return pa_context_get_sink_info_list(
            c,
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* list = static_cast<ListAnswer<AudioSinkInfo>*>(userdata);
                // The library passes eol 0 with an entry, a positive value after the last one and
                // a negative one on an error. Unless it is 0, info holds no entry and must not be
                // read.
                if (eol != 0) {
                    list->failed = eol < 0;
                    list->request.finish();
                    return;
                }
                // The values follow the field order of AudioSinkInfo. Three neighbours are
                // strings, so reordering those fields would still compile and mix them up.
                list->items.push_back({info->index, text(info->name), text(info->description),
                                       text(info->monitor_source_name), info->mute != 0, volumeFraction(info->volume)});
            },
            &answer);
    });
    // A partial list is dropped. When the request did not complete, the connection has the reason;
    // a refused list did complete, so it gets a text of its own.
    if (!done || answer.failed) {
        lastError_ = done ? "the sound server refused the list of outputs" : context->error();
        return std::nullopt;
    }
    return answer.items;
}

std::optional<std::vector<AudioSourceInfo>> PulseAudioDevices::sources()
{
    std::lock_guard lock(mutex_);
    auto* context = connection();
    if (!context) {
        return std::nullopt;
    }
    // A monitor names its sink by index; the names are resolved from the list of sinks.
    using Entry = std::pair<AudioSourceInfo, uint32_t>;
    ListAnswer<Entry> answer;
    const bool done = context->perform(answer.request, [&](pa_context* c) {
        return pa_context_get_source_info_list(
            c,
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* list = static_cast<ListAnswer<Entry>*>(userdata);
                if (eol != 0) {
                    list->failed = eol < 0;
                    list->request.finish();
                    return;
                }
                // The monitored sink's index travels beside the entry, because AudioSourceInfo
                // only has room for the sink's name, which is filled in below.
                list->items.push_back({{info->index, text(info->name), text(info->description), std::string(),
                                        info->mute != 0, volumeFraction(info->volume)},
                                       info->monitor_of_sink});
            },
            &answer);
    });
    if (!done || answer.failed) {
        lastError_ = done ? "the sound server refused the list of inputs" : context->error();
        return std::nullopt;
    }
    // A second request on the same connection, started after the first has ended. If it does not
    // complete, the sources are still returned, with monitorOfSinkName left empty.
    ListAnswer<AudioSinkInfo> sinkAnswer;
    const bool sinksDone = context->perform(sinkAnswer.request, [&](pa_context* c) {
        return pa_context_get_sink_info_list(
            c,
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* list = static_cast<ListAnswer<AudioSinkInfo>*>(userdata);
                if (eol != 0) {
                    list->failed = eol < 0;
                    list->request.finish();
                    return;
                }
                list->items.push_back({info->index, text(info->name), {}, {}, false, 0});
            },
            &sinkAnswer);
    });
    std::vector<AudioSourceInfo> result;
    for (auto& [source, monitoredSink] : answer.items) {
        // PA_INVALID_INDEX marks an ordinary input. A source with monitor_of_sink 3 gets the name
        // of the sink whose index is 3; if that sink appeared or went between the two requests and
        // is not in the list, the name stays empty.
        if (monitoredSink != PA_INVALID_INDEX && sinksDone) {
            for (const auto& sink : sinkAnswer.items) {
                if (sink.index == monitoredSink) {
                    source.monitorOfSinkName = sink.name;
                }
            }
        }
        result.push_back(std::move(source));
    }
    return result;
}

namespace {

// Shared by the default sink and description queries. The default sink is optional by itself,
// since a server may reply without naming one.
struct ServerAnswer {
    PulseAudioContext::Request request;
    bool answered = false;
    std::optional<std::string> defaultSinkName;
    std::string description;
};

// Server info arrives in a single call without an eol, so the callback finishes the request at
// once, with or without info. The answer must stay alive until then, as its address is the
// userdata.
pa_operation* askServerInfo(pa_context* c, ServerAnswer& answer)
{
    return pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* server = static_cast<ServerAnswer*>(userdata);
            if (info) {
                server->answered = true;
                if (info->default_sink_name) {
                    server->defaultSinkName = info->default_sink_name;
                }
                server->description = text(info->server_name);
                // The version is added only when there is one, so the description does not end in
                // a stray space.
                if (info->server_version && *info->server_version) {
                    server->description += std::string(" ") + info->server_version;
                }
            }
            server->request.finish();
        },
        &answer);
}

} // namespace

// Also none when the server replied but named no default sink.
std::optional<std::string> PulseAudioDevices::defaultSinkName()
{
    std::lock_guard lock(mutex_);
    auto* context = connection();
    if (!context) {
        return std::nullopt;
    }
    ServerAnswer answer;
    if (!context->perform(answer.request, [&](pa_context* c) { return askServerInfo(c, answer); })) {
        lastError_ = context->error();
        return std::nullopt;
    }
    return answer.defaultSinkName;
}

std::optional<std::string> PulseAudioDevices::serverDescription()
{
    std::lock_guard lock(mutex_);
    auto* context = connection();
    if (!context) {
        return std::nullopt;
    }
    ServerAnswer answer;
    if (!context->perform(answer.request, [&](pa_context* c) { return askServerInfo(c, answer); }) ||
        !answer.answered) {
        lastError_ = context->error();
        return std::nullopt;
    }
    return answer.description;
}

std::optional<std::vector<AudioModuleInfo>> PulseAudioDevices::modules()
{
    std::lock_guard lock(mutex_);
    auto* context = connection();
    if (!context) {
        return std::nullopt;
    }
    ListAnswer<AudioModuleInfo> answer;
    const bool done = context->perform(answer.request, [&](pa_context* c) {
        return pa_context_get_module_info_list(
            c,
            [](pa_context*, const pa_module_info* info, int eol, void* userdata) {
                auto* list = static_cast<ListAnswer<AudioModuleInfo>*>(userdata);
                if (eol != 0) {
                    list->failed = eol < 0;
                    list->request.finish();
                    return;
                }
                list->items.push_back({info->index, text(info->name), text(info->argument)});
            },
            &answer);
    });
    if (!done || answer.failed) {
        lastError_ = done ? "the sound server refused the list of modules" : context->error();
        return std::nullopt;
    }
    return answer.items;
}

// Fails in two ways: the request does not complete, or it completes with PA_INVALID_INDEX in place
// of an index. A valid index is the one unloadModule() takes.
std::optional<uint32_t> PulseAudioDevices::loadModule(const std::string& name, const std::string& argument)
{
    std::lock_guard lock(mutex_);
    auto* context = connection();
    if (!context) {
        return std::nullopt;
    }
    struct Answer {
        PulseAudioContext::Request request;
        uint32_t index = PA_INVALID_INDEX;
        std::string error;
    } answer;
    const bool done = context->perform(answer.request, [&](pa_context* c) {
        return pa_context_load_module(
            c, name.c_str(), argument.c_str(),
            [](pa_context* c, uint32_t index, void* userdata) {
                auto* loaded = static_cast<Answer*>(userdata);
                loaded->index = index;
                // The error number belongs to the context and a later operation may change it, so
                // its text is taken inside the callback.
                if (index == PA_INVALID_INDEX) {
                    loaded->error = pa_strerror(pa_context_errno(c));
                }
                loaded->request.finish();
            },
            &answer);
    });
    if (!done) {
        lastError_ = context->error();
        return std::nullopt;
    }
    if (answer.index == PA_INVALID_INDEX) {
        lastError_ = "the sound server did not load " + name + ": " + answer.error;
        return std::nullopt;
    }
    return answer.index;
}

bool PulseAudioDevices::unloadModule(uint32_t index)
{
    std::lock_guard lock(mutex_);
    return performSuccess([&](pa_context* c, void* userdata) {
        return pa_context_unload_module(c, index, successCallback, userdata);
    });
}

// Runs one operation that replies with a flag. The caller must hold mutex_, and start must pass
// its userdata on together with successCallback, which writes the result there. True needs both a
// completed request and a reply of success.
bool PulseAudioDevices::performSuccess(const std::function<pa_operation*(pa_context*, void* userdata)>& start)
{
    auto* context = connection();
    if (!context) {
        return false;
    }
    SuccessAnswer answer;
    const bool done = context->perform(answer.request, [&](pa_context* c) { return start(c, &answer); });
    if (!done) {
        lastError_ = context->error();
    }
    return done && answer.success;
}

bool PulseAudioDevices::setDefaultSink(const std::string& name)
{
    std::lock_guard lock(mutex_);
    return performSuccess([&](pa_context* c, void* userdata) {
        return pa_context_set_default_sink(c, name.c_str(), successCallback, userdata);
    });
}

bool PulseAudioDevices::setSinkMute(const std::string& name, bool mute)
{
    std::lock_guard lock(mutex_);
    return performSuccess([&](pa_context* c, void* userdata) {
        return pa_context_set_sink_mute_by_name(c, name.c_str(), mute ? 1 : 0, successCallback, userdata);
    });
}

bool PulseAudioDevices::setSourceMute(const std::string& name, bool mute)
{
    std::lock_guard lock(mutex_);
    return performSuccess([&](pa_context* c, void* userdata) {
        return pa_context_set_source_mute_by_name(c, name.c_str(), mute ? 1 : 0, successCallback, userdata);
    });
}

// Works in two requests under one lock: the first reads the sink's channel count, the second sets
// the level. All channels get the same level, so a balance between left and right is lost.
bool PulseAudioDevices::setSinkVolume(const std::string& name, double volume)
{
    std::lock_guard lock(mutex_);
    auto* context = connection();
    if (!context) {
        return false;
    }
    ChannelsAnswer channels;
    const bool found = context->perform(channels.request, [&](pa_context* c) {
        return pa_context_get_sink_info_by_name(
            c, name.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* answer = static_cast<ChannelsAnswer*>(userdata);
                // An entry only stores the count; the closing call, whether end of list or error,
                // finishes the request. An unknown name therefore ends with 0 channels.
                if (eol == 0 && info) {
                    answer->channels = info->volume.channels;
                } else {
                    answer->request.finish();
                }
            },
            &channels);
    });
    if (!found || channels.channels == 0) {
        return false;
    }
    pa_cvolume levels;
    // For a stereo sink and a volume of 0.5 this makes two channels of 32768 each.
    pa_cvolume_set(&levels, channels.channels, volumeFromFraction(volume));
    return performSuccess([&](pa_context* c, void* userdata) {
        return pa_context_set_sink_volume_by_name(c, name.c_str(), &levels, successCallback, userdata);
    });
}

// The same two steps as for a sink, with the source's own channel count.
bool PulseAudioDevices::setSourceVolume(const std::string& name, double volume)
{
    std::lock_guard lock(mutex_);
    auto* context = connection();
    if (!context) {
        return false;
    }
    ChannelsAnswer channels;
    const bool found = context->perform(channels.request, [&](pa_context* c) {
        return pa_context_get_source_info_by_name(
            c, name.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* answer = static_cast<ChannelsAnswer*>(userdata);
                if (eol == 0 && info) {
                    answer->channels = info->volume.channels;
                } else {
                    answer->request.finish();
                }
            },
            &channels);
    });
    if (!found || channels.channels == 0) {
        return false;
    }
    pa_cvolume levels;
    pa_cvolume_set(&levels, channels.channels, volumeFromFraction(volume));
    return performSuccess([&](pa_context* c, void* userdata) {
        return pa_context_set_source_volume_by_name(c, name.c_str(), &levels, successCallback, userdata);
    });
}

} // namespace platform
