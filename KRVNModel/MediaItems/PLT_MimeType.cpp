#include "KRVNModel/MediaItems/PLT_MimeType.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace {

struct Entry {
    std::string_view extension;
    std::string_view mimeType;
};

// Kept sorted by extension for the binary search below.
constexpr Entry kTable[] = {
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"aac", "audio/x-aac"},
    {"ac3", "audio/ac3"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/avi"},
    {"bmp", "image/bmp"},
    {"divx", "video/avi"},
    {"flac", "audio/x-flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"m1v", "video/mpeg"},
    {"m2ts", "video/vnd.dlna.mpeg-tts"},
    {"m3u", "audio/mpegurl"},
    {"m3u8", "application/x-mpegURL"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"mka", "audio/x-matroska"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpa", "audio/mpeg"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mts", "video/vnd.dlna.mpeg-tts"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"png", "image/png"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"tts", "video/vnd.dlna.mpeg-tts"},
    {"vob", "video/mpeg"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
};

} // namespace

std::string PLT_MimeType::GetMimeType(const std::string& filename)
{
    const size_t dot = filename.rfind('.');
    const size_t slash = filename.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
    std::string extension = filename.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto found = std::lower_bound(std::begin(kTable), std::end(kTable), extension,
                                        [](const Entry& entry, const std::string& key) { return entry.extension < key; });
    if (found != std::end(kTable) && found->extension == extension) return std::string(found->mimeType);
    return "application/octet-stream";
}
