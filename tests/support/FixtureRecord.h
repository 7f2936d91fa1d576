#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tavtest {

// One request as the HTTP fixture server recorded it (TAV_FIXTURE_RECORD).
struct RecordedRequest {
    std::string method;
    std::string path;  // with the query
    std::string query; // after "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const; // "" when absent (any case)
    // The query's fields, percent-decoded ("+" stays "+").
    std::map<std::string, std::string> fields() const;
};

// The requests recorded so far; waits (bounded) until at least `count` are there.
std::vector<RecordedRequest> readRecord(const std::filesystem::path& file, size_t count);

std::string percentDecode(const std::string& text);

} // namespace tavtest
