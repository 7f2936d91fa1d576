#pragma once

#include <optional>
#include <string>

// The feature switches that the host application hands the device layer at start: which
// device families to drive and the identifiers of its receiver applications. The device
// layer keeps the object for the whole run and asks it whenever a family-specific road is
// taken.
//
// FIRETV_FLING_SUPPORT and isPLENVORA may go unanswered (std::nullopt); the device layer
// asks those first and takes an unanswered one as NO. Every other switch is answered.
class FeatureProtocol {
public:
    virtual ~FeatureProtocol() = default;

    virtual bool ROKU_SUPPORT() const = 0;
    virtual std::string rokuAppID() const = 0;
    virtual bool CHROMECAST_SUPPORT() const = 0;
    virtual std::string CCAppID() const = 0;
    virtual bool LGNATIVE_SUPPORT() const = 0;
    virtual std::string LGNativeID() const = 0;
    virtual bool SAMSUNGNATIVE_SUPPORT() const = 0;
    virtual std::string SamsungNativeID() const = 0;
    virtual std::string SamsungNativeIDWAS() const = 0;
    virtual bool FIRETV_SUPPORT() const = 0;
    virtual std::optional<bool> FIRETV_FLING_SUPPORT() const { return std::nullopt; }
    virtual std::string FireTVID() const = 0;
    virtual std::string FireTVDialID() const = 0;
    virtual std::string FireTVFlingPackageName() const = 0;
    virtual std::string FireTVFlingASIN() const = 0;
    virtual bool OON_SUPPORT() const = 0;
    virtual std::optional<bool> isPLENVORA() const { return std::nullopt; }
};
