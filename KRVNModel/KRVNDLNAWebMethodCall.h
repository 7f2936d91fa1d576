#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNCommon/KRVNWebMethodCall.h"

#include <memory>
#include <optional>
#include <string>

class KRVNRendererDeviceDescription;

// The device layer's calls of the maker's XML web service, whose base address is the
// setting kWebMethodServiceKey (https by default). Replies only count as verified when
// they came over https (cameOverVerifiedChannel); nothing may be switched on otherwise.
class KRVNDLNAWebMethodCall : public KRVNWebMethodCall {
public:
    static constexpr const char* kWebMethodServiceKey = KRVNSettingsKeys::kWebMethodServiceURL;
    static constexpr const char* kDefaultWebMethodService = "https://services.korvanetv.com:8042/axis2/services";

    using KRVNWebMethodCall::KRVNWebMethodCall;

    static std::shared_ptr<KRVNDLNAWebMethodCall> callForMethodName(const std::string& methodName,
                                                                    ParserClass withResponseParserClass);

    // The report of a found renderer; the reply is a list of pairs.
    static std::shared_ptr<KRVNDLNAWebMethodCall> addDeviceSDK(const KRVNRendererDeviceDescription& description);
    // The capabilities document by version.
    static std::shared_ptr<KRVNDLNAWebMethodCall> getRendererCapabilities();
    // A log call (the argument is not sent).
    static std::shared_ptr<KRVNDLNAWebMethodCall> sendLog(const std::string& log);

    std::optional<std::string> webServiceURL() const override;
};
