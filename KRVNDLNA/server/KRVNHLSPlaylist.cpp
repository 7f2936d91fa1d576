/*
 * Parses the bytes of an HLS playlist into a list of entries and a text form, then answers
 * look-ups on the result. The constructor hands the bytes to parseData, which cuts them into
 * lines. Tag lines go through a Scanner to one of the two parseTag overloads, which set
 * playlist-wide fields or collect attributes for the entry to come; a URI line turns those
 * attributes into an item and clears them. After the last line variants are sorted, and the
 * look-ups work on that finished list.
 */
#include "KRVNDLNA/server/KRVNHLSPlaylist.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNURLResolver.h"
#include "KRVNDLNA/server/KRVNVHLSManifestFilter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isUTF8(std::string_view text)
{
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        uint32_t minimum = 0;
        uint32_t value = 0;
        // The lead byte gives the sequence length and the first bits of the value; minimum is the
        // smallest code point that needs that length. Stray continuation bytes (0x80 to 0xBF) and
        // bytes from 0xF8 up match no branch.
        if ((c & 0xE0) == 0xC0) {
            length = 2, minimum = 0x80, value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, minimum = 0x800, value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, minimum = 0x10000, value = c & 0x07;
        } else {
            return false;
        }
        if (n - i < length) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the
            // euro sign.
            value = (value << 6) | (next & 0x3F);
        }
        // C0 80 decodes to 0, below its minimum of 0x80, and is refused as overlong; ED A0 80
        // gives 0xD800, a surrogate.
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace

// A cursor over the value part of one tag line. Every scan first skips white space.
class KRVNHLSPlaylist::Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool isAtEnd()
    {
        skipWhitespace();
        return position_ >= text_.size();
    }

    size_t position() const { return position_; }
    void setPosition(size_t position) { position_ = std::min(position, text_.size()); }

    // A decimal number with optional sign, fraction and exponent, read with
    // single-precision accuracy; no answer (and nothing consumed) when none follows.
    std::optional<double> scanFloatAsNumber()
    {
        skipWhitespace();
        std::string_view rest = text_.substr(position_);
        size_t signLength = 0;
        // The sign is taken off by hand because from_chars does not accept a leading plus.
        if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
            signLength = 1;
        }
        const std::string_view digits = rest.substr(signLength);
        // from_chars would also take "inf" and "nan"; a playlist number starts with a digit.
        const bool startsNumber = !digits.empty() &&
            (isDigit(digits[0]) || (digits[0] == '.' && digits.size() > 1 && isDigit(digits[1])));
        if (!startsNumber) {
            return std::nullopt;
        }
        float value = 0;
        // from_chars ignores the locale and stops at the first character that does not fit: for
        // 9.009,Title it reads 9.009 and leaves the cursor on the comma. A value outside the range
        // of float is an error and gives no answer.
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (result.ec != std::errc() || !std::isfinite(value)) {
            return std::nullopt;
        }
        position_ += signLength + static_cast<size_t>(result.ptr - digits.data());
        return rest[0] == '-' ? -static_cast<double>(value) : static_cast<double>(value);
    }

    // A decimal integer with optional sign; values beyond 64 bits saturate. No answer
    // (and nothing consumed) when no digit follows.
    std::optional<int64_t> scanIntegerAsNumber()
    {
        skipWhitespace();
        std::string_view rest = text_.substr(position_);
        bool negative = false;
        size_t length = 0;
        if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
            negative = rest[0] == '-';
            length = 1;
        }
        const size_t digitsStart = length;
        uint64_t magnitude = 0;
        bool overflow = false;
        while (length < rest.size() && isDigit(rest[length])) {
            const auto digit = static_cast<uint64_t>(rest[length] - '0');
            // Tests before multiplying whether magnitude * 10 + digit still fits in 64 bits. With
            // 1844674407370955161 so far, a 5 just fits and a 6 sets the flag. The loop goes on
            // after an overflow so that the remaining digits are consumed with this number.
            if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                overflow = true;
            } else {
                magnitude = magnitude * 10 + digit;
            }
            ++length;
        }
        if (length == digitsStart) {
            return std::nullopt;
        }
        position_ += length;
        constexpr auto maximum = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        if (negative) {
            // A magnitude of 9223372036854775808 lands here too, and the minimum is then its exact
            // value.
            if (overflow || magnitude > maximum) {
                return std::numeric_limits<int64_t>::min();
            }
            return -static_cast<int64_t>(magnitude);
        }
        if (overflow || magnitude > maximum) {
            return std::numeric_limits<int64_t>::max();
        }
        return static_cast<int64_t>(magnitude);
    }

    // Everything up to the end of the line, white space at both ends removed.
    std::string_view scanToEnd()
    {
        skipWhitespace();
        const std::string_view rest = text_.substr(position_);
        position_ = text_.size();
        return trimmed(rest);
    }

    // Everything before the first of `stops` (or the end); the stop is not consumed.
    std::string_view scanUpTo(std::string_view stops)
    {
        skipWhitespace();
        size_t end = text_.find_first_of(stops, position_);
        if (end == std::string_view::npos) {
            end = text_.size();
        }
        const std::string_view scanned = text_.substr(position_, end - position_);
        position_ = end;
        return trimmed(scanned);
    }

    // Consumes `c` when it comes next.
    bool scanCharacter(char c)
    {
        skipWhitespace();
        if (position_ < text_.size() && text_[position_] == c) {
            ++position_;
            return true;
        }
        return false;
    }

    // Passes one attribute value: a quoted string to its closing quote (commas inside it
    // belong to the value), anything else up to the next comma.
    void skipAttributeValue()
    {
        skipWhitespace();
        // The comma search starts behind the closing quote, so "a,b",X=1 leaves the cursor on the
        // second comma. An unclosed quote takes the rest of the line as the value.
        if (position_ < text_.size() && text_[position_] == '"') {
            const size_t close = text_.find('"', position_ + 1);
            position_ = close == std::string_view::npos ? text_.size() : close + 1;
        }
        const size_t comma = text_.find(',', position_);
        position_ = comma == std::string_view::npos ? text_.size() : comma;
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    void skipWhitespace()
    {
        while (position_ < text_.size() && isSpace(text_[position_])) {
            ++position_;
        }
    }

    std::string_view text_;
    size_t position_ = 0;
};

