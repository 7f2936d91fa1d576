/*
 * Reads, checks and writes the four-part protocol information of a media resource, and picks the
 * DLNA part for a MIME type. The constructor splits the text and hands the fourth part to
 * parseExtra, which fills the field list and the validity flag that GetDLNA_PN and ToString rely
 * on. The static makers go from file name to MIME type to DLNA part, build the full text and read
 * it back through the same constructor, so a table row passes the same checks as outside text.
 */
#include "KRVNModel/MediaItems/PLT_ProtocolInfo.h"
#include "platform/AsciiText.h"

#include "KRVNModel/MediaItems/PLT_MimeType.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <string_view>

namespace {

// Empty parts are kept, so the result has one part more than there are separators, and an empty
// text gives one empty part. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// True for an empty value, so DLNA.ORG_PN, _PS and _MAXSP may be empty, while the checks of the
// other fields demand a length or an exact value.
bool allOf(std::string_view value, const std::function<bool(char)>& allowed)
{
    return std::all_of(value.begin(), value.end(), allowed);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The known DLNA fields in the order they must come, with the check of their values.
struct KnownField {
    std::string_view name;
    // A plain function pointer, so the lambdas below must not capture anything.
    bool (*valid)(std::string_view value);
};

// A row's position is its rank in parseExtra, so moving a row changes which texts count as valid.
constexpr std::array<KnownField, 6> kKnownFields = {{
    {"DLNA.ORG_PN",
     [](std::string_view v) {
         // The cast is needed because isalnum is undefined for negative values, which a plain char
         // can hold.
         return allOf(v, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
     }},
    {"DLNA.ORG_OP", [](std::string_view v) { return v.size() == 2 && allOf(v, [](char c) { return c == '0' || c == '1'; }); }},
    {"DLNA.ORG_PS",
     [](std::string_view v) { return allOf(v, [](char c) { return isDigit(c) || c == '-' || c == ',' || c == '/'; }); }},
    {"DLNA.ORG_CI", [](std::string_view v) { return v == "0" || v == "1"; }},
    {"DLNA.ORG_FLAGS",
     [](std::string_view v) {
         return v.size() == 32 && allOf(v, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
     }},
    {"DLNA.ORG_MAXSP", [](std::string_view v) { return allOf(v, [](char c) { return isDigit(c) || c == '.'; }); }},
}};

constexpr std::string_view kFlags15 = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";

struct DlnaRow {
    std::string_view mimeType;
    std::string_view extension;
};

// Types are compared whole, parameters included, so "audio/L16" and its variants with rate and
// channels need rows of their own. The first matching row wins.
constexpr DlnaRow kDlnaTable[] = {
    {"image/gif", "DLNA.ORG_PN=GIF_LRG"},
    {"image/jpeg", "DLNA.ORG_PN=JPEG_LRG"},
    {"image/jp2", "DLNA.ORG_PN=JPEG_LRG"},
    {"image/png", "DLNA.ORG_PN=PNG_LRG"},
    {"image/bmp", "DLNA.ORG_PN=BMP_LRG"},
    {"image/tiff", "DLNA.ORG_PN=TIFF_LRG"},
    {"audio/L16", "DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"audio/L16;rate=44100;channels=2",
     "DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"audio/L16;rate=44100;channels=1",
     "DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"audio/L16;rate=32000;channels=1",
     "DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"audio/mpeg", "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"audio/mp4", "DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"audio/x-ms-wma",
     "DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"audio/wav", "DLNA.ORG_OP=01;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"audio/x-wav", "DLNA.ORG_OP=01;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"video/avi", "DLNA.ORG_PN=AVI;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"video/x-msvideo", "DLNA.ORG_PN=AVI;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"video/mp4",
     "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"video/mpeg",
     "DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"video/quicktime", kFlags15},
    {"video/x-ms-asf", kFlags15},
    {"video/x-ms-wmv",
     "DLNA.ORG_PN=WMVHIGH_BASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"},
    {"video/x-matroska", "DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
    {"video/x-flv", "DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
};

// Samsung televisions take MP4 video announced as AVC baseline.
constexpr std::string_view kSamsungMP4 =
    "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";

} // namespace

PLT_ProtocolInfo::PLT_ProtocolInfo(const std::string& text)
{
    // A colon inside any part makes a fifth part, and the object then stays as
    // default-constructed.
    const auto parts = split(text, ':');
    if (parts.size() != 4) return;
    protocol_ = parts[0];
    mask_ = parts[1];
    contentType_ = parts[2];
    std::string_view extra = parts[3];
    while (!extra.empty() && extra.front() == ';') extra.remove_prefix(1);
    while (!extra.empty() && extra.back() == ';') extra.remove_suffix(1);
    extra_ = extra;
    // Must come after extra_ is set, since parseExtra reads that member and not the argument.
    parseExtra();
}

void PLT_ProtocolInfo::parseExtra()
{
    fields_.clear();
    // Set before the checks so that each early return below leaves the part invalid and the field
    // list empty.
    extraValid_ = false;
    if (extra_ == "*") {
        extraValid_ = true;
        return;
    }
    size_t nextKnown = 0; // known fields must come in table order, each at most once
    // Collected locally and moved to the member only at the end, so a bad pair late in the text
    // leaves no half-read list behind.
    std::vector<Field> fields;
    for (std::string_view pair : split(extra_, ';')) {
        const auto nameValue = split(pair, '=');
        // Also rejects an empty part, as from an empty text or a doubled semicolon, and a value
        // that itself contains "=".
        if (nameValue.size() != 2) return;
        const std::string_view name = nameValue[0];
        const std::string_view value = nameValue[1];
        const auto known = std::find_if(kKnownFields.begin(), kKnownFields.end(),
                                        [&](const KnownField& field) { return field.name == name; });
        if (known == kKnownFields.end()) {
            // Vendor fields (with an "_") are dropped; anything else spoils the field.
            if (name.find('_') == std::string_view::npos) return;
            // A dropped field leaves nextKnown alone, so it may stand anywhere between the known
            // ones.
            continue;
        }
        const auto index = static_cast<size_t>(known - kKnownFields.begin());
        // For PN, CI, OP the indexes are 0, 3, 1: after CI nextKnown is 4, so OP is refused. A
        // repeated field fails likewise, its index being one below nextKnown.
        if (index < nextKnown || !known->valid(value)) return;
        nextKnown = index + 1;
        fields.push_back({std::string(name), std::string(value)});
    }
    fields_ = std::move(fields);
    extraValid_ = true;
}

std::string PLT_ProtocolInfo::GetDLNA_PN() const
{
    for (const Field& field : fields_) {
        if (field.name == "DLNA.ORG_PN") return field.value;
    }
    return {};
}

std::string PLT_ProtocolInfo::ToString() const
{
    std::string text = protocol_ + ":" + mask_ + ":" + contentType_ + ":";
    // An invalid part goes out as it was read, while a valid one is rebuilt from the fields and so
    // loses its vendor fields. An object without any parts gives ":::".
    if (extra_ == "*" || !extraValid_) return text + extra_;
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i) text += ';';
        text += fields_[i].name + "=" + fields_[i].value;
    }
    return text;
}

std::string PLT_ProtocolInfo::GetDlnaExtension(const std::string& mimeType, DeviceSignature signature)
{
    // Tested before the table, which has a "video/mp4" row of its own. Other types get the same
    // answer for both signatures.
    if (signature == DeviceSignature::SamsungTV && platform::AsciiText::equalsIgnoringCase(mimeType, "video/mp4"))
        return std::string(kSamsungMP4);
    for (const DlnaRow& row : kDlnaTable) {
        if (platform::AsciiText::equalsIgnoringCase(row.mimeType, mimeType)) return std::string(row.extension);
    }
    return "*";
}

PLT_ProtocolInfo PLT_ProtocolInfo::GetProtocolInfoFromMimeType(const std::string& mimeType, bool withDlnaExtension,
                                                               DeviceSignature signature)
{
    const std::string extension = withDlnaExtension ? GetDlnaExtension(mimeType, signature) : std::string("*");
    // The type must not contain a colon, or the constructor would count more than four parts and
    // return an empty object.
    return PLT_ProtocolInfo("http-get:*:" + mimeType + ":" + extension);
}

PLT_ProtocolInfo PLT_ProtocolInfo::GetProtocolInfo(const std::string& filename, bool withDlnaExtension,
                                                   DeviceSignature signature)
{
    // For example, "clip.mkv" becomes "http-get:*:video/x-matroska:DLNA.ORG_OP=01;DLNA.ORG_CI=0".
    return GetProtocolInfoFromMimeType(PLT_MimeType::GetMimeType(filename), withDlnaExtension, signature);
}
