#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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