KRVNHLSPlaylist::KRVNHLSPlaylist(std::optional<std::string> url, std::string_view data)
    : KRVNHLSPlaylist(std::move(url), nullptr, data)
{
}

KRVNHLSPlaylist::KRVNHLSPlaylist(std::optional<std::string> url,
                                 std::shared_ptr<const KRVNHLSPlaylistItem> playlistItem, std::string_view data)
    : URL_(std::move(url)), playlistItem_(std::move(playlistItem))
{
    const auto started = std::chrono::steady_clock::now();
    parseData(data);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    KRVNLog(this, "DEBUG: Parsing time: {:.2f}", took.count());
}

void KRVNHLSPlaylist::parseData(std::string_view data)
{
    // Data that is not UTF-8 is replaced by empty text, so the loop below does not run and the
    // playlist stays invalid with no entries.
    const std::string_view text = isUTF8(data) ? data : std::string_view();
    KRVNLog(this, "DEBUG: parsing playlist: {}\n{}", URL_.value_or(""), text);

    std::vector<KRVNHLSPlaylistItem> readItems;
    readItems.reserve(20);
    Attributes currentItemAttributes;
    double durationSum = 0;

    size_t start = 0;
    while (start < text.size()) {
        // Lines end with LF, CR LF or CR; the line's own text carries no terminator.
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') {
            ++start;
        }

        if (line.starts_with("#")) {
            stringRepresentation_.append(line).append("\n");
            if (line.substr(1).starts_with("EXT")) {
                // The name lies between #EXT and the colon: #EXTINF:9.6 gives INF. A tag with
                // nothing after its name, not even a colon, goes to the overload without a
                // scanner; otherwise the colon is consumed first, so that the scanner stands at
                // the value.
                Scanner scanner(line.substr(4));
                const std::string_view name = scanner.scanUpTo(":");
                // An empty name, as in #EXT alone, makes the whole playlist invalid, and the check
                // at the end of the loop then stops the reading. Entries read so far are kept.
                if (name.empty()) {
                    valid_ = false;
                    KRVNLog(this, "DEBUG: parsing error!");
                } else if (scanner.isAtEnd()) {
                    parseTag(name, currentItemAttributes, readItems);
                } else {
                    scanner.scanCharacter(':');
                    parseTag(name, scanner, currentItemAttributes);
                }
            }
        } else if (!line.empty()) {
            const std::string uri(line);
            std::optional<std::string> absolute;
            // With no base URL a relative URI cannot be resolved and is kept as written.
            if (URL_) {
                absolute = KRVNURLResolver::resolve(*URL_, uri);
            } else {
                absolute = KRVNURLResolver::hasScheme(uri) ? KRVNURLResolver::absoluteString(uri) : uri;
            }
            if (absolute) {
                KRVNHLSPlaylistItem item(std::move(*absolute), currentItemAttributes);
                stringRepresentation_.append(item.URL()).append("\n");
                durationSum += item.duration();
                readItems.push_back(std::move(item));
            } else {
                KRVNLog(this, "WARNING: skipping playlist entry \"{}\": it is not a URL", uri);
            }
            // Cleared even when the entry was skipped, so that its duration or discontinuity does
            // not pass to the next URI.
            currentItemAttributes = Attributes();
        }

        if (!valid_) {
            break;  // only a text that starts with "#EXTM3U" is read past its first line
        }
    }

    // The first entry decides for the whole list. A variant without BANDWIDTH counts as 0 and
    // comes first, and the stable sort keeps variants of equal bandwidth in playlist order.
    // Segments are not reordered, because their index stands for their sequence number.
    if (!readItems.empty() && readItems.front().itemType() != KRVNHLSPlaylistItem::kMediaSegment) {
        std::stable_sort(readItems.begin(), readItems.end(),
                         [](const KRVNHLSPlaylistItem& a, const KRVNHLSPlaylistItem& b) {
                             return a.bandwidth() < b.bandwidth();
                         });
    } else if (endlist_) {
        totalDuration_ = durationSum;
    }
    items_ = std::move(readItems);
}

