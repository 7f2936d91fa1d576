/*
 * Keeps the record of one renderer behind a per-object mutex and derives some answers from other
 * fields. Setting the location also sets the host, and setting the friendly name also sets the
 * short name. Renderer type, native HLS, proxy need and URL length limit are worked out at each
 * call from the uuid, product text or alias, some falling back to a stored value. The mutex is not
 * recursive, so methods call other getters and setters only while they do not hold it. A separate
 * process-wide slot holds the function that supplies the current device.
 */
#include "KRVNModel/KRVNRendererDevice.h"

#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNLog.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace {

using Text = KRVNRendererDevice::Text;

// Substring test that ignores the case of the text but not of the needle, which must already be
// upper case. An absent text never matches.
bool containsUpper(const Text& text, std::string_view upperNeedle)
{
    return text && platform::AsciiText::uppercased(*text).find(upperNeedle) != std::string::npos;
}

// Characters a URL may carry literally (RFC 3986 unreserved and reserved) besides escapes.
bool isURLCharacter(unsigned char c)
{
    if (std::isalnum(c)) {
        return true;
    }
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
    return allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// The host of a URL text: none when the text is not a URL or names no host.
Text hostOfURL(const std::string& text)
{
    // First pass: every character must be legal in a URL, so a single space or raw non-ASCII byte
    // rejects the whole text before any parsing.
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast matters because the character class functions are undefined for negative char
        // values.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))
                || !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                return std::nullopt;
            }
            // Skips the two hex digits; the loop's own increment then steps past the last of them.
            i += 2;
        } else if (!isURLCharacter(c)) {
            return std::nullopt;
        }
    }
    std::string_view rest(text);
    const size_t colon = rest.find(':');
    const size_t firstDelimiter = rest.find_first_of("/?#");
    // A colon counts as the end of a scheme only if it comes before the first slash, question mark
    // or hash. With no such delimiter the position is npos, so any colon qualifies. Thus
    // "tv:8080/x" is read as scheme "tv" and then fails for want of "//", while "//tv/x" passes
    // without a scheme.
    if (colon != std::string_view::npos && colon < firstDelimiter) {
        const std::string_view scheme = rest.substr(0, colon);
        const bool validScheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]))
                                 && std::all_of(scheme.begin(), scheme.end(), [](char ch) {
                                        const auto u = static_cast<unsigned char>(ch);
                                        return std::isalnum(u) || ch == '+' || ch == '-' || ch == '.';
                                    });
        if (!validScheme) {
            return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
    }
    if (!rest.starts_with("//")) {
        return std::nullopt;
    }
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Drops user information up to the last @, so "user@tv:8080" becomes "tv:8080".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    // A bracketed host contains colons itself, so it ends at the bracket and not at the first
    // colon. For "[a::b]:80" the bracket closes at index 5, and 4 characters from index 1 give
    // "a::b".
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
    } else {
        // Cuts off the port; with no colon, find gives npos and the whole authority is the host.
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) {
        return std::nullopt;
    }
    return std::string(host);
}

// Cuts at the first whitespace: "Living Room TV" gives "Living". A name without whitespace is
// returned whole, and one that starts with whitespace gives an empty text, not an absent one.
Text firstWord(const Text& name)
{
    if (!name) {
        return std::nullopt;
    }
    const size_t end = std::find_if(name->begin(), name->end(),
                                    [](unsigned char c) { return std::isspace(c); })
                       - name->begin();
    return name->substr(0, end);
}

const char* yesNo(bool value)
{
    return value ? "yes" : "no";
}

// An absent text prints as (null) without quotes, which keeps it distinct from a present text of
// the same letters.
std::string quoted(const Text& value)
{
    return value ? "\"" + *value + "\"" : std::string("(null)");
}

std::string plain(const Text& value)
{
    return value ? *value : std::string("(null)");
}

// Function-local statics are built on first use, so the source can be installed or read during
// static initialisation too. This mutex guards the slot below.
std::mutex& currentDeviceSourceMutex()
{
    static std::mutex mutex;
    return mutex;
}

KRVNRendererDevice::CurrentDeviceSource& currentDeviceSourceSlot()
{
    static KRVNRendererDevice::CurrentDeviceSource source;
    return source;
}

} // namespace

// Starts with a one-entry codec list; the remaining fields take the defaults declared in the
// class.
KRVNRendererDevice::KRVNRendererDevice()
    : supportedCodecs_{KRVNCodec::codecWithServerString("0/0/0")}
{
}

