#pragma once

#include <string>

// MIME types of media files by their file-name extension.
class PLT_MimeType {
public:
    // The MIME type for the text after the name's last "." (compared without regard to
    // letter case): raw PCM kinds first, then the general table of media, image, text
    // and document types. "application/octet-stream" for a name without "." or an
    // extension in neither table.
    static std::string GetMimeType(const std::string& filename);
};
