#pragma once

#include <string>

// An error reported by the Cast classes: a domain, a code within it and a readable text.
struct OCError {
    std::string domain;
    int code = 0;
    std::string description;
};
