/*
 * Turns two build-time macros into constants the shared main reads.
 */
#include "tests/Tavrimo/screens/QuickTestProgram.h"

namespace screentest {

const char* const quickTestName = TAV_QUICK_TEST_NAME;
const char* const quickTestQmlDirectory = TAV_QUICK_TEST_QML_DIR;

} // namespace screentest
