#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace platform {

// JSON text of values that may hold what peers sent. nlohmann's own dump throws on a
// string that is not UTF-8 and walks nested values recursively; this one writes each
// ill-formed sequence as U+FFFD, and a value nested deeper than 512 levels as a string
// that says so, so that logging, storing or sending what a peer sent never throws and
// never runs out of stack.
class JsonText {
public:
    // Compact text for indent < 0, else indented by that many blanks.
    static std::string dump(const nlohmann::json& value, int indent = -1);
    static std::string dump(const nlohmann::ordered_json& value, int indent = -1);
};

} // namespace platform
