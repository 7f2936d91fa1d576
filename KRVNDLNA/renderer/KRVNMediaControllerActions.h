/*
 * Binds the abstract renderer actions to one media controller, which is fixed at construction and
 * not changed afterwards. KRVNMediaRenderer builds this adapter itself when it is given a
 * controller, and also takes a ready-made actions object, so its sending code does not depend on
 * the controller's type.
 */
#pragma once

#include "KRVNDLNA/renderer/KRVNRendererActions.h"

class KRVNMediaController;

// The renderer's actions sent through the UPnP action layer. The media controller must
// outlive this object (the UPnP service owns it for the whole run).
class KRVNMediaControllerActions final : public KRVNRendererActions {
public:
    // A null controller is accepted: the object stays usable and its actions return false.
    explicit KRVNMediaControllerActions(KRVNMediaController* mediaController);

    KRVNMediaController* mediaController() const { return mediaController_; }

    bool SetAVTransportURI(const Device& device, const Task& task, const std::string& uri,
                           const std::string& metadata) override;
    bool Play(const Device& device, const Task& task) override;
    bool Stop(const Device& device, const Task& task) override;
    bool Pause(const Device& device, const Task& task) override;
    bool Seek(const Device& device, const Task& task, float position) override;
    bool GetTransportInfo(const Device& device, const Task& task) override;
    bool GetPositionInfo(const Device& device, const Task& task) override;
    bool GetMediaInfo(const Device& device, const Task& task) override;
    bool SetVolume(const Device& device, const Task& task, float volume) override;
    bool SetMute(const Device& device, const Task& task, bool mute) override;
    bool GetVolume(const Device& device, const Task& task) override;
    bool GetMute(const Device& device, const Task& task) override;
    bool GetProtocolInfo(const Device& device, const Task& task) override;

private:
    // Not owned and never deleted here, which is why the lifetime rule above falls on whoever
    // creates this object.
    KRVNMediaController* mediaController_;
};
