/*
 * Finds a MIME type by comparing a file name's extension with two constant tables. GetMimeType
 * cuts the extension out as a view and asks find for the raw PCM table, then for the general one.
 * The file itself is never opened, so the name alone decides.
 */
#include "KRVNModel/MediaItems/PLT_MimeType.h"
#include "platform/AsciiText.h"

#include <string_view>

namespace {

struct Entry {
    // Views of string literals, which live as long as the program, so rows can be constexpr and
    // own nothing.
    std::string_view extension;
    std::string_view mimeType;
};

// Raw PCM kinds, looked at before the general table.
constexpr Entry kPCMTable[] = {
    {"l16", "audio/L16;rate=44100;channels=2"},
    {"l16m", "audio/L16;rate=44100;channels=1"},
    {"wav", "audio/wav"},
    {"wavm", "audio/wav"},
    {"alac", "audio/x-alac"},
    {"l16m32", "audio/L16;rate=32000;channels=1"},
};

// First match wins; the repeated rows are harmless.
constexpr Entry kTable[] = {
    {"xml", "text/xml; charset=\"utf-8\""},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"c", "text/plain"},
    {"h", "text/plain"},
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"manifest", "text/cache-manifest"},
    {"gif", "image/gif"},
    {"thm", "image/jpeg"},
    {"png", "image/png"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jp2", "image/jp2"},
    {"png", "image/png"},
    {"bmp", "image/bmp"},
    {"aif", "audio/x-aiff"},
    {"aifc", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"mpa", "audio/mpeg"},
    {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"wma", "audio/x-ms-wma"},
    {"wav", "audio/x-wav"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mkv", "video/x-matroska"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"mpegts", "video/MP2T"},
    {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"wmv", "video/x-ms-wmv"},
    {"wtv", "video/x-ms-wmv"},
    {"asf", "video/x-ms-asf"},
    {"mkv", "video/x-matroska"},
    {"flv", "video/x-flv"},
    {"avi", "video/x-msvideo"},
    {"divx", "video/x-msvideo"},
    {"xvid", "video/x-msvideo"},
    {"doc", "application/msword"},
    {"js", "application/javascript"},
    {"m3u8", "application/x-mpegURL"},
    {"pdf", "application/pdf"},
    {"ps", "application/postscript"},
    {"eps", "application/postscript"},
    {"zip", "application/zip"},
};

// The table is taken by reference to an array, so its length N is deduced and rows can be added
// without keeping a count. The result points into the constant table, or is null when no row
// matches.
template <size_t N>
const Entry* find(const Entry (&table)[N], std::string_view extension)
{
    for (const Entry& entry : table) {
        if (platform::AsciiText::equalsIgnoringCase(entry.extension, extension)) return &entry;
    }
    return nullptr;
}

} // namespace

std::string PLT_MimeType::GetMimeType(const std::string& filename)
{
    // Only the last dot counts: "show.part1.TS" is looked up as "TS" and matches the "ts" row. A
    // name ending in a dot gives an empty extension, which no row has.
    const size_t dot = filename.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    const std::string_view extension = std::string_view(filename).substr(dot + 1);
    // The order of the two lookups matters for "wav", which both tables hold: this one answers
    // "audio/wav" before the general table's "audio/x-wav" is reached.
    if (const Entry* entry = find(kPCMTable, extension)) return std::string(entry->mimeType);
    if (const Entry* entry = find(kTable, extension)) return std::string(entry->mimeType);
    return "application/octet-stream";
}
