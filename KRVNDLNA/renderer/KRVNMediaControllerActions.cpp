/*
 * Passes the renderer's requests on to the media controller with their arguments unchanged, and
 * turns a missing controller into a plain refusal. The returned bool is the sole result given
 * here: true leaves the caller waiting for an answer that reaches the task, false tells it that no
 * answer will come. KRVNMediaRenderer calls these methods after it has noted the awaited action on
 * the task.
 */
#include "KRVNDLNA/renderer/KRVNMediaControllerActions.h"

#include "KRVNDLNA/upnp/KRVNMediaController.h"

KRVNMediaControllerActions::KRVNMediaControllerActions(KRVNMediaController* mediaController)
    : mediaController_(mediaController)
{
}

bool KRVNMediaControllerActions::SetAVTransportURI(const Device& device, const Task& task, const std::string& uri,
                                                   const std::string& metadata)
{
    // The && skips the call when the controller is null. The false then reaches sendOrFail() in
    // KRVNMediaRenderer, which ends the task's wait with error -1.
    return mediaController_ && mediaController_->SetAVTransportURI(device, task, uri, metadata);
}

bool KRVNMediaControllerActions::Play(const Device& device, const Task& task)
{
    return mediaController_ && mediaController_->Play(device, task);
}

bool KRVNMediaControllerActions::Stop(const Device& device, const Task& task)
{
    return mediaController_ && mediaController_->Stop(device, task);
}

bool KRVNMediaControllerActions::Pause(const Device& device, const Task& task)
{
    return mediaController_ && mediaController_->Pause(device, task);
}

bool KRVNMediaControllerActions::Seek(const Device& device, const Task& task, float position)
{
    return mediaController_ && mediaController_->Seek(device, task, position);
}

bool KRVNMediaControllerActions::GetTransportInfo(const Device& device, const Task& task)
{
    return mediaController_ && mediaController_->GetTransportInfo(device, task);
}

bool KRVNMediaControllerActions::GetPositionInfo(const Device& device, const Task& task)
{
    return mediaController_ && mediaController_->GetPositionInfo(device, task);
}

bool KRVNMediaControllerActions::GetMediaInfo(const Device& device, const Task& task)
{
    return mediaController_ && mediaController_->GetMediaInfo(device, task);
}

bool KRVNMediaControllerActions::SetVolume(const Device& device, const Task& task, float volume)
{
    // For volume and mute a false has a milder end than for the transport actions: the renderer
    // marks the device as unable and completes the task normally. A null controller therefore
    // looks like a device without volume control.
    return mediaController_ && mediaController_->SetVolume(device, task, volume);
}

bool KRVNMediaControllerActions::SetMute(const Device& device, const Task& task, bool mute)
{
    return mediaController_ && mediaController_->SetMute(device, task, mute);
}

bool KRVNMediaControllerActions::GetVolume(const Device& device, const Task& task)
{
    return mediaController_ && mediaController_->GetVolume(device, task);
}

bool KRVNMediaControllerActions::GetMute(const Device& device, const Task& task)
{
    return mediaController_ && mediaController_->GetMute(device, task);
}

bool KRVNMediaControllerActions::GetProtocolInfo(const Device& device, const Task& task)
{
    return mediaController_ && mediaController_->GetProtocolInfo(device, task);
}
