#include "platform/JsonText.h"

#include <utility>
#include <vector>

namespace platform {

namespace {

// nlohmann writes nested values recursively: a value nested deeper than this (which only
// a peer's message can be) is written as a string that says so, never walked.
constexpr size_t kMaxWrittenDepth = 512;

template <class Json>
bool nestedDeeperThan(const Json& value, size_t limit)
{
    std::vector<std::pair<const Json*, size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (!current->is_structured()) {
            continue;
        }
        if (depth > limit) {
            return true;
        }
        for (const auto& element : *current) {
            pending.emplace_back(&element, depth + 1);
        }
    }
    return false;
}

template <class Json>
std::string dumpReplacing(const Json& value, int indent)
{
    if (nestedDeeperThan(value, kMaxWrittenDepth)) {
        return "\"(a JSON value nested more than " + std::to_string(kMaxWrittenDepth) + " levels deep)\"";
    }
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::string JsonText::dump(const nlohmann::json& value, int indent) { return dumpReplacing(value, indent); }

std::string JsonText::dump(const nlohmann::ordered_json& value, int indent) { return dumpReplacing(value, indent); }

} // namespace platform
