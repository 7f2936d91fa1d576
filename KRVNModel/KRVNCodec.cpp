/*
 * Turns server strings into shared codec objects through one process-wide table keyed by the exact
 * text. A look-up first tries the table, then parses without holding the lock, then takes the lock
 * again to store the object. The list functions and the archive reader go through the same
 * look-up, so equal strings lead to the same address.
 */
#include "KRVNModel/KRVNCodec.h"

#include "KRVNCommon/KRVNLog.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace {

// Reads a signed integer at the start of the text, after white space, as a scanner
// would: a value out of range saturates. None when the text does not begin with a number.
std::optional<int64_t> leadingInteger(std::string_view text)
{
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    const size_t digitsStart = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    if (pos == digitsStart) {
        return std::nullopt;
    }
    // from_chars sees digits only, so its one possible error is overflow. The negative range
    // reaches one further than the positive: 9223372036854775808 saturates, but with a minus sign
    // it is exactly the minimum.
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data() + digitsStart, text.data() + pos, magnitude);
    (void)end;
    constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (error == std::errc::result_out_of_range || magnitude > maxPositive + (negative ? 1 : 0)) {
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    if (negative) {
        // This magnitude does not fit int64_t before negation, so the minimum is returned
        // directly.
        return magnitude == maxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                             : -static_cast<int64_t>(magnitude);
    }
    return static_cast<int64_t>(magnitude);
}

struct CodecTable {
    std::mutex mutex;
    // The map owns the codecs through pointers, so growing it never moves an object already handed
    // out.
    std::unordered_map<std::string, std::unique_ptr<KRVNCodec>> codecs;
};

CodecTable& table()
{
    // Never destroyed: codecs are handed out as plain pointers for the life of the process.
    static CodecTable* instance = new CodecTable;
    return *instance;
}

} // namespace

// Members are initialised in declaration order, hash_ before serverString_, so the hash is taken
// before the string is moved away.
KRVNCodec::KRVNCodec(std::string serverString, int64_t video, int64_t audio, int64_t container)
    : hash_(std::hash<std::string>{}(serverString)), serverString_(std::move(serverString)),
      videoCodec_(video), audioCodec_(audio), container_(container)
{
}

const KRVNCodec* KRVNCodec::codecWithServerString(std::string_view serverString)
{
    CodecTable& codecs = table();
    const std::string key(serverString);
    {
        std::lock_guard lock(codecs.mutex);
        if (auto found = codecs.codecs.find(key); found != codecs.codecs.end()) {
            return found->second.get();
        }
    }

    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t slash = serverString.find('/', start);
        parts.push_back(serverString.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    int64_t ids[3] = {0, 0, 0};
    bool anyNumber = false;
    // Exactly three parts are needed, but one number among them is enough: "1//x" gives 1, 0, 0,
    // while "1/2" and "a/b/c" are refused.
    if (parts.size() == 3) {
        for (size_t i = 0; i < 3; ++i) {
            if (auto value = leadingInteger(parts[i])) {
                ids[i] = *value;
                anyNumber = true;
            }
        }
    }
    if (!anyNumber) {
        KRVNLog(KRVNLogClass<KRVNCodec>(),
                "[Codec]: Error while parsing codec information from the server (invalid string: {})", key);
        return nullptr;
    }

    std::lock_guard lock(codecs.mutex);
    // The slot is made only after parsing succeeded, so a refused string leaves no entry and is
    // parsed and logged again next time. Keys are texts, not numbers: "01/2/3" and "1/2/3" are two
    // codecs.
    auto& slot = codecs.codecs[key];
    if (!slot) { // another thread may have made it meanwhile
        slot.reset(new KRVNCodec(key, ids[0], ids[1], ids[2]));
    }
    return slot.get();
}

// Dropped strings shift later positions, so indexes may not match the input; a repeated string
// yields the same pointer again.
std::vector<const KRVNCodec*> KRVNCodec::codecsArrayWithArray(const std::vector<std::string>& serverStrings)
{
    std::vector<const KRVNCodec*> result;
    result.reserve(serverStrings.size());
    for (const auto& text : serverStrings) {
        if (const KRVNCodec* codec = codecWithServerString(text)) {
            result.push_back(codec);
        }
    }
    return result;
}

std::vector<std::string> KRVNCodec::codecStringsArrayWithCodecArray(const std::vector<const KRVNCodec*>& codecs)
{
    std::vector<std::string> result;
    result.reserve(codecs.size());
    for (const KRVNCodec* codec : codecs) {
        // Null pointers are skipped, since codecWithServerString() can return them.
        if (codec) {
            result.push_back(codec->serverString());
        }
    }
    return result;
}

bool KRVNCodec::isEqual(std::string_view serverString) const
{
    KRVNLog(this, "FIXME: CODEC AS STRING!!");
    return serverString_ == serverString;
}

// Going through the table instead of building an object keeps comparison by address valid for
// codecs read from an archive.
const KRVNCodec* KRVNCodec::initWithCoder(const nlohmann::json& coder)
{
    if (!coder.is_string()) {
        return nullptr;
    }
    return codecWithServerString(coder.get<std::string>());
}
