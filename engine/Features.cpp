#include "engine/Features.h"

// The identifiers of the receiver applications published for the TVs, set by the build.
std::string Features::rokuAppID() const { return TAV_ROKU_APP_ID; }
std::string Features::CCAppID() const { return TAV_CAST_APP_ID; }
std::string Features::LGNativeID() const { return TAV_LG_NATIVE_ID; }
std::string Features::SamsungNativeID() const { return TAV_SAMSUNG_NATIVE_ID; }
std::string Features::SamsungNativeIDWAS() const { return TAV_SAMSUNG_NATIVE_STORE_ID; }
std::string Features::FireTVDialID() const { return TAV_FIRETV_DIAL_ID; }
std::string Features::FireTVFlingPackageName() const { return TAV_FIRETV_PACKAGE_NAME; }
std::string Features::FireTVFlingASIN() const { return TAV_FIRETV_STORE_ID; }
