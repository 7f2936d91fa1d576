#pragma once

#include <cxxabi.h>

#include <exception>
#include <string>
#include <utility>

// Runs one step of a connection's work on its I/O thread. An exception the step throws does
// not leave the I/O loop: its text goes to onFailure, which closes the connection and gives
// its place back. A thread's cancellation still unwinds.
template <typename Step, typename OnFailure>
void KRVNRunGuarded(Step&& step, OnFailure&& onFailure)
{
    try {
        std::forward<Step>(step)();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& error) {
        std::forward<OnFailure>(onFailure)(std::string(error.what()));
    } catch (...) {
        std::forward<OnFailure>(onFailure)(std::string("unknown exception"));
    }
}
