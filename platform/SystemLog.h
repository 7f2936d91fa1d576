#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

// The system's log (syslog(3), facility user): the place for protocol traces that stay out
// of the program's own log file, such as the relay client's "OON: " and its streamers'
// "WEBSOCKET: " lines. While a Capture lives, every line written is also kept by it, so
// that tests can read what went to the system log.
class SystemLog {
public:
    static void write(const std::string& message);

    class Capture {
    public:
        Capture();
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;

        std::vector<std::string> lines() const;
        // Whether a line written so far contains the text.
        bool contains(const std::string& text) const;
        // How many lines written so far contain the text.
        size_t count(const std::string& text) const;

    private:
        friend class SystemLog;
        void add(const std::string& line);
        struct State;
        std::unique_ptr<State> state_;
    };
};

} // namespace platform