// Delegates first so that the codec list is in place. Virtual setters called from here run this
// class's versions, even when a subclass is being built.
KRVNRendererDevice::KRVNRendererDevice(Text friendlyName, Text modelName, Text modelNumber, Text location,
                                       Text uuid, Text iconURL)
    : KRVNRendererDevice()
{
    setFriendlyName(std::move(friendlyName));
    {
        // Locked in a narrow scope because setUuid and setLocation take the same mutex and would
        // deadlock if it were still held.
        std::lock_guard lock(mutex_);
        modelName_ = std::move(modelName);
        modelNumber_ = std::move(modelNumber);
        iconURL_ = std::move(iconURL);
    }
    setUuid(std::move(uuid));
    setLocation(std::move(location));
    std::lock_guard lock(mutex_);
    // Only this constructor turns the flag on; a default-constructed device keeps false.
    supportsNativeHLS_ = true;
}

KRVNRendererDevice::~KRVNRendererDevice() = default;

void KRVNRendererDevice::initWithProperties(const Dictionary& /*properties*/) {}

// Copies through the virtual getters and setters, one field and one lock at a time, so a
// concurrent reader may see a mix of old and new values. The uuid, alias and icon are left as they
// are. If the location is unchanged, the host is not derived again.
void KRVNRendererDevice::takeDescriptionOf(const KRVNRendererDevice& record)
{
    setLocation(record.location());
    setFriendlyName(record.friendlyName());
    setModelName(record.modelName());
    setModelNumber(record.modelNumber());
    setModelDescription(record.modelDescription());
    setModelURL(record.modelURL());
    setManufacturer(record.manufacturer());
    setManufacturerURL(record.manufacturerURL());
}

std::shared_ptr<KRVNRendererDevice> KRVNRendererDevice::currentDevice()
{
    // The function is copied under the lock but called after it is released, so a source may
    // itself use the two static methods without deadlock, and a slow one does not block others. A
    // source replaced meanwhile can still be called once more.
    CurrentDeviceSource source;
    {
        std::lock_guard lock(currentDeviceSourceMutex());
        source = currentDeviceSourceSlot();
    }
    return source ? source() : nullptr;
}

void KRVNRendererDevice::setCurrentDeviceSource(CurrentDeviceSource source)
{
    std::lock_guard lock(currentDeviceSourceMutex());
    currentDeviceSourceSlot() = std::move(source);
}

// Plain stored fields.
#define KRVN_STORED(Type, getter, setter, field)                                                             \
    Type KRVNRendererDevice::getter() const                                                                  \
    {                                                                                                        \
        std::lock_guard lock(mutex_);                                                                        \
        return field;                                                                                        \
    }                                                                                                        \
    void KRVNRendererDevice::setter(Type value)                                                              \
    {                                                                                                        \
        std::lock_guard lock(mutex_);                                                                        \
        field = std::move(value);                                                                            \
    }

// Each line defines a getter that returns a copy under the lock and a setter that moves its
// argument in under the lock. These setters touch just their own field: setHost, for example,
// leaves the location alone. The codec list holds plain pointers, which the device does not
// delete.
KRVN_STORED(Text, modelName, setModelName, modelName_)
KRVN_STORED(Text, modelDescription, setModelDescription, modelDescription_)
KRVN_STORED(Text, uuid, setUuid, uuid_)
KRVN_STORED(Text, manufacturer, setManufacturer, manufacturer_)
KRVN_STORED(bool, canControlVolume, setCanControlVolume, canControlVolume_)
KRVN_STORED(bool, canMute, setCanMute, canMute_)
KRVN_STORED(Text, alias, setAlias, alias_)
KRVN_STORED(Text, host, setHost, host_)
KRVN_STORED(Text, resolution, setResolution, resolution_)
KRVN_STORED(Text, productCap, setProductCap, productCap_)
KRVN_STORED(bool, isCurrentDevice, setIsCurrentDevice, isCurrentDevice_)
KRVN_STORED(double, playbackAccelerationMarginSec, setPlaybackAccelerationMarginSec, playbackAccelerationMarginSec_)
KRVN_STORED(Text, iconURL, setIconURL, iconURL_)
KRVN_STORED(Text, applicationURL, setApplicationURL, applicationURL_)
KRVN_STORED(std::vector<const KRVNCodec*>, supportedCodecs, setSupportedCodecs, supportedCodecs_)
KRVN_STORED(KRVNRendererDevice::Texts, supportedContainers, setSupportedContainers, supportedContainers_)
KRVN_STORED(KRVNRendererDevice::Texts, supportedProtocols, setSupportedProtocols, supportedProtocols_)
KRVN_STORED(nlohmann::json, protocolInfo, setProtocolInfo, protocolInfo_)
KRVN_STORED(Text, modelNumber, setModelNumber, modelNumber_)
KRVN_STORED(Text, manufacturerURL, setManufacturerURL, manufacturerURL_)
KRVN_STORED(Text, modelURL, setModelURL, modelURL_)
KRVN_STORED(uint64_t, priority, setPriority, priority_)
KRVN_STORED(bool, useRenderingControlService, setUseRenderingControlService, useRenderingControlService_)
KRVN_STORED(bool, hasReceivedServicesData, setHasReceivedServicesData, hasReceivedServicesData_)

