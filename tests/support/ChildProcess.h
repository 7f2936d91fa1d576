#pragma once

#include <string>
#include <vector>

// Runs a program (no shell) and returns its exit status and standard output.
struct ChildResult {
    int status = -1;
    std::string output;
};
ChildResult runChild(const std::vector<std::string>& arguments);
