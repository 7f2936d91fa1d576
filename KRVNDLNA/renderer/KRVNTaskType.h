#pragma once

#include <cstdint>
#include <string>

// The kinds of request a media renderer carries out. Deinit (5) and PlaybackFinished (8)
// have no task of their own: 8 is the renderer's mark while an item plays and its end is
// awaited.
enum TaskType : int32_t {
    TaskTypeUnknown = -1,
    TaskTypeUpdate = 0,
    TaskTypePlayback = 1,
    TaskTypeSeek = 2,
    TaskTypePause = 3,
    TaskTypeInit = 4,
    TaskTypeDeinit = 5,
    TaskTypeVolume = 6,
    TaskTypeMute = 7,
    TaskTypePlaybackFinished = 8,
    TaskTypeStop = 9,
};

// What went wrong when a task reports an error; the task manager treats all kinds alike.
enum TaskErrorKind : int32_t {
    TaskErrorKindActionFailed = 0,        // a UPnP fault or a failed exchange
    TaskErrorKindNothingToPlay = 1,       // the playback task had no item or URI
    TaskErrorKindContentUnreachable = 2,  // the playback task could not reach the content
    TaskErrorKindRuntimeTimeout = 3,      // the UPnP runtime gave up waiting
    TaskErrorKindResponseTimeout = 4,     // the task's own response timer expired
    TaskErrorKindResponseError = 5,       // an answer that cannot be read, or a final error
};

// "TaskTypePlayback" for 1; "UnknownType 12" for values outside the list.
std::string taskTypeString(int32_t type);
