/*
 * Turns a task type number into text for display. It takes a plain integer, so numbers outside the
 * enum are allowed and stay readable: -1 is listed and gives "TaskTypeUnknown", while 10 gives
 * "UnknownType 10".
 */
#include "KRVNDLNA/renderer/KRVNTaskType.h"

#include <fmt/format.h>

std::string taskTypeString(int32_t type)
{
    switch (type) {
    case TaskTypeUnknown: return "TaskTypeUnknown";
    case TaskTypeUpdate: return "TaskTypeUpdate";
    case TaskTypePlayback: return "TaskTypePlayback";
    case TaskTypeSeek: return "TaskTypeSeek";
    case TaskTypePause: return "TaskTypePause";
    case TaskTypeInit: return "TaskTypeInit";
    case TaskTypeDeinit: return "TaskTypeDeinit";
    case TaskTypeVolume: return "TaskTypeVolume";
    case TaskTypeMute: return "TaskTypeMute";
    case TaskTypePlaybackFinished: return "TaskTypePlaybackFinished";
    case TaskTypeStop: return "TaskTypeStop";
    default: return fmt::format("UnknownType {}", type);
    }
}
