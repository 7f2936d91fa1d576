/*
 * Supplies the header decisions that hold when no subclass overrides them. Mappings return their
 * input, workarounds are off and no fixed type pair is given, so the device argument plays no
 * part. DLNA fields are built from the MIME type, and the three live stream answers come from the
 * traits looked up by alias.
 */
#include "KRVNDLNA/server/KRVNHTTPHeaderPolicy.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNCommon.h"

std::string KRVNHTTPHeaderPolicy::mappedPath(const std::string& path, const KRVNRendererDevice* /*device*/) const
{
    return path;
}

std::string KRVNHTTPHeaderPolicy::mappedContentType(const std::string& contentType,
                                                     const KRVNRendererDevice* /*device*/) const
{
    return contentType;
}

bool KRVNHTTPHeaderPolicy::isWorkaroundEnabled(const std::string& /*name*/, const KRVNRendererDevice* /*device*/) const
{
    return false;
}

std::optional<std::pair<std::string, std::string>> KRVNHTTPHeaderPolicy::contentTypeAndFeatures(
    const std::string& /*contentType*/, const KRVNRendererDevice* /*device*/) const
{
    return std::nullopt;
}

std::string KRVNHTTPHeaderPolicy::dlnaExtensionsForFileAtPath(const std::string& path, const std::string& /*alias*/) const
{
    // Goes through the virtual content type method, so a subclass that overrides that one changes
    // the answer for files too.
    return dlnaExtensionsForContentType(KRVNCommon::GetMIMETypeForFileAtPath(path));
}

std::string KRVNHTTPHeaderPolicy::dlnaExtensionsForContentType(const std::string& contentType) const
{
    std::string profile;
    if (contentType == "audio/mpeg") {
        profile = "DLNA.ORG_PN=MP3;";
    } else if (contentType == "image/jpeg") {
        profile = "DLNA.ORG_PN=JPEG_LRG;";
    } else if (contentType == "image/png") {
        profile = "DLNA.ORG_PN=PNG_LRG;";
    }
    // For "audio/mpeg" the result starts "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;"; a type without a
    // profile gets the common fields alone.
    return profile + kCommonDLNAFields;
}

bool KRVNHTTPHeaderPolicy::isMirrorChunked(const std::string& alias) const
{
    return KRVNReceiverFamily::traitsOf(alias).chunkedMirror;
}

bool KRVNHTTPHeaderPolicy::mirrorEndsWhenIdle(const std::string& alias) const
{
    return KRVNReceiverFamily::traitsOf(alias).mirrorEndsWhenIdle;
}

bool KRVNHTTPHeaderPolicy::mirrorSendsContentFeatures(const std::string& alias) const
{
    // The trait names the exception, so it is negated here.
    return !KRVNReceiverFamily::traitsOf(alias).mirrorWithoutContentFeatures;
}