// Handles tags that carry no value. M3U is what turns valid_ on, and parseData stops after the
// first line if it is still off.
void KRVNHLSPlaylist::parseTag(std::string_view name, Attributes& currentItemAttributes,
                               std::vector<KRVNHLSPlaylistItem>& /*readItems*/)
{
    if (name == "M3U") {
        valid_ = true;
    } else if (name == "-X-ENDLIST") {
        endlist_ = true;
    } else if (name == "-X-DISCONTINUITY") {
        // The next segment follows a discontinuity (a change of encoding, timestamps or
        // format). The segments before it stay: the media sequence numbers the first
        // entry, so dropping entries would shift every later number.
        currentItemAttributes.discontinuity = true;
    }
}

// Handles tags with a value, the scanner standing just behind the colon. A number that cannot be
// read leaves the playlist's field at its earlier value, while an unreadable INF duration stays
// absent and the item turns it into 0.
void KRVNHLSPlaylist::parseTag(std::string_view name, Scanner& scanner, Attributes& currentItemAttributes)
{
    if (name == "INF") {
        currentItemAttributes.duration = scanner.scanFloatAsNumber();
    } else if (name == "-X-STREAM-INF") {
        currentItemAttributes.itemType = KRVNHLSPlaylistItem::kVariantPlaylist;
        // The callback reads from the same scanner that enumerateAttributes is walking; when it
        // runs, the cursor is at the start of the attribute's value.
        enumerateAttributes(scanner, [&](std::string_view attribute) {
            if (attribute == "BANDWIDTH") {
                currentItemAttributes.bandwidth = scanner.scanIntegerAsNumber();
            }
        });
    } else if (name == "-X-TARGETDURATION") {
        targetDuration_ = scanner.scanIntegerAsNumber().value_or(targetDuration_);
    } else if (name == "-X-MEDIA-SEQUENCE") {
        mediaSequence_ = scanner.scanIntegerAsNumber().value_or(mediaSequence_);
    } else if (name == "-X-VERSION") {
        protocolVersion_ = scanner.scanIntegerAsNumber().value_or(protocolVersion_);
    } else if (name == "-X-PLAYLIST-TYPE") {
        const std::string_view value = scanner.scanToEnd();
        if (value == "EVENT") {
            type_ = kTypeEvent;
        } else if (value == "VOD") {
            type_ = kTypeVOD;
        }
    }
}

