#pragma once

#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "KRVNModel/MediaItems/KRVNMediaRendererInfo.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tavtest {

// The renderer of a television of one family, with that family's workarounds.
class FamilyRenderer : public KRVNMediaRendererInfo {
public:
    explicit FamilyRenderer(std::string alias, std::set<std::string> workarounds = {})
        : device_(std::make_shared<KRVNRendererDevice>()), workarounds_(std::move(workarounds))
    {
        device_->setAlias(std::move(alias));
    }
    // Hands out the same device on each call, so a change made through the returned pointer shows
    // in later calls.
    std::shared_ptr<KRVNRendererDevice> rendererDevice() const override { return device_; }
    // Matches the whole name exactly; with the default empty set every workaround reads as off.
    bool isWorkaroundEnabled(const std::string& name) const override { return workarounds_.count(name) != 0; }

private:
    std::shared_ptr<KRVNRendererDevice> device_;
    std::set<std::string> workarounds_;
};

// A player device with the capabilities a test gives it.
class TestPlayer : public KRVNPlayerDevice {
public:
    TestPlayer(std::string name, std::string uuid, std::vector<const KRVNCodec*> codecs,
               std::vector<std::string> containers = {}, int type = 2)
        : name_(std::move(name)), uuid_(std::move(uuid)), codecs_(std::move(codecs)),
          containers_(std::move(containers)), type_(type)
    {
    }
    Text name() const override { return name_; }
    Text uuid() const override { return uuid_; }
    std::vector<const KRVNCodec*> supportedCodecs() const override { return codecs_; }
    Texts supportedContainers() const override { return containers_; }
    Texts supportedProtocols() const override { return std::vector<std::string>{"http-get"}; }
    int deviceType() const override { return type_; }
    // Converts to a JSON null, not an empty object.
    nlohmann::json protocolInfo() const override { return nullptr; }

    // Replaces the whole list; lists already returned by supportedCodecs() are copies and keep
    // their old contents.
    void setCodecs(std::vector<const KRVNCodec*> codecs) { codecs_ = std::move(codecs); }
    void setContainers(std::vector<std::string> containers) { containers_ = std::move(containers); }

private:
    std::string name_;
    std::string uuid_;
    // Plain pointers that this class never frees, so the codecs must outlive the player.
    std::vector<const KRVNCodec*> codecs_;
    std::vector<std::string> containers_;
    int type_;
};

inline const KRVNCodec* codec(const char* serverString) { return KRVNCodec::codecWithServerString(serverString); }

// A resource with the figures the resource order looks at.
inline std::shared_ptr<KRVNMediaItemResource> resource(const std::string& uri, int64_t width = 0, int64_t height = 0,
                                                       int64_t bitrate = 0, const char* codecString = "0/0/0",
                                                       const char* dlnaPN = nullptr)
{
    auto r = std::make_shared<KRVNMediaItemResource>();
    r->setUri(uri);
    r->setWidth(width);
    r->setHeight(height);
    r->setBitrate(bitrate);
    r->setCodec(codec(codecString));
    // A null profile leaves the field as constructed, while "" still sets it; building a
    // std::string from null would be undefined.
    if (dlnaPN) r->setDLNA_PN(std::string(dlnaPN));
    return r;
}

// Whether xmllint reads the text as well-formed XML; its complaint otherwise.
inline std::string xmllintComplaint(const std::string& document)
{
    TempDir dir("tavxml");
    writeFile(dir / "doc.xml", document);
    // xmllint reports errors on stderr, so 2>&1 folds them into the shell's stdout; --noout keeps
    // the document itself from being echoed.
    const ChildResult result = runChild({"/bin/sh", "-c", "xmllint --noout '" + (dir / "doc.xml").string() + "' 2>&1"});
    // The prefix keeps a failure non-empty even without output, and a missing xmllint also counts
    // as one, since the shell then exits with 127.
    return result.status == 0 ? std::string() : "xmllint: " + result.output;
}

} // namespace tavtest
