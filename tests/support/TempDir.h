#pragma once

#include <filesystem>
#include <string>

namespace tavtest {

// A fresh private folder under the system's temporary folder, removed with its contents
// when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tavtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text);

} // namespace tavtest
