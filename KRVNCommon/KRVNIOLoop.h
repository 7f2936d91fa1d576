#pragma once

#include <boost/asio/io_context.hpp>

#include <string>

// How every I/O thread of the device layer runs its io_context: until the context stops,
// with any exception a task lets out (a descriptor or thread the system would not give, a
// throwing callback) logged with the thread's name, after which the context runs on. No
// failure of one task ends the thread, and so the program.
class KRVNIOLoop {
public:
    static void run(boost::asio::io_context& context, const std::string& threadName);
    // The log line for an exception that left a task of the named thread; the current
    // exception is rethrown when it is a thread's cancellation, which must go on.
    static void logEscapedException(const std::string& threadName);
};
