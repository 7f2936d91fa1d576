/*
 * Answers feature questions from plain public fields, read anew at each call. A test can therefore
 * change a field after handing the object out, and the next answer follows it.
 */
#pragma once

#include "KRVNModel/FeatureProtocol.h"

#include <string>

namespace tavtest {

// The feature switches a test sets: every answer is a public field, all off and empty
// until the test sets it.
class FeatureSwitches : public FeatureProtocol {
public:
    // The switches and the identifiers are independent: setting roku leaves rokuID empty, so a
    // test that needs both sets both. No lock guards the fields.
    bool roku = false, chromecast = false, lg = false, samsung = false, fireTV = false, oon = false;
    std::string rokuID, ccID, fireTVDialID, fireTVID, lgID, samsungID, samsungWASID;

    bool ROKU_SUPPORT() const override { return roku; }
    std::string rokuAppID() const override { return rokuID; }
    bool CHROMECAST_SUPPORT() const override { return chromecast; }
    std::string CCAppID() const override { return ccID; }
    bool LGNATIVE_SUPPORT() const override { return lg; }
    std::string LGNativeID() const override { return lgID; }
    bool SAMSUNGNATIVE_SUPPORT() const override { return samsung; }
    std::string SamsungNativeID() const override { return samsungID; }
    std::string SamsungNativeIDWAS() const override { return samsungWASID; }
    bool FIRETV_SUPPORT() const override { return fireTV; }
    std::string FireTVID() const override { return fireTVID; }
    std::string FireTVDialID() const override { return fireTVDialID; }
    // No field backs this answer or the next one, so both stay empty unless a subclass overrides
    // them.
    std::string FireTVFlingPackageName() const override { return {}; }
    std::string FireTVFlingASIN() const override { return {}; }
    bool OON_SUPPORT() const override { return oon; }
};

} // namespace tavtest
