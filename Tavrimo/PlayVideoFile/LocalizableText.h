#pragma once

#include <string>

// A text people see, named by its English wording and the comment translators get with it;
// the screen looks it up in the application's localisation table.
struct LocalizableText {
    std::string english;
    std::string comment;

    bool operator==(const LocalizableText&) const = default;
};
