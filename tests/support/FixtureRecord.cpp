/*
 * Reads back HTTP requests stored as one JSON object per line and turns them into structures a
 * test can check. readRecord polls the file, copies the query out of the path and decodes the
 * Base64 body. The query stays percent-encoded until fields() has split it, so an encoded "&" or
 * "=" inside a value is not taken for a separator.
 */
#include "tests/support/FixtureRecord.h"

#include "tests/support/TempDir.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>

namespace tavtest {

namespace {

std::string base64Decode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int value = 0;
    // Holds the number of unread bits minus 8, so a byte is ready at zero or above. For "TQ==", T
    // (19) gives -2, then Q (16) gives 4, and 1232 >> 4 is 77, the letter M.
    int bits = -8;
    for (const char c : text) {
        const size_t at = alphabet.find(c);
        // Characters outside the alphabet, such as the padding "=", are skipped.
        if (at == std::string::npos) {
            continue;
        }
        value = (value << 6) + static_cast<int>(at);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xff));
            bits -= 8;
        }
    }
    return out;
}

std::string lower(std::string text)
{
    // Taking unsigned char matters: tolower is undefined for negative values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

std::string percentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is copied as it stands: "%2F" becomes "/", but
        // "%4" at the end stays "%4".
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string RecordedRequest::header(const std::string& name) const
{
    // When a header is repeated, the first one recorded wins.
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name)) {
            return value;
        }
    }
    return "";
}

std::map<std::string, std::string> RecordedRequest::fields() const
{
    std::map<std::string, std::string> result;
    std::stringstream in(query);
    for (std::string part; std::getline(in, part, '&');) {
        const size_t equals = part.find('=');
        // A repeated name keeps its last value, and a part without "=" gets an empty one:
        // "a=1&b&a=2" gives a = "2" and b = "".
        result[percentDecode(part.substr(0, equals))] =
            equals == std::string::npos ? "" : percentDecode(part.substr(equals + 1));
    }
    return result;
}

std::vector<RecordedRequest> readRecord(const std::filesystem::path& file, size_t count)
{
    std::vector<RecordedRequest> requests;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        // Each pass reads the whole file again, so the requests of the pass before must go or they
        // would be counted twice.
        requests.clear();
        std::stringstream in(readFile(file));
        for (std::string line; std::getline(in, line);) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            // A line that does not parse, such as one only partly written so far, is left out of
            // this pass and read again in the next.
            if (entry.is_discarded()) {
                continue;
            }
            RecordedRequest request;
            request.method = entry.value("method", "");
            request.path = entry.value("path", "");
            const size_t question = request.path.find('?');
            if (question != std::string::npos) {
                request.query = request.path.substr(question + 1);
            }
            for (const auto& header : entry["headers"]) {
                request.headers.emplace_back(header[0].get<std::string>(), header[1].get<std::string>());
            }
            request.body = base64Decode(entry.value("body", ""));
            requests.push_back(std::move(request));
        }
        if (requests.size() >= count) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    // After the time limit this may hold fewer than count requests, so callers check the size
    // before indexing.
    return requests;
}

} // namespace tavtest
