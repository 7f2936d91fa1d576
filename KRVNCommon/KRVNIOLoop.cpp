/*
 * Runs an io_context on the calling thread and re-enters it after each exception a task lets out,
 * so only a normal return of run() ends the loop.
 */
#include "KRVNCommon/KRVNIOLoop.h"

#include "KRVNCommon/KRVNLog.h"

#include <cxxabi.h>

#include <exception>

void KRVNIOLoop::run(boost::asio::io_context& context, const std::string& threadName)
{
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            logEscapedException(threadName);
        }
    }
}

void KRVNIOLoop::logEscapedException(const std::string& threadName)
{
    try {
        // Rethrowing with no operand needs an exception in flight, so this is called only from
        // inside a catch block.
        throw;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& error) {
        KRVNLog(KRVNLogClass<KRVNIOLoop>(), "ERROR: a task of the thread \"{}\" failed: {}; the thread goes on",
                threadName, error.what());
    } catch (...) {
        KRVNLog(KRVNLogClass<KRVNIOLoop>(), "ERROR: a task of the thread \"{}\" failed; the thread goes on",
                threadName);
    }
}
