#pragma once

#include <string>

// MIME types of media files by their file-name extension.
class PLT_MimeType {
public:
    // The MIME type for the file name's extension (compared in lower case);
    // "application/octet-stream" for an unknown or missing extension.
    static std::string GetMimeType(const std::string& filename);
};
