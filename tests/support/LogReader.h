#pragma once

#include "KRVNCommon/KRVNLogger.h"
#include "tests/support/TempDir.h"

#include <string>

namespace tavtest {

// The program's log, from the moment the reader is made.
class LogReader {
public:
    LogReader()
    {
        static const bool prepared = [] {
            KRVNLogger::instance().setStderrLoggingEnabled(false);
            KRVNLogger::instance().prepare();
            return true;
        }();
        (void)prepared;
        start_ = text().size();
    }
    std::string sinceStart() const { return text().substr(start_); }

private:
    static std::string text()
    {
        KRVNLogger::instance().flush();
        const auto path = KRVNLogger::instance().currentLogPath();
        return path ? tavtest::readFile(*path) : std::string();
    }
    size_t start_ = 0;
};

} // namespace tavtest