#undef KRVN_STORED

int KRVNRendererDevice::connectionPermissionState() const
{
    // Goes straight to the observable, without the device mutex.
    return connectionPermissionState_.get();
}

void KRVNRendererDevice::setConnectionPermissionState(int value)
{
    connectionPermissionState_.set(value);
}

Text KRVNRendererDevice::friendlyName() const
{
    std::lock_guard lock(mutex_);
    return friendlyName_;
}

void KRVNRendererDevice::setFriendlyName(Text value)
{
    std::lock_guard lock(mutex_);
    if (value == friendlyName_) {
        return;
    }
    // Must come before the move below, which empties value. Both names change under one lock, so
    // they stay in step.
    shortName_ = firstWord(value);
    friendlyName_ = std::move(value);
}

Text KRVNRendererDevice::shortName() const
{
    std::lock_guard lock(mutex_);
    return shortName_;
}

// Reads the field directly, since calling the virtual friendlyName() could give a subclass's
// answer.
KRVNRendererDevice::Text KRVNRendererDevice::name() const
{
    std::lock_guard lock(mutex_);
    return friendlyName_;
}

Text KRVNRendererDevice::location() const
{
    std::lock_guard lock(mutex_);
    return location_;
}

void KRVNRendererDevice::setLocation(Text value)
{
    std::lock_guard lock(mutex_);
    // An equal location leaves the host alone, so a value given through setHost survives a
    // repeated setLocation. A different location overwrites it, with none if the new text yields
    // no host.
    if (value == location_) {
        return;
    }
    host_ = value ? hostOfURL(*value) : std::nullopt;
    location_ = std::move(value);
}

// Decided by the uuid alone: exactly "iOS" is local, anything else, an absent uuid included, is
// UPnP. The value from setMrType has no influence here and is reachable through storedMrType.
KRVNMediaRendererType KRVNRendererDevice::mrType() const
{
    return uuid() == "iOS" ? KRVNMediaRendererTypeLocal : KRVNMediaRendererTypeUPnP;
}

void KRVNRendererDevice::setMrType(KRVNMediaRendererType value)
{
    std::lock_guard lock(mutex_);
    mrType_ = value;
}

KRVNMediaRendererType KRVNRendererDevice::storedMrType() const
{
    std::lock_guard lock(mutex_);
    return mrType_;
}

// Constant in this class; the value from setIsActive can be read only through storedIsActive.
bool KRVNRendererDevice::isActive() const
{
    return true;
}

void KRVNRendererDevice::setIsActive(bool value)
{
    std::lock_guard lock(mutex_);
    isActive_ = value;
}

bool KRVNRendererDevice::storedIsActive() const
{
    std::lock_guard lock(mutex_);
    return isActive_;
}

bool KRVNRendererDevice::supportsNativePlayer() const
{
    return false;
}

void KRVNRendererDevice::setSupportsNativePlayer(bool /*value*/) {}

// Checks in order the product text, the family named by the alias, then the stored flag. Either of
// the first two can only answer yes, so setSupportsNativeHLS(false) has no effect on a device they
// match.
bool KRVNRendererDevice::supportsNativeHLS() const
{
    if (containsUpper(productCap(), "TIZEN")) {
        return true;
    }
    if (const Text family = alias(); family && KRVNReceiverFamily::traitsOfIgnoringCase(*family).playsHLSDirectly) {
        return true;
    }
    // Taken only now because productCap() and alias() lock the same mutex.
    std::lock_guard lock(mutex_);
    return supportsNativeHLS_;
}

