// Fuzz target: request heads from the network through the request parser, the range
// parser and the document root's path resolution, as a connection runs them.

#include "KRVNCommon/KRVNLogger.h"
#include "KRVNDLNA/server/KRVNDocumentRoot.h"
#include "KRVNDLNA/server/KRVNHTTPRanges.h"
#include "KRVNDLNA/server/KRVNHTTPRequestHead.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KRVNLogger::instance().setStderrLoggingEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    int status = 0;
    const auto request = KRVNHTTPRequestHead::parse(bytes, &status);
    if (!request) {
        require(status == 400 || status == 505);
        return 0;
    }
    const int check = request->check();
    require(check == 0 || check == 405 || check == 505);
    for (const uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, UINT64_MAX}) {
        if (auto range = request->header("Range")) {
            if (const auto ranges = KRVNHTTPRanges::parse(*range, length)) {
                require(!ranges->empty() && ranges->size() <= KRVNHTTPRanges::kMaxRanges);
                for (const auto& r : *ranges) {
                    require(r.length > 0 && r.first < length && r.last() < length);
                }
            }
        }
    }
    // A root that does not exist: resolution must refuse everything without touching
    // anything outside it.
    const KRVNDocumentRoot root("/nonexistent-tavrimo-fuzz-root");
    require(!root.resolve(request->uri()).has_value());
    if (const auto path = KRVNDocumentRoot::decodedPath(request->uri())) {
        require(path->find('\0') == std::string::npos);
    }
    return 0;
}
