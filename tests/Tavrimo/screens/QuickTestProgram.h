#pragma once

namespace screentest {

// What tells one Qt Quick test program from another (tav_quick_program): its name and its
// QML folder, relative to the executable's folder. Each program defines both in
// QuickTestProgram.cpp; the main they share reads them.
extern const char* const quickTestName;
extern const char* const quickTestQmlDirectory;

} // namespace screentest