void KRVNHLSPlaylist::enumerateAttributes(Scanner& scanner, const std::function<void(std::string_view name)>& block)
{
    // attribute-list: Name=Value pairs separated by commas, where a value may be a quoted
    // string that itself holds commas (CODECS="avc1.64001f,mp4a.40.2").
    while (!scanner.isAtEnd()) {
        const std::string_view name = scanner.scanUpTo("=,");
        if (scanner.scanCharacter('=')) {
            // The cursor goes back to the start of the value after the callback, so it makes no
            // difference how much the callback read, if anything. The value is then skipped as a
            // whole, quotes included. A name without = is passed over with no callback.
            const size_t valueStart = scanner.position();
            block(name);
            scanner.setPosition(valueStart);
            scanner.skipAttributeValue();
        }
        scanner.scanCharacter(',');
    }
}

bool KRVNHLSPlaylist::isStreamPlaylist() const
{
    return !items_.empty() && items_.front().itemType() == KRVNHLSPlaylistItem::kMediaSegment;
}

// The entries themselves are not compared: a live playlist that gains a segment or drops its
// oldest one normally shows it in the count or the sequence.
bool KRVNHLSPlaylist::isEqualToPlaylist(const KRVNHLSPlaylist& other) const
{
    return other.mediaSequence_ == mediaSequence_ && other.items_.size() == items_.size() && other.URL_ == URL_;
}

bool KRVNHLSPlaylist::containsSequenceNumber(uint64_t sequenceNumber) const
{
    return mediaSegmentWithSequenceNumber(sequenceNumber) != nullptr;
}

// The pointer goes into items_ and is good only as long as this playlist exists. With a media
// sequence of 100 and 5 entries, 100 to 104 are found, while 99 and 105 give null.
const KRVNHLSPlaylistItem* KRVNHLSPlaylist::mediaSegmentWithSequenceNumber(uint64_t sequenceNumber) const
{
    // index = n - mediaSequence, worked out without overflow for any signed sequence.
    uint64_t index = 0;
    if (mediaSequence_ >= 0) {
        const auto first = static_cast<uint64_t>(mediaSequence_);
        if (sequenceNumber < first) {
            return nullptr;
        }
        index = sequenceNumber - first;
    } else {
        // This is how far a negative sequence lies under zero. Adding 1 before negating keeps even
        // the smallest int64_t in range: for -3 it is 2 + 1 = 3, so number 0 has index 3.
        const uint64_t below = static_cast<uint64_t>(-(mediaSequence_ + 1)) + 1;
        // Refuses a number whose index would wrap round and hit a real entry.
        if (sequenceNumber > std::numeric_limits<uint64_t>::max() - below) {
            return nullptr;
        }
        index = sequenceNumber + below;
    }
    return index < items_.size() ? &items_[index] : nullptr;
}

std::optional<std::string> KRVNHLSPlaylist::mediaSegmentURLWithSequenceNumber(uint64_t sequenceNumber) const
{
    const KRVNHLSPlaylistItem* item = mediaSegmentWithSequenceNumber(sequenceNumber);
    if (!item) {
        return std::nullopt;
    }
    return item->URL();
}

std::string KRVNHLSPlaylist::filteredString() const
{
    const KRVNVHLSManifestFilter filter(stringRepresentation_);
    std::string filtered = filter.stringValue();
    // The search also matches https. An empty result from the filter holds no match, so the full
    // text is returned instead.
    if (filtered.find("http") != std::string::npos) {
        return filtered;
    }
    return stringRepresentation_;
}

std::string KRVNHLSPlaylist::description() const
{
    return fmt::format("<KRVNHLSPlaylist: {}> {{URL={}, version={}, targetDuration={}, mediaSequence={}{}}}",
                       static_cast<const void*>(this), URL_.value_or("(null)"), protocolVersion_, targetDuration_,
                       mediaSequence_, endlist_ ? ", endlist" : "");
}
