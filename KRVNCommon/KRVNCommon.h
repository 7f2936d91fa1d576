#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

class KRVNAlertDelegate;

// The device layer's small shared utilities (class methods only).
class KRVNCommon {
public:
    // True when the environment holds the variable with the value "1" or "YES" exactly.
    static bool EnvironmentVariableEnabled(const std::string& name);
    // The MIME type by the lower-cased file name's ending; "application/octet-stream" else.
    static std::string GetMIMETypeForFileAtPath(const std::string& path);
    // The HTTP date of the instant: English names, GMT ("Sat, 01 Mar 2025 14:05:09 GMT").
    static std::string dateAsString(std::chrono::system_clock::time_point date);
    // Logs "<prefix>\n<data as UTF-8>", or "(null)" for data that is not UTF-8.
    static void logDataContents(const std::string& data, const std::string& withPrefix);
    // Hands an alert of the device layer to the application's delegate (alertDelegate):
    // when it answers showSDKAlertForType with true, nothing more; else alertFromSDK.
    static void showAlertWithType(int type, const std::string& title, const std::optional<std::string>& message);

    // The delegate that receives alerts (the facade sets its delegate here at start);
    // it must outlive its use. Null: alerts go nowhere.
    static void setAlertDelegate(KRVNAlertDelegate* delegate);
    static KRVNAlertDelegate* alertDelegate();

    // "-1:05", "0:07", "1:02:03", "2d 1:02:03" from seconds.
    static std::string GetFormattedTimeInterval(double seconds);
    // Reads "h:m:s" (or blanks between); 0 unless all three numbers are read.
    static double GetTimeIntervalFromFormattedString(const std::string& text);
    // 1536 with unit "B" gives "1.50KB".
    static std::string BitsBytesToHumanReadable(int64_t value, const std::string& unit);
    static std::string DurationString(unsigned long seconds);
    static std::string DurationString(unsigned long seconds, bool format);
    static std::string DurationString(unsigned long seconds, bool format, const std::string& prefix);
    // The machine's hardware identifier (the processor architecture on a PC).
    static std::string GetDeviceIdentifier();
    // The identifier with the names of handheld models ("iPhone2,1" is "iPhone 3GS");
    // any other identifier as it is.
    static std::string GetDeviceName();
    static std::string DeviceNameForIdentifier(const std::string& identifier);
    // Always "iPad", and no device information: kept for the device layer's interface.
    static std::string GetShortDeviceName() { return "iPad"; }
    static std::optional<std::string> GetDeviceInfo() { return std::nullopt; }
    // The current renderer's friendly name up to its first blank, ":" or ";"; none without
    // a current renderer. The device list installs where the name comes from.
    static std::optional<std::string> GetShortRendererName();
    using CurrentRendererNameSource = std::function<std::optional<std::string>()>;
    static void setCurrentRendererNameSource(CurrentRendererNameSource source);

    // The UTF-8 text of the bundle's HTML template "<name>.html"; none when it is missing.
    static std::optional<std::string> htmlStringForTemplateWithName(const std::string& name);
    // The "base" template with the text in place of its "%@" ("%%" stands for "%"); none
    // without the template.
    static std::optional<std::string> htmlWithContent(const std::string& text);
    // The user's documents folder.
    static std::string GetAppDocumentsDirectory();
    static const std::string& documentsDirectoryPath();
};

// Percent-encodes the UTF-8 text except ASCII letters, digits and ! $ & ' ( ) * + , - . / : ; = ? @ _ ~.
std::string URLEncode(const std::string& text);
// Percent-encodes a URL's path (UTF-8): every byte except ASCII letters, digits, - . _ ~ and
// the separator /, so that a file name with "?", "#", "%", blanks or any other character
// reads back as that name and never as the start of a query or a fragment.
std::string URLPathEncode(const std::string& path);

// Whether a value is absent: a null pointer, an empty optional, or JSON's null (the
// dictionaries' stand-in for a missing object).
bool KRVNIsNilOrNull(const nlohmann::json& value);
bool KRVNIsNilOrNull(const nlohmann::json* value);
template <class Pointer>
    requires requires(const Pointer& pointer) { pointer == nullptr; }
bool KRVNIsNilOrNull(const Pointer& pointer)
{
    return pointer == nullptr;
}
template <class Value>
bool KRVNIsNilOrNull(const std::optional<Value>& value)
{
    return !value.has_value();
}