void KRVNRendererDevice::setSupportsNativeHLS(bool value)
{
    std::lock_guard lock(mutex_);
    supportsNativeHLS_ = value;
}

// A product text containing TIZEN in any case fixes the limit at 255, whatever was set; otherwise
// the stored value applies, 5000 by default.
int KRVNRendererDevice::maxDLNAURLLength() const
{
    if (containsUpper(productCap(), "TIZEN")) {
        return 255;
    }
    std::lock_guard lock(mutex_);
    return maxDLNAURLLength_;
}

void KRVNRendererDevice::setMaxDLNAURLLength(int value)
{
    std::lock_guard lock(mutex_);
    maxDLNAURLLength_ = value;
}

bool KRVNRendererDevice::needsProxy() const
{
    if (containsUpper(productCap(), "TIZEN")) {
        return false;
    }
    if (const Text family = alias()) {
        // Tests whether the family has an answer, not what it is: a definite false is returned as
        // well, and only an empty result falls through to the stored flag.
        if (const auto byName = KRVNReceiverFamily::needsProxyByName(*family)) {
            return *byName;
        }
    }
    std::lock_guard lock(mutex_);
    return needsProxy_;
}

void KRVNRendererDevice::setNeedsProxy(bool value)
{
    std::lock_guard lock(mutex_);
    needsProxy_ = value;
}

int KRVNRendererDevice::deviceType() const
{
    return 2;
}

// Always holds a value; an absent uuid compares unequal and gives false.
std::optional<bool> KRVNRendererDevice::isIOSDevice() const
{
    return uuid() == "iOS";
}

std::optional<bool> KRVNRendererDevice::matchesUUID(const std::string& other) const
{
    // One copy serves both the presence test and the comparison, so a concurrent setUuid cannot
    // come between them. The comparison is case-sensitive.
    const Text own = uuid();
    return own && *own == other;
}

std::string KRVNRendererDevice::nullToString(const Text& value)
{
    return value ? *value : std::string("nil");
}

// Reverses nullToString, except that a real text "nil" also comes back as absent.
KRVNRendererDevice::Text KRVNRendererDevice::nilOrString(const Text& value)
{
    if (!value || *value == "nil") {
        return std::nullopt;
    }
    return value;
}

// Built from getters that each lock briefly, so the mutex must not be held here and entries may
// stem from different moments. Virtual getters supply a subclass's own answers.
KRVNRendererDevice::Dictionary KRVNRendererDevice::descriptionDict() const
{
    Dictionary dict = Dictionary::object();
    // The typeid of the dereferenced object names the actual subclass, not this base.
    dict["class"] = KRVNLogTypeName(typeid(*this));
    dict["friendlyName"] = nullToString(friendlyName());
    dict["modelName"] = nullToString(modelName());
    dict["modelNumber"] = nullToString(modelNumber());
    dict["location"] = nullToString(location());
    dict["iconURL"] = nullToString(iconURL());
    dict["alias"] = nullToString(alias());
    dict["uuid"] = nullToString(uuid());
    dict["manufacturer"] = nullToString(manufacturer());
    dict["modelURL"] = nullToString(modelURL());
    dict["modelDescription"] = nullToString(modelDescription());
    dict["shortName"] = nullToString(shortName());
    dict["host"] = nullToString(host());
    dict["priority"] = std::to_string(priority());
    // Writes the effective answer, which the product text or alias may have decided, and not the
    // raw stored flag.
    dict["needsProxy"] = yesNo(needsProxy());
    dict["resolution"] = nullToString(resolution());
    dict["name"] = nullToString(name());
    dict["useRenderingControlService"] = yesNo(useRenderingControlService());
    dict["canControlVolume"] = yesNo(canControlVolume());
    dict["canMute"] = yesNo(canMute());
    dict["hasReceivedServicesData"] = yesNo(hasReceivedServicesData());
    return dict;
}

// One-line text for people to read. The uuid and location appear without quotes, the other texts
// with them.
std::string KRVNRendererDevice::description() const
{
    return "KRVNRendererDevice {friendlyName=" + quoted(friendlyName()) + ", modelName=" + quoted(modelName())
           + ", UUID=" + plain(uuid()) + ", location=" + plain(location()) + ", manufacturer="
           + quoted(manufacturer()) + ", manufacturerURL=" + quoted(manufacturerURL()) + ", modelURL="
           + quoted(modelURL()) + "}";
}
