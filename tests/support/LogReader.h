#pragma once

#include "KRVNCommon/KRVNLogger.h"
#include "tests/support/TempDir.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavtest {

// The program's log, from the moment the reader is made (the first reader opens the log
// file, with the echo to standard error off, and writes out what was logged before).
class LogReader {
public:
    LogReader()
    {
        static const bool prepared = [] {
            // The tests count the lines of the components they check, however often those
            // come within a second of real time (a virtual clock runs minutes in it).
            KRVNLogThrottle::Limits everyLine;
            everyLine.repeatsWritten = SIZE_MAX;
            everyLine.burstBytes = everyLine.bytesPerMinute = uint64_t{1} << 40;
            KRVNLogger::instance().setFloodLimits(everyLine);
            KRVNLogger::instance().setStderrLoggingEnabled(false);
            KRVNLogger::instance().prepare();
            // Messages logged before the file opened go out with the next one.
            KRVNLog(nullptr, "The test reads the log from here");
            return true;
        }();
        (void)prepared;
        start_ = text().size();
    }
    std::string sinceStart() const { return text().substr(start_); }
    // How often the text occurs in the log since the reader was made.
    size_t count(const std::string& needle) const
    {
        const std::string log = sinceStart();
        size_t found = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++found;
        return found;
    }

private:
    static std::string text()
    {
        KRVNLogger::instance().flush();
        const auto path = KRVNLogger::instance().currentLogPath();
        return path ? readFile(*path) : std::string();
    }
    size_t start_ = 0;
};

} // namespace tavtest
