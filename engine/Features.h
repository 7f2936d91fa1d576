#pragma once

#include "KRVNModel/FeatureProtocol.h"

// This application's feature switches: the Fire TV, Roku and Chromecast roads on; the
// relay and the Samsung and LG receiver-application roads off. The receiver-application
// identifiers are configuration of the build (CMake cache variables TAV_*_ID). Stateless.
class Features final : public FeatureProtocol {
public:
    bool ROKU_SUPPORT() const override { return true; }
    std::string rokuAppID() const override;
    bool CHROMECAST_SUPPORT() const override { return true; }
    std::string CCAppID() const override;
    bool LGNATIVE_SUPPORT() const override { return false; }
    std::string LGNativeID() const override;
    bool SAMSUNGNATIVE_SUPPORT() const override { return false; }
    std::string SamsungNativeID() const override;
    std::string SamsungNativeIDWAS() const override;
    bool FIRETV_SUPPORT() const override { return true; }
    std::string FireTVID() const override { return std::string(); }
    std::string FireTVDialID() const override;
    std::string FireTVFlingPackageName() const override;
    std::string FireTVFlingASIN() const override;
    bool OON_SUPPORT() const override { return false; }
    // FIRETV_FLING_SUPPORT and isPLENVORA stay unanswered.
};
