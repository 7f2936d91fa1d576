/*
 * Creates media resources from three sources (another resource, a parsed PLT_MediaItemResource, a
 * JSON archive) and writes that archive. Each route goes through the fields one by one, so a new
 * field has to be added to every route that should carry it. The encoder and decoder are tied
 * together by their key strings alone. The codec is a raw pointer that is shared and never freed
 * here, so the codec object must outlive the resources that point to it.
 */
#include "KRVNModel/MediaItems/KRVNMediaItemResource.h"

#include "KRVNModel/MediaItems/KRVNKeyedArchive.h"
#include "KRVNModel/MediaItems/PLT_MediaItemResource.h"

namespace {

nlohmann::json textValue(const KRVNMediaItemResource::Text& text) { return KRVNKeyedArchive::encodeText(text); }
// These hold plain function pointers. Deducing the type with auto works only while each decoder
// has a single overload, and default arguments cannot be used through them.
auto readText = KRVNKeyedArchive::decodeText;
auto readInteger = KRVNKeyedArchive::decodeInteger;

} // namespace

std::shared_ptr<KRVNMediaItemResource> KRVNMediaItemResource::initWithMediaItemResource(
    const KRVNMediaItemResource& source)
{
    auto copy = std::make_shared<KRVNMediaItemResource>();
    copy->uri_ = source.uri_;
    copy->duration_ = source.duration_;
    copy->size_ = source.size_;
    copy->protection_ = source.protection_;
    copy->bitrate_ = source.bitrate_;
    copy->bitsPerSample_ = source.bitsPerSample_;
    copy->sampleFrequency_ = source.sampleFrequency_;
    copy->nbAudioChannels_ = source.nbAudioChannels_;
    copy->resolution_ = source.resolution_;
    copy->width_ = source.width_;
    copy->height_ = source.height_;
    copy->colorDepth_ = source.colorDepth_;
    // This picks the pointer overload of setCodec, so the copy refers to the same codec object as
    // the source.
    copy->setCodec(source.codec_);
    copy->protocol_ = source.protocol_;
    copy->mask_ = source.mask_;
    copy->contentType_ = source.contentType_;
    copy->extra_ = source.extra_;
    copy->DLNA_PN_ = source.DLNA_PN_;
    copy->isHLSProxy_ = source.isHLSProxy_;
    return copy;
}

std::shared_ptr<KRVNMediaItemResource> KRVNMediaItemResource::initWithPLT_MediaItemResource(
    const PLT_MediaItemResource& source)
{
    auto resource = std::make_shared<KRVNMediaItemResource>();
    // Width, height and mimeType are not filled on this route: the size in pixels is available
    // only as the resolution text, and the MIME type goes into contentType.
    resource->setUri(source.m_Uri);
    resource->duration_ = source.m_Duration;
    resource->size_ = source.m_Size;
    resource->protection_ = source.m_Protection;
    resource->bitrate_ = source.m_Bitrate;
    resource->bitsPerSample_ = source.m_BitsPerSample;
    resource->sampleFrequency_ = source.m_SampleFrequency;
    resource->nbAudioChannels_ = source.m_NbAudioChannels;
    resource->resolution_ = source.m_Resolution;
    resource->colorDepth_ = source.m_ColorDepth;
    // The protocol information is split here into its separate fields, so later code need not
    // parse the combined string again.
    resource->protocol_ = source.m_ProtocolInfo.GetProtocol();
    resource->mask_ = source.m_ProtocolInfo.GetMask();
    resource->contentType_ = source.m_ProtocolInfo.GetContentType();
    resource->extra_ = source.m_ProtocolInfo.GetExtra();
    resource->DLNA_PN_ = source.m_ProtocolInfo.GetDLNA_PN();
    // The string overload looks the codec up, so each resource built on this route starts with the
    // same one, whatever the source describes, until a caller sets another.
    resource->setCodec(std::string("0/0/0"));
    return resource;
}

