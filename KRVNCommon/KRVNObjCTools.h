#pragma once

#include <string>

// The application's own way into the program's log (screens, models, the shell).
class KRVNObjCTools {
public:
    // Logs the message exactly as given, with this class as sender.
    static void log(const std::string& message);
};
