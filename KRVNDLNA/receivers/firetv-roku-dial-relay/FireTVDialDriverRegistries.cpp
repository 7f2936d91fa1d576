/*
 * Passes each call of the UPnP side straight on to one of two registries: the Fire TV calls go to
 * the FireTVFinder, a DIAL sighting to the DialFinder. No device is stored here, and an answer
 * goes back just as the finder gave it.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDialDriverRegistries.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/DialFinder.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVFinder.h"

// A finder left null is replaced by the process-wide instance, and the methods below use theirs
// without a check. The features are stored as given, null included, so readers such as
// FireTVFinder test them first.
FireTVDialDriverRegistries::FireTVDialDriverRegistries(std::shared_ptr<FeatureProtocol> features,
                                                       std::shared_ptr<FireTVFinder> fireTVFinder,
                                                       std::shared_ptr<DialFinder> dialFinder)
    : features_(std::move(features))
    , fireTVFinder_(fireTVFinder ? std::move(fireTVFinder) : FireTVFinder::onlyInstance())
    , dialFinder_(dialFinder ? std::move(dialFinder) : DialFinder::onlyInstance())
{
}

KRVNDriverRegistries::Device FireTVDialDriverRegistries::fireTVFindNativePlayerOnDevice(const Device& device)
{
    return fireTVFinder_->FindNativePlayerOnDevice(device);
}

void FireTVDialDriverRegistries::fireTVAddFireTVDialDevice(const Device& device)
{
    fireTVFinder_->addFireTVDialDevice(device);
}

bool FireTVDialDriverRegistries::fireTVIsFireTVDialDeviceUUID(const std::string& uuid)
{
    return fireTVFinder_->isFireTVDialDeviceUUID(uuid);
}

void FireTVDialDriverRegistries::fireTVRemoveDeviceWithDLNAUUID(const std::string& uuid)
{
    fireTVFinder_->removeDeviceWithDLNAUUID(uuid);
}

void FireTVDialDriverRegistries::fireTVAddDeviceFromOON(const Device& device)
{
    fireTVFinder_->addDeviceFromOON(device);
}

void FireTVDialDriverRegistries::dialAddDialDevice(const Device& device)
{
    dialFinder_->addDialDevice(device);
}
