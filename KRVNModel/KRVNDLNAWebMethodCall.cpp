/*
 * Builds requests to the device web service. Each named factory goes through callForMethodName,
 * which ties a method name to the parser for its reply, then adds its parameters and returns the
 * call. Nothing here starts a call; that is left to whoever receives it.
 */
#include "KRVNModel/KRVNDLNAWebMethodCall.h"

#include "KRVNCommon/KRVNPairResponseParser.h"
#include "KRVNCommon/WebMethodResponseParser.h"
#include "KRVNModel/KRVNRendererDeviceDescription.h"
#include "platform/UserDefaults.h"

std::shared_ptr<KRVNDLNAWebMethodCall> KRVNDLNAWebMethodCall::callForMethodName(const std::string& methodName,
                                                                                ParserClass withResponseParserClass)
{
    auto call = std::make_shared<KRVNDLNAWebMethodCall>(methodName);
    call->setResponseParserClass(std::move(withResponseParserClass));
    return call;
}

std::shared_ptr<KRVNDLNAWebMethodCall> KRVNDLNAWebMethodCall::addDeviceSDK(const KRVNRendererDeviceDescription& description)
{
    auto call = callForMethodName("DeviceDirectory/addDeviceSDK", parserClass<KRVNPairResponseParser>());
    call->setHTTPMethod("POST");
    call->addParameterWithName("name", description.modelName());
    call->addParameterWithName("version", description.getModelNumber());
    call->addParameterWithName("type", description.deviceType());
    call->addParameterWithName("mfc", description.manufacturer());
    call->addParameterWithName("url", description.modelURL());
    call->addParameterWithName("desc", description.modelDescription());
    // Joins the formats with commas: "mp4" and "mkv" become "mp4,mkv". The comma depends on
    // whether caps already holds text, so the first format gets none. With no formats, caps is
    // still added, as an empty text.
    std::string caps;
    for (const auto& format : description.supportedFormats()) {
        caps += (caps.empty() ? "" : ",") + format;
    }
    call->addParameterWithName("caps", caps);
    // Unlike the formats, services are not joined: the same parameter name is added once per
    // service, and not at all when there are none.
    for (const auto& service : description.services()) {
        call->addParameterWithName("srvcs", service);
    }
    call->addParameterWithName("udn", description.uuid());
    return call;
}

std::shared_ptr<KRVNDLNAWebMethodCall> KRVNDLNAWebMethodCall::getRendererCapabilities()
{
    auto call = callForMethodName("UserDirectory/getPlistByVersion", parserClass<WebMethodResponseParser>());
    call->addParameterWithName("version", std::string("9999"));
    return call;
}

std::shared_ptr<KRVNDLNAWebMethodCall> KRVNDLNAWebMethodCall::sendLog(const std::string& log)
{
    (void)log;
    return callForMethodName("", ParserClass());
}

std::optional<std::string> KRVNDLNAWebMethodCall::webServiceURL() const
{
    // The setting is read again on every call rather than kept. An empty value counts as not set
    // and gives the default, so the result holds a text either way.
    const std::string configured = platform::UserDefaults::standardUserDefaults().stringForKey(kWebMethodServiceKey);
    return configured.empty() ? std::string(kDefaultWebMethodService) : configured;
}
