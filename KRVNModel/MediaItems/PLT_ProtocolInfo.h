#pragma once

#include <string>
#include <vector>

// UPnP protocol information "protocol:network:contentFormat:additionalInfo", with the
// DLNA fields of the fourth part (DLNA.ORG_PN, _OP, _PS, _CI, _FLAGS, _MAXSP) read and
// checked. A valid DLNA field is written back in canonical order; an invalid one as it
// was given (without leading and trailing semicolons).
class PLT_ProtocolInfo {
public:
    // Which television's variant of the DLNA profile table to use.
    enum class DeviceSignature { Default, SamsungTV };

    struct Field {
        std::string name;
        std::string value;
    };

    PLT_ProtocolInfo() = default;
    // Reads the text; anything but exactly four ":"-separated parts leaves every field empty.
    explicit PLT_ProtocolInfo(const std::string& text);

    const std::string& GetProtocol() const { return protocol_; }
    const std::string& GetMask() const { return mask_; }
    const std::string& GetContentType() const { return contentType_; }
    // The fourth part as read (leading and trailing semicolons removed).
    const std::string& GetExtra() const { return extra_; }
    // The DLNA.ORG_PN value; empty when the fourth part has none or is not valid.
    std::string GetDLNA_PN() const;
    // True when the fourth part is "*" or a valid DLNA field.
    bool IsValidExtra() const { return extraValid_; }
    const std::vector<Field>& GetDLNAFields() const { return fields_; }

    std::string ToString() const;

    // The DLNA fourth part for a MIME type (compared without regard to letter case);
    // "*" for a type the table does not know.
    static std::string GetDlnaExtension(const std::string& mimeType,
                                        DeviceSignature signature = DeviceSignature::Default);
    // "http-get:*:<type>:<DLNA part of the type>", read back.
    static PLT_ProtocolInfo GetProtocolInfoFromMimeType(const std::string& mimeType, bool withDlnaExtension = true,
                                                        DeviceSignature signature = DeviceSignature::Default);
    // The same for the MIME type of a file name.
    static PLT_ProtocolInfo GetProtocolInfo(const std::string& filename, bool withDlnaExtension = true,
                                            DeviceSignature signature = DeviceSignature::Default);

private:
    void parseExtra();

    std::string protocol_;
    std::string mask_;
    std::string contentType_;
    std::string extra_;
    bool extraValid_ = false;
    std::vector<Field> fields_;
};
