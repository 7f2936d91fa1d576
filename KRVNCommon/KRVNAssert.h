#pragma once

// Assertions that stay active in every build (release included). They guard programming
// errors only: a failed one writes the expression, the function and the source to standard
// error and to the program's log, then ends the process.
//     KRVNAssert(bufferedVideoBytes >= dataChunk.size());

[[noreturn]] void KRVNAssertionFailed(const char* expression, const char* function, const char* file, int line);

#define KRVNAssert(expression) \
    ((expression) ? static_cast<void>(0) : KRVNAssertionFailed(#expression, __func__, __FILE__, __LINE__))
