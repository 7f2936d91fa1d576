/*
 * Independent helpers that turn times, durations and sizes into text, look up MIME types and
 * device names, fill HTML templates, percent-encode URLs and pass alerts on to the application.
 * Two settings are shared by the whole process: the alert delegate, held in an atomic pointer, and
 * the source of the renderer's name, held behind a mutex. Both start empty, and the functions that
 * use them then do nothing or return none.
 */
#include "KRVNCommon/KRVNCommon.h"

#include "KRVNCommon/KRVNAlertDelegate.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/NSStringUtilities.h"
#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/UTF8.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

namespace {
// Not owned: whoever sets the delegate must clear it with a null pointer before destroying it.
std::atomic<KRVNAlertDelegate*> alertDelegatePointer{nullptr};

std::string lowerASCII(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
} // namespace

bool KRVNCommon::EnvironmentVariableEnabled(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (!value) {
        return false;
    }
    const std::string text = value;
    // Only these two exact spellings switch it on; "yes" or "true" count as off.
    return text == "1" || text == "YES";
}

std::string KRVNCommon::GetMIMETypeForFileAtPath(const std::string& path)
{
    static const std::array<std::pair<const char*, const char*>, 10> types = {{
        {".jpg", "image/jpeg"},
        {".png", "image/png"},
        {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4a-latm"},
        {".m4v", "video/mp4"},
        {".mp4", "video/mp4"},
        {".mov", "video/quicktime"},
        {".avi", "video/avi"},
        {".mkv", "video/x-matroska"},
        {".wmv", "video/x-ms-wmv"},
    }};
    // The table holds lower-case suffixes, so "Clip.MP4" is found as video/mp4; a name with no
    // listed suffix gets the general binary type.
    const std::string name = lowerASCII(path);
    for (const auto& [suffix, type] : types) {
        if (endsWith(name, suffix)) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::string KRVNCommon::dateAsString(std::chrono::system_clock::time_point date)
{
    // English names are spelled out because strftime() would follow the locale. The epoch itself
    // gives "Thu, 01 Jan 1970 00:00:00 GMT".
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rounds down before 1970 too: half a second before the epoch becomes -1, thus 23:59:59 of the
    // day before, where a plain cast would give 0.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (!::gmtime_r(&time, &parts)) {
        return "";
    }
    return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} GMT", days[static_cast<size_t>(parts.tm_wday)],
                       parts.tm_mday, months[static_cast<size_t>(parts.tm_mon)], parts.tm_year + 1900, parts.tm_hour,
                       parts.tm_min, parts.tm_sec);
}

void KRVNCommon::logDataContents(const std::string& data, const std::string& withPrefix)
{
    const std::string text = NSStringUtilities::isValidUTF8(data) ? data : std::string("(null)");
    KRVNLog(KRVNLogClass<KRVNCommon>(), "{}\n{}", withPrefix, text);
}

void KRVNCommon::setAlertDelegate(KRVNAlertDelegate* delegate) { alertDelegatePointer.store(delegate); }

KRVNAlertDelegate* KRVNCommon::alertDelegate() { return alertDelegatePointer.load(); }

void KRVNCommon::showAlertWithType(int type, const std::string& title, const std::optional<std::string>& message)
{
    KRVNAlertDelegate* delegate = alertDelegate();
    if (!delegate) {
        return;
    }
    const std::optional<bool> shown = delegate->showSDKAlertForType(type);
    // No answer counts as not shown, so the alert still goes to alertFromSDK() if the delegate
    // takes it.
    if (shown.value_or(false)) {
        return;
    }
    if (delegate->respondsToAlertFromSDK()) {
        delegate->alertFromSDK(title, message, type);
    }
}

std::string KRVNCommon::GetFormattedTimeInterval(double seconds)
{
    const std::string sign = seconds < 0 ? "-" : "";
    // The fraction is cut off, not rounded, and the sign is kept apart so that the divisions work
    // on a positive number: -75.9 gives "-1:15". The hours wrapped at 24 serve only the form with
    // days: 90061 gives "1d 1:01:01".
    const auto whole = static_cast<long long>(std::fabs(seconds));
    const long long s = whole % 60;
    const long long m = (whole / 60) % 60;
    const long long h = (whole / 3600) % 24;
    const long long d = whole / 86400;
    if (whole < 60) {
        return fmt::format("{}0:{:02d}", sign, s);
    }
    if (whole < 3600) {
        return fmt::format("{}{}:{:02d}", sign, whole / 60, s);
    }
    if (whole < 86400) {
        return fmt::format("{}{}:{:02d}:{:02d}", sign, whole / 3600, m, s);
    }
    return fmt::format("{}{}d {}:{:02d}:{:02d}", sign, d, h, m, s);
}

double KRVNCommon::GetTimeIntervalFromFormattedString(const std::string& text)
{
    std::string spaced = text;
    // Colons become spaces so that >> can read the three numbers in turn: "1:02:03" gives 3723.
    // With fewer than three, as in "2:05", the read fails and the result is 0.
    std::replace(spaced.begin(), spaced.end(), ':', ' ');
    std::istringstream in(spaced);
    long long hours = 0;
    long long minutes = 0;
    long long secs = 0;
    if (!(in >> hours >> minutes >> secs)) {
        return 0;
    }
    return static_cast<double>(hours * 3600 + minutes * 60 + secs);
}

std::string KRVNCommon::BitsBytesToHumanReadable(int64_t value, const std::string& unit)
{
    static constexpr std::array<const char*, 9> prefixes = {"", "K", "M", "G", "T", "P", "E", "Z", "Y"};
    double amount = static_cast<double>(value);
    size_t divisions = 0;
    // 1536 is divided once and gives "1.50K" plus the unit. The second condition stops at the last
    // prefix, so the index stays in range.
    while (amount >= 1024 && divisions + 1 < prefixes.size()) {
        amount /= 1024;
        ++divisions;
    }
    return fmt::format("{:.2f}{}{}", amount, prefixes[divisions], unit);
}

std::string KRVNCommon::DurationString(unsigned long seconds) { return DurationString(seconds, false); }

std::string KRVNCommon::DurationString(unsigned long seconds, bool format)
{
    return DurationString(seconds, format, "Duration: ");
}

// The prefix appears only in the worded form: 3725 seconds give "Duration: 1 h. 2 min. 5 sec."
// with the default prefix, but "1:02:05" without format.
std::string KRVNCommon::DurationString(unsigned long seconds, bool format, const std::string& prefix)
{
    const unsigned long hours = seconds / 3600;
    const unsigned long minutes = (seconds % 3600) / 60;
    const unsigned long secs = seconds % 60;
    if (format) {
        if (hours > 0) {
            return fmt::format("{}{} h. {} min. {} sec.", prefix, hours, minutes, secs);
        }
        if (minutes > 0) {
            return fmt::format("{}{} min. {} sec.", prefix, minutes, secs);
        }
        return fmt::format("{}{} sec.", prefix, secs);
    }
    if (hours > 0) {
        return fmt::format("{}:{:02d}:{:02d}", hours, minutes, secs);
    }
    return fmt::format("{}:{:02d}", minutes, secs);
}

std::string KRVNCommon::GetDeviceIdentifier()
{
    utsname names{};
    if (::uname(&names) != 0) {
        return "";
    }
    return names.machine;
}

std::string KRVNCommon::GetDeviceName() { return DeviceNameForIdentifier(GetDeviceIdentifier()); }

std::string KRVNCommon::DeviceNameForIdentifier(const std::string& identifier)
{
    static const std::array<std::pair<const char*, const char*>, 16> names = {{
        {"iPhone1,1", "iPhone"},
        {"iPhone1,2", "iPhone 3G"},
        {"iPhone2,1", "iPhone 3GS"},
        {"iPhone3,1", "iPhone 4"},
        {"iPhone4,1", "iPhone 4s"},
        {"iPad1,1", "iPad"},
        {"iPad2,1", "iPad 2"},
        {"iPad2,2", "iPad 2"},
        {"iPad3,1", "iPad"},
        {"iPad3,2", "iPad"},
        {"iPad3,3", "iPad"},
        {"iPod1,1", "iPod Touch (1st generation)"},
        {"iPod2,1", "iPod Touch (2nd generation)"},
        {"iPod3,1", "iPod Touch (3rd generation)"},
        {"iPod4,1", "iPod Touch (4th generation)"},
        {"i386", "iPhone Simulator"},
    }};
    for (const auto& [known, name] : names) {
        if (identifier == known) {
            return name;
        }
    }
    return identifier;
}

namespace {

std::mutex rendererNameMutex;
KRVNCommon::CurrentRendererNameSource& rendererNameSource()
{
    // Allocated once and never deleted, so the source can still be reached while other static
    // objects are destroyed at exit.
    static auto* source = new KRVNCommon::CurrentRendererNameSource;
    return *source;
}

} // namespace

void KRVNCommon::setCurrentRendererNameSource(CurrentRendererNameSource source)
{
    std::lock_guard lock(rendererNameMutex);
    rendererNameSource() = std::move(source);
}

std::optional<std::string> KRVNCommon::GetShortRendererName()
{
    CurrentRendererNameSource source;
    {
        // Copied under the lock but called without it, so a slow source holds up no other caller
        // and one that sets a new source does not deadlock.
        std::lock_guard lock(rendererNameMutex);
        source = rendererNameSource();
    }
    const auto name = source ? source() : std::nullopt;
    if (!name) {
        return std::nullopt;
    }
    // Cuts at the first space, colon or semicolon; without one, find_first_of() gives npos and
    // substr() keeps the whole name.
    return name->substr(0, name->find_first_of(" :;"));
}

std::optional<std::string> KRVNCommon::htmlStringForTemplateWithName(const std::string& name)
{
    const auto path = platform::Bundle::pathForResource(name, "html");
    if (!path) {
        return std::nullopt;
    }
    std::ifstream file(*path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A file that could not be opened has its fail bit set but not its end bit and gives none; an
    // empty file gives empty text.
    if (!file.good() && !file.eof()) {
        return std::nullopt;
    }
    return platform::UTF8::replacingInvalid(text);
}

std::optional<std::string> KRVNCommon::htmlWithContent(const std::string& text)
{
    const auto base = htmlStringForTemplateWithName("base");
    if (!base) {
        return std::nullopt;
    }
    // The template is a format with one argument: its first "%@" takes the text.
    std::string html;
    bool used = false;
    // "%%" becomes one percent sign; any other "%", such as in "50%;", is copied as it stands, and
    // so is a second "%@". The text goes in as markup, without escaping, and is not itself
    // searched for "%".
    for (size_t i = 0; i < base->size(); ++i) {
        if ((*base)[i] == '%' && i + 1 < base->size()) {
            const char next = (*base)[i + 1];
            if (next == '%') {
                html += '%';
                ++i;
                continue;
            }
            if (next == '@' && !used) {
                html += text;
                used = true;
                ++i;
                continue;
            }
        }
        html += (*base)[i];
    }
    return html;
}

std::string KRVNCommon::GetAppDocumentsDirectory() { return platform::Paths::documentsDir().string(); }

const std::string& KRVNCommon::documentsDirectoryPath()
{
    static const std::string path = GetAppDocumentsDirectory();
    return path;
}

namespace {

std::string percentEncode(const std::string& text, std::string_view allowed)
{
    std::string result;
    result.reserve(text.size());
    // Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". "%" is in neither caller's set and is
    // encoded too: "%20" becomes "%2520", so text must not be encoded twice.
    for (unsigned char c : text) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alphanumeric || allowed.find(static_cast<char>(c)) != std::string_view::npos) {
            result.push_back(static_cast<char>(c));
        } else {
            result += fmt::format("%{:02X}", c);
        }
    }
    return result;
}

} // namespace

std::string URLEncode(const std::string& text)
{
    // Keeps characters that structure a URL, such as ":", "/", "?" and "&", so it suits a whole
    // URL rather than a single query value; "#" becomes "%23".
    return percentEncode(text, "!$&'()*+,-./:;=?@_~");
}

std::string URLPathEncode(const std::string& path)
{
    // Here "?" and "&" are encoded as well, so a file named "a?b" becomes "a%3Fb" and does not
    // begin a query; "/" still separates folders.
    return percentEncode(path, "-./_~");
}

bool KRVNIsNilOrNull(const nlohmann::json& value) { return value.is_null(); }

// The pointer is tested first, as is_null() needs a value to look at.
bool KRVNIsNilOrNull(const nlohmann::json* value) { return value == nullptr || value->is_null(); }

