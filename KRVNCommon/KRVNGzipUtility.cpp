/*
 * Compresses a byte string in memory into gzip format with zlib. The input is checked first, then
 * the stream is set up, an output buffer of worst-case size is allocated, and deflate runs with
 * Z_FINISH until the stream ends or room runs out. Failures are logged and answered with no value,
 * and a stream that was set up is released on both ways out.
 */
#include "KRVNCommon/KRVNGzipUtility.h"

#include "KRVNCommon/KRVNLog.h"

#include <zlib.h>

namespace {

constexpr const char* kFunction = "+[KRVNGzipUtility gzipData:]";

// Kept apart from deflateErrorText because the same zlib code is explained differently for setup
// and for compression.
std::string initErrorText(int code)
{
    switch (code) {
    case Z_STREAM_ERROR:
        return "Invalid parameter passed in to function.";
    case Z_MEM_ERROR:
        return "Insufficient memory.";
    case Z_VERSION_ERROR:
        return "The version of zlib.h and the version of the library linked do not match.";
    default:
        return "Unknown error code.";
    }
}

std::string deflateErrorText(int code)
{
    switch (code) {
    case Z_ERRNO:
        return "Error occured while reading file.";
    case Z_STREAM_ERROR:
        return "The stream state was inconsistent (e.g., next_in or next_out was NULL).";
    case Z_DATA_ERROR:
        return "The deflate data was invalid or incomplete.";
    case Z_MEM_ERROR:
        return "Memory could not be allocated for processing.";
    case Z_BUF_ERROR:
        return "Ran out of output buffer for writing compressed bytes.";
    case Z_VERSION_ERROR:
        return "The version of zlib.h and the version of the library linked do not match.";
    default:
        return "Unknown error code.";
    }
}

} // namespace

std::optional<std::string> KRVNGzipUtility::gzipData(const std::string& data)
{
    const KRVNLogSender sender = KRVNLogClass<KRVNGzipUtility>();
    // Empty input counts as a failure; no gzip file with empty content is produced.
    if (data.empty()) {
        KRVNLog(sender, "{}: Error: Can't compress an empty or null NSData object.", kFunction);
        return std::nullopt;
    }
    // zlib's avail_in is a 32-bit count here, so a larger size would be cut off by the cast below.
    if (data.size() > 0xffffffffu) {
        KRVNLog(sender, "{}: zlib error while attempting compression: \"{}\" Message: \"{}\"", kFunction,
                deflateErrorText(Z_STREAM_ERROR), "input too large");
        return std::nullopt;
    }
    z_stream stream{};
    // 31 window bits: a 32 KB window with the gzip wrapper.
    int status = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // Nothing has to be released on this path: deflateEnd is due only after deflateInit2 has
    // succeeded.
    if (status != Z_OK) {
        KRVNLog(sender, "{}: deflateInit2() Error: \"{}\" Message: \"{}\"", kFunction, initErrorText(status),
                stream.msg ? stream.msg : "");
        return std::nullopt;
    }
    // deflateBound covers the worst case, gzip header and trailer included, so that tiny
    // or incompressible bodies fit too.
    std::string output(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    // The cast only satisfies zlib's non-const pointer type; deflate reads the input and does not
    // change it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    do {
        // total_out counts the bytes written so far, so a further pass continues right behind
        // them.
        stream.next_out = reinterpret_cast<Bytef*>(output.data()) + stream.total_out;
        stream.avail_out = static_cast<uInt>(output.size() - stream.total_out);
        status = deflate(&stream, Z_FINISH);
    } while (status == Z_OK && stream.avail_out > 0);
    if (status == Z_STREAM_END) {
        // Cuts off the unused rest of the worst-case buffer, which would otherwise trail the gzip
        // data as zero bytes.
        output.resize(stream.total_out);
        deflateEnd(&stream);
        // Integer division reports whole kilobytes: 1535 bytes are logged as 1 KB and 1000 bytes
        // as 0.
        KRVNLog(sender, "{}: Compressed file from {} KB to {} KB", kFunction, data.size() / 1024,
                output.size() / 1024);
        return output;
    }
    if (status == Z_OK) {
        status = Z_BUF_ERROR; // the buffer is full and deflate wants more room
    }
    // Copied before deflateEnd so that the message is taken while the stream is still valid; msg
    // may be null.
    const std::string message = stream.msg ? stream.msg : "";
    deflateEnd(&stream);
    KRVNLog(sender, "{}: zlib error while attempting compression: \"{}\" Message: \"{}\"", kFunction,
            deflateErrorText(status), message);
    return std::nullopt;
}
