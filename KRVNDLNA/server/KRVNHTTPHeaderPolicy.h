#pragma once

#include <optional>
#include <string>
#include <utility>

class KRVNRendererDevice;

// The per-television decisions the HTTP server takes when it builds a response head:
// file-extension and content-type mappings, workarounds, DLNA content features, and how
// the live transport stream is framed for a family. The answers here are the server's
// own rules; the device layer installs a subclass that asks the capabilities table for
// the mappings and workarounds of a device's family. A device may be null (a request
// from a host the device layer does not know): then no family rule applies.
class KRVNHTTPHeaderPolicy {
public:
    virtual ~KRVNHTTPHeaderPolicy() = default;

    // The path with the family's mapped extension appended when its mappings name one.
    virtual std::string mappedPath(const std::string& path, const KRVNRendererDevice* device) const;
    // The family's content type for a MIME type.
    virtual std::string mappedContentType(const std::string& contentType, const KRVNRendererDevice* device) const;
    virtual bool isWorkaroundEnabled(const std::string& name, const KRVNRendererDevice* device) const;
    // A content type with its content features that replace the connection's, for the
    // families that need both fixed; none for the others.
    virtual std::optional<std::pair<std::string, std::string>> contentTypeAndFeatures(
        const std::string& contentType, const KRVNRendererDevice* device) const;

    // The DLNA fourth protocol-info field ("contentFeatures.dlna.org") for a file (by its
    // name, for the family alias, which may be empty) or for a MIME type.
    virtual std::string dlnaExtensionsForFileAtPath(const std::string& path, const std::string& alias) const;
    virtual std::string dlnaExtensionsForContentType(const std::string& contentType) const;

    // The live transport stream: sent chunked to "HisenseTV", "TCLTV" and "LGDLNATV";
    // ended when the engine goes idle for "TCLTV"; without content features for "ToshibaTV".
    virtual bool isMirrorChunked(const std::string& alias) const;
    virtual bool mirrorEndsWhenIdle(const std::string& alias) const;
    virtual bool mirrorSendsContentFeatures(const std::string& alias) const;

    // The operation, conversion and flags fields common to every file.
    static constexpr const char* kCommonDLNAFields = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
};
