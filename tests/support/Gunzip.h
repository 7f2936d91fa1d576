#pragma once

// Unpacks a gzip stream in tests (link ZLIB::ZLIB): the data, "<no inflate>" when zlib
// cannot start, "<corrupt gzip>" when the stream does not end well.
#include <zlib.h>

#include <string>

namespace tavtest {

inline std::string gunzip(const std::string& data)
{
    z_stream stream{};
    if (inflateInit2(&stream, 31) != Z_OK) {
        return "<no inflate>";
    }
    std::string out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    } while (status == Z_OK);
    inflateEnd(&stream);
    return status == Z_STREAM_END ? out : "<corrupt gzip>";
}

} // namespace tavtest
