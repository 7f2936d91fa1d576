#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "platform/HttpClient.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// Small JSON documents of the maker's storage service (receiver support lists, the bulletin
// feed), fetched with a plain HTTPS GET: the base URL is a setting, the object name is
// appended, certificates are verified, and each fetch is bounded in time and size.
// Callers parse the body themselves.
class KRVNMakerStorage {
public:
    // The setting holding the base URL (with its trailing "/"), and its default; the same
    // for the storage of the sibling application, which holds documents of the same names.
    static constexpr const char* kBaseURLSetting = KRVNSettingsKeys::kMakerStorageBaseURL;
    static constexpr const char* kDefaultBaseURL = "https://storage.korvane.tv/tavrimo/";
    static constexpr const char* kSiblingBaseURLSetting = KRVNSettingsKeys::kMakerStorageSiblingBaseURL;
    static constexpr const char* kDefaultSiblingBaseURL = "https://storage.korvane.tv/plenvora/";

    struct Result {
        std::optional<std::string> body; // none on a transport failure or a refused URL
        int status = 0;
        std::string error;
    };
    using Completion = std::function<void(Result)>;

    struct Options {
        platform::HttpClient* http = nullptr; // default: the shared client
        std::optional<std::string> baseURL;   // default: the setting
        bool sibling = false;                 // the sibling application's storage
        std::chrono::milliseconds timeout{60'000};
        size_t maxBytes = 1u << 20;
        // Asks caches on the way for the document as it is now ("Cache-Control: no-cache").
        bool ignoreCaches = false;
    };

    KRVNMakerStorage();
    explicit KRVNMakerStorage(Options options);

    // The URL of an object: the base URL and the name, with the query appended when given.
    std::string urlForObject(const std::string& name, const std::string& query = "") const;
    // Fetches the object; the completion runs once, on the HTTP client's completion queue.
    // Only https URLs are fetched.
    void fetchObject(const std::string& name, Completion completion, const std::string& query = "") const;

private:
    Options options_;
};
