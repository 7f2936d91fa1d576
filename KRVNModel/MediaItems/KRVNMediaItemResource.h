#pragma once

#include "KRVNModel/KRVNCodec.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class PLT_MediaItemResource;

// One way to fetch a media item: a URI with its technical properties and the four
// fields of its protocol information. A plain value object; it takes no locks.
class KRVNMediaItemResource {
public:
    using Text = std::optional<std::string>;

    // All numbers 0, all texts absent, no codec.
    KRVNMediaItemResource() = default;
    // A copy: texts, numbers, isHLSProxy and the codec; mimeType and formatID are not copied.
    static std::shared_ptr<KRVNMediaItemResource> initWithMediaItemResource(const KRVNMediaItemResource& resource);
    // From a resource read from DIDL-Lite: numbers the document does not give read as
    // 4294967295 (the size as -1), width and height 0, the codec "0/0/0".
    static std::shared_ptr<KRVNMediaItemResource> initWithPLT_MediaItemResource(const PLT_MediaItemResource& resource);

    // Archive under the keys "uriKey" … "DLNA_PNKey" (formatID is not archived).
    nlohmann::json encodeWithCoder() const;
    static std::shared_ptr<KRVNMediaItemResource> initWithCoder(const nlohmann::json& coder);

    const Text& uri() const { return uri_; }
    void setUri(Text value) { uri_ = std::move(value); }
    int64_t duration() const { return duration_; }
    void setDuration(int64_t value) { duration_ = value; }
    int64_t size() const { return size_; }
    void setSize(int64_t value) { size_ = value; }
    int64_t resourceSize() const { return size_; }
    const Text& protection() const { return protection_; }
    void setProtection(Text value) { protection_ = std::move(value); }
    int64_t bitrate() const { return bitrate_; }
    void setBitrate(int64_t value) { bitrate_ = value; }
    int64_t bitsPerSample() const { return bitsPerSample_; }
    void setBitsPerSample(int64_t value) { bitsPerSample_ = value; }
    int64_t sampleFrequency() const { return sampleFrequency_; }
    void setSampleFrequency(int64_t value) { sampleFrequency_ = value; }
    int64_t nbAudioChannels() const { return nbAudioChannels_; }
    void setNbAudioChannels(int64_t value) { nbAudioChannels_ = value; }
    const Text& resolution() const { return resolution_; }
    void setResolution(Text value) { resolution_ = std::move(value); }
    int64_t width() const { return width_; }
    void setWidth(int64_t value) { width_ = value; }
    int64_t height() const { return height_; }
    void setHeight(int64_t value) { height_ = value; }
    int64_t colorDepth() const { return colorDepth_; }
    void setColorDepth(int64_t value) { colorDepth_ = value; }
    const KRVNCodec* codec() const { return codec_; }
    void setCodec(const KRVNCodec* value) { codec_ = value; }
    // A server string is replaced by its codec (none when it does not parse).
    void setCodec(const std::string& serverString);
    const Text& mimeType() const { return mimeType_; }
    void setMimeType(Text value) { mimeType_ = std::move(value); }
    const Text& protocol() const { return protocol_; }
    void setProtocol(Text value) { protocol_ = std::move(value); }
    const Text& mask() const { return mask_; }
    void setMask(Text value) { mask_ = std::move(value); }
    // The MIME type the television is told.
    const Text& contentType() const { return contentType_; }
    void setContentType(Text value) { contentType_ = std::move(value); }
    // The fourth protocol-information field as read from DIDL-Lite.
    const Text& extra() const { return extra_; }
    void setExtra(Text value) { extra_ = std::move(value); }
    // Read from DIDL-Lite: the bare DLNA.ORG_PN value. Set for a playback: a whole fourth
    // field ("DLNA.ORG_PN=…;DLNA.ORG_OP=…" or "*"), which the DIDL-Lite writer uses as such.
    const Text& DLNA_PN() const { return DLNA_PN_; }
    void setDLNA_PN(Text value) { DLNA_PN_ = std::move(value); }
    uint64_t formatID() const { return formatID_; }
    void setFormatID(uint64_t value) { formatID_ = value; }
    bool isHLSProxy() const { return isHLSProxy_; }
    void setIsHLSProxy(bool value) { isHLSProxy_ = value; }

private:
    Text uri_;
    int64_t duration_ = 0;
    int64_t size_ = 0;
    Text protection_;
    int64_t bitrate_ = 0;
    int64_t bitsPerSample_ = 0;
    int64_t sampleFrequency_ = 0;
    int64_t nbAudioChannels_ = 0;
    Text resolution_;
    int64_t width_ = 0;
    int64_t height_ = 0;
    int64_t colorDepth_ = 0;
    const KRVNCodec* codec_ = nullptr;
    Text mimeType_;
    Text protocol_;
    Text mask_;
    Text contentType_;
    Text extra_;
    Text DLNA_PN_;
    uint64_t formatID_ = 0;
    bool isHLSProxy_ = false;
};
