/*
 * Gives the runtime's calls a shared set of result codes, zero for success and negative for
 * failure, and turns a code into text for the log. The text comes from a switch, so a new constant
 * needs its own case there.
 */
#pragma once

#include <cstdint>
#include <string>

// Result codes of the UPnP runtime (signed 32-bit), with the names its log prints.
using NPT_Result = int32_t;

constexpr NPT_Result NPT_SUCCESS = 0;
constexpr NPT_Result NPT_FAILURE = -1;
constexpr NPT_Result NPT_ERROR_INVALID_PARAMETERS = -20000;
constexpr NPT_Result NPT_ERROR_NO_SUCH_ITEM = -20005;
constexpr NPT_Result NPT_ERROR_INVALID_STATE = -20009;
constexpr NPT_Result NPT_ERROR_INVALID_FORMAT = -20010;
constexpr NPT_Result NPT_ERROR_INVALID_SYNTAX = -20011;
constexpr NPT_Result NPT_ERROR_TIMEOUT = -20014;

inline std::string NPT_ResultText(NPT_Result result)
{
    switch (result) {
    case NPT_SUCCESS: return "SUCCESS";
    case NPT_FAILURE: return "FAILURE";
    case NPT_ERROR_INVALID_PARAMETERS: return "NPT_ERROR_INVALID_PARAMETERS";
    case NPT_ERROR_NO_SUCH_ITEM: return "NPT_ERROR_NO_SUCH_ITEM";
    case NPT_ERROR_INVALID_STATE: return "NPT_ERROR_INVALID_STATE";
    case NPT_ERROR_INVALID_FORMAT: return "NPT_ERROR_INVALID_FORMAT";
    case NPT_ERROR_INVALID_SYNTAX: return "NPT_ERROR_INVALID_SYNTAX";
    case NPT_ERROR_TIMEOUT: return "NPT_ERROR_TIMEOUT";
    // A code without a case keeps its number, so -7 reads "UNKNOWN(-7)".
    default: return "UNKNOWN(" + std::to_string(result) + ")";
    }
}