void KRVNMediaItemResource::setCodec(const std::string& serverString)
{
    // The lookup result replaces the old pointer even when it is null, so a string that does not
    // parse also clears a codec set earlier.
    codec_ = KRVNCodec::codecWithServerString(serverString);
}

// Each key is written on every call, including those of unset fields. The names are the stored
// format: changing one here or in initWithCoder alone would lose that field on reading.
nlohmann::json KRVNMediaItemResource::encodeWithCoder() const
{
    nlohmann::json coder = nlohmann::json::object();
    coder["uriKey"] = textValue(uri_);
    coder["durationKey"] = duration_;
    coder["sizeKey"] = size_;
    coder["protectionKey"] = textValue(protection_);
    coder["bitrateKey"] = bitrate_;
    // The leading underscore is part of the stored key, and the decoder uses the same spelling.
    coder["_bitsPerSampleKey"] = bitsPerSample_;
    coder["sampleFrequencyKey"] = sampleFrequency_;
    coder["nbAudioChannelsKey"] = nbAudioChannels_;
    coder["resolutionKey"] = textValue(resolution_);
    coder["widthKey"] = width_;
    coder["heightKey"] = height_;
    coder["colorDepthKey"] = colorDepth_;
    coder["isHLSProxyKey"] = isHLSProxy_;
    // A resource without a codec stores JSON null under this key, so the key itself is present
    // either way.
    coder["codecKey"] = codec_ ? codec_->encodeWithCoder() : nlohmann::json();
    coder["mimeTypeKey"] = textValue(mimeType_);
    coder["protocolKey"] = textValue(protocol_);
    coder["maskKey"] = textValue(mask_);
    // This key is spelled the same way in the decoder, and the two must stay identical for the
    // value to survive a round trip.
    coder["contentTypehKey"] = textValue(contentType_);
    coder["extraKey"] = textValue(extra_);
    coder["DLNA_PNKey"] = textValue(DLNA_PN_);
    return coder;
}

std::shared_ptr<KRVNMediaItemResource> KRVNMediaItemResource::initWithCoder(const nlohmann::json& coder)
{
    // Anything but an object gives null instead of a resource filled with defaults, so callers
    // have to check the result.
    if (!coder.is_object()) return nullptr;
    auto resource = std::make_shared<KRVNMediaItemResource>();
    resource->setUri(readText(coder, "uriKey"));
    resource->setDuration(readInteger(coder, "durationKey"));
    resource->setSize(readInteger(coder, "sizeKey"));
    resource->setProtection(readText(coder, "protectionKey"));
    resource->setBitrate(readInteger(coder, "bitrateKey"));
    resource->setBitsPerSample(readInteger(coder, "_bitsPerSampleKey"));
    resource->setSampleFrequency(readInteger(coder, "sampleFrequencyKey"));
    resource->setNbAudioChannels(readInteger(coder, "nbAudioChannelsKey"));
    resource->setResolution(readText(coder, "resolutionKey"));
    resource->setWidth(readInteger(coder, "widthKey"));
    resource->setHeight(readInteger(coder, "heightKey"));
    resource->setColorDepth(readInteger(coder, "colorDepthKey"));
    // The encoder writes a JSON boolean and this reads it through the integer decoder, so the
    // round trip depends on decodeInteger taking booleans. Any nonzero number counts as true.
    resource->setIsHLSProxy(readInteger(coder, "isHLSProxyKey") != 0);
    const auto codec = coder.find("codecKey");
    // Only a missing key is handled here. A stored null, as written for a resource without a
    // codec, is passed on to KRVNCodec::initWithCoder.
    resource->setCodec(codec == coder.end() ? nullptr : KRVNCodec::initWithCoder(*codec));
    resource->setMimeType(readText(coder, "mimeTypeKey"));
    resource->setProtocol(readText(coder, "protocolKey"));
    resource->setMask(readText(coder, "maskKey"));
    resource->setContentType(readText(coder, "contentTypehKey"));
    resource->setExtra(readText(coder, "extraKey"));
    resource->setDLNA_PN(readText(coder, "DLNA_PNKey"));
    return resource;
}
