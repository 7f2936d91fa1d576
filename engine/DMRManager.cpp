/*
 * Turns what the device layer detects into two sorted device lists and one current device, and
 * answers questions about that device for the stream pipeline. A change of the device count runs
 * refreshSupportedDeviceList(), which rebuilds the main list, decides which record stays current,
 * stops a running session when that device is gone, and then rebuilds the second list. The mutex
 * covers only the copying of the lists and the current device; device calls, engine calls and
 * announcements are made with it released. Policy and receiver operations resolve a device first,
 * let it answer, and fall back on its family's traits, its renderer type or a fixed default. The
 * environment must be set before sharedInstance() is first called.
 */
#include "engine/DMRManager.h"

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "engine/Features.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <stdexcept>

namespace {

using Text = std::optional<std::string>;

// Whether the list holds that device object.
bool holds(const DMRManager::Devices& list, const DMRManager::Device& device)
{
    // Compares pointers, not uuids: a new record of a known TV counts as not held, so a refresh
    // logs it as added and the old record as gone.
    return std::find(list.begin(), list.end(), device) != list.end();
}

// Hands back a reference, either to the argument or to a static. With a temporary argument, as in
// the log calls, it is valid only until the end of that statement, so don't store it.
const std::string& orNull(const Text& text)
{
    static const std::string null("(null)");
    return text ? *text : null;
}

using F = KRVNReceiverFamily;

// Judged by the family's file-rule flag and not by comparing alias texts, so a change of the
// traits table changes the codec and 4K answers here.
bool isSamsungAlias(const Text& alias)
{
    return KRVNReceiverFamily::traitsOf(alias).samsungFileRules;
}

bool isLGAlias(const Text& alias)
{
    return KRVNReceiverFamily::traitsOf(alias).lgFileRules;
}

// A missing text contains nothing, so a device without capability data fails such a test instead
// of raising an error. The search is case-sensitive.
bool contains(const Text& text, const char* needle)
{
    return text && text->find(needle) != std::string::npos;
}

// For log lines only: two items give "(A, B)", an empty list gives "()".
std::string joined(const std::vector<std::string>& items)
{
    std::string result = "(";
    for (size_t i = 0; i < items.size(); ++i) {
        result += (i ? ", " : "") + items[i];
    }
    return result + ")";
}

// A function-local static is built on first use and thread-safely, so setEnvironment() works even
// when it is called during the start-up of other static objects.
std::mutex& installedEnvironmentMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Read or write the returned object only while holding installedEnvironmentMutex(); the function
// itself takes no lock.
DMRManager::Environment& installedEnvironment()
{
    static DMRManager::Environment environment;
    return environment;
}

// How a codec is judged, per column of the codec table.
enum class CodecRule { Any, SamsungOrLG, Samsung, LG, NoCast, NoCastOrArcelik, Combination, Refused };

// One codec's rules. An LG television uses the second or third column, depending on whether it
// reports an OS version; any other alias uses the first.
struct CodecRow {
    CodecRule otherAliases;
    CodecRule lgWithVersion;
    CodecRule lgWithoutVersion;
};

// The table is only the last step of doesCurrentDeviceSupportCodec(): frame rate, height and a few
// LG version cases are decided before it. That is why the HEVC and VP9 rows name only Samsung
// although some LG versions play them.
CodecRow codecRow(int32_t codec)
{
    using R = CodecRule;
    switch (codec) {
    case MediaCodecNumberH263: return {R::SamsungOrLG, R::SamsungOrLG, R::SamsungOrLG};
    case MediaCodecNumberH264: return {R::Any, R::Any, R::Any};
    case MediaCodecNumberHEVC: return {R::Samsung, R::Samsung, R::Samsung};
    case MediaCodecNumberMPEG1: return {R::SamsungOrLG, R::SamsungOrLG, R::SamsungOrLG};
    case MediaCodecNumberMPEG2: return {R::SamsungOrLG, R::SamsungOrLG, R::SamsungOrLG};
    case MediaCodecNumberMPEG4Part2: return {R::NoCastOrArcelik, R::NoCastOrArcelik, R::NoCastOrArcelik};
    case MediaCodecNumberVP6: return {R::Samsung, R::Samsung, R::Samsung};
    case MediaCodecNumberVP8: return {R::Samsung, R::Samsung, R::Any};
    case MediaCodecNumberVP9: return {R::Samsung, R::Samsung, R::Samsung};
    case MediaCodecNumberVC1: return {R::SamsungOrLG, R::SamsungOrLG, R::SamsungOrLG};
    // Only an LG set without a version gets a yes from this row; versions below 3 are accepted
    // before the row's rule is applied.
    case MediaCodecNumberMSMPEG4v3: return {R::Refused, R::Refused, R::Any};
    case MediaCodecNumberRealVideo4: return {R::Refused, R::Combination, R::Refused};
    case MediaCodecNumberAAC: return {R::Any, R::Any, R::Any};
    case MediaCodecNumberMP3: return {R::Any, R::Any, R::Any};
    case MediaCodecNumberAC3: return {R::NoCast, R::NoCast, R::NoCast};
    case MediaCodecNumberMP2:
    case MediaCodecNumberPCM:
    case MediaCodecNumberVorbis:
    case MediaCodecNumberWMAv1:
    case MediaCodecNumberWMAv2: return {R::SamsungOrLG, R::SamsungOrLG, R::SamsungOrLG};
    case MediaCodecNumberDTS:
    case MediaCodecNumberFLAC:
    case MediaCodecNumberSpeex: return {R::LG, R::LG, R::LG};
    case MediaCodecNumberCook: return {R::Refused, R::Combination, R::Refused};
    // A codec number without a row is refused for every device, so a new codec stays unsupported
    // until it gets a row.
    default: return {R::Refused, R::Refused, R::Refused};
    }
}

} // namespace

// --- Creation ---

void DMRManager::setEnvironment(Environment environment)
{
    // Replaces what the next creation will read. Once sharedInstance() has built the manager, a
    // new environment no longer reaches it, because the manager holds its own copy.
    std::lock_guard lock(installedEnvironmentMutex());
    installedEnvironment() = std::move(environment);
}

DMRManager& DMRManager::sharedInstance()
{
    // The language runs this initialiser once, even with several threads calling. If the
    // constructor throws, the static stays uninitialised and the next call tries again, so a
    // missing environment can still be supplied. Code reached from the constructor must not call
    // sharedInstance(), as that would re-enter the unfinished initialisation.
    static DMRManager* instance = [] {
        Environment environment;
        {
            // The lock ends with this inner block, so the constructor, which starts the device
            // layer, runs without it.
            std::lock_guard lock(installedEnvironmentMutex());
            environment = installedEnvironment();
        }
        return new DMRManager(std::move(environment)); // never released
    }();
    return *instance;
}

DMRManager::DMRManager(Environment environment) : environment_(std::move(environment))
{
    // Checked before anything else because the lines below use all three without a further test.
    if (!environment_.deviceLayer || !environment_.engine || !environment_.isHWAcceleratedEncoderAvailable) {
        throw std::logic_error("DMRManager needs the device layer, the engine and the hardware encoder probe");
    }
    supportNativePlayers_ = true;
    supportNativePlayers_ = environment_.isHWAcceleratedEncoderAvailable();

    platform::UserDefaults& settings = sharedSettings();
    KRVNLog(this, "Not In Extension");
    environment_.deviceLayer->setExtension(false);
    settings.setBool(KRVNSettingsKeys::kSupportNativePlayers, supportNativePlayers_);

    // The device layer is started before the first refresh asks it for renderers. That refresh
    // fills the lists at once, without waiting for a count change.
    environment_.deviceLayer->startWithDelegate(environment_.delegate, std::make_shared<Features>());
    refreshSupportedDeviceList();

    // The handler captures this, so the subscription must not outlive the manager; it is kept as a
    // member for that reason.
    deviceCountSubscription_ = environment_.deviceLayer->deviceCount().subscribe([this](const int32_t&) {
        KRVNLog(this, "The number of detected devices changed. Refresh the supported devices list.");
        refreshSupportedDeviceList();
    });
}

DMRManager::~DMRManager() = default;

// The order matters: a position here is the rank refreshSupportedDeviceList() compares, with 0 the
// most preferred. FireTV (0) therefore wins over FireTVDial (1) for the same host.
const std::vector<std::string>& DMRManager::validAliasses()
{
    static const std::vector<std::string> aliases = {F::kFireTV, F::kFireTVDial};
    return aliases;
}

// Built by removing validAliasses() from the full list, so no alias is in both. Of the 16 entries,
// FireTV and FireTVDial drop out and 14 remain in their order. Adding an alias to validAliasses()
// moves its devices to the main list without a change here.
std::vector<std::string> DMRManager::otherSupportedAliasValidAliasses()
{
    static const std::vector<std::string> all = {
        F::kCast,     F::kCastGoogle, F::kSamsungTV, F::kSonyTV,  F::kPhilipsTV, F::kFireTV,
        F::kFireTVFling, F::kPanasonicTV, F::kLGDLNATV, F::kRoku, F::kArcelik, F::kFireTVDial,
        F::kToshibaTV, F::kTCLTV,      F::kHisenseTV, F::kSharpTV};
    std::vector<std::string> others;
    const auto& own = validAliasses();
    std::copy_if(all.begin(), all.end(), std::back_inserter(others),
                 [&own](const std::string& alias) { return std::find(own.begin(), own.end(), alias) == own.end(); });
    KRVNLog(KRVNLogClass<DMRManager>(), "Other supported device aliases:  {}", joined(others));
    return others;
}

// Here the list serves only as a membership test in doesCurrentDeviceSupportFastSearch(), where
// the order has no effect on the answer.
const std::vector<std::string>& DMRManager::validAliasesForFastSearch()
{
    static const std::vector<std::string> aliases = {
        F::kLGTVNative, F::kLGDLNATV, F::kFireTV, F::kSamsungTVNative, F::kSamsungTV, F::kCast,
        F::kPanasonicTV, F::kIPIMediaRenderer, F::kSharpTV, F::kToshibaTV, F::kTCLTV, F::kSonyTV,
        F::kOONSamsung, F::kOONRoku, F::kOONCMAFLG, F::kOONTSLG, F::kOONTS};
    return aliases;
}

// Without a group ID in the bundle information, or with an empty one, this is the same store as
// getUserDefaults(), and values written through one are seen through the other.
platform::UserDefaults& DMRManager::sharedSettings()
{
    const auto suiteName = platform::Bundle::infoString("SettingsGroupID");
    if (!suiteName || suiteName->empty()) {
        return platform::UserDefaults::standardUserDefaults();
    }
    return platform::UserDefaults::suite(*suiteName);
}

platform::UserDefaults& DMRManager::getUserDefaults()
{
    return platform::UserDefaults::standardUserDefaults();
}

// --- Device lists and the current device ---

DMRManager::Device DMRManager::currentDevice() const
{
    // The shared pointer is copied under the lock, so the device stays alive for the caller even
    // if another one becomes current right after.
    std::lock_guard lock(mutex_);
    return currentDevice_;
}

DMRManager::Devices DMRManager::supportedDevices() const
{
    // Returns a copy, so a caller can walk the list while a refresh replaces the stored one.
    std::lock_guard lock(mutex_);
    return supportedDevicesList_;
}

DMRManager::Devices DMRManager::otherSupportedAliasDevices() const
{
    std::lock_guard lock(mutex_);
    return otherSupportedAliasDevicesList_;
}

// The comparison is by pointer, so a new record of the same TV is a change: the flags move over
// and the notification is posted. Setting the same pointer again skips both and only reaches the
// announcer.
void DMRManager::setCurrentDevice(Device device)
{
    Device old = currentDevice();
    if (old != device) {
        if (old) {
            old->setIsCurrentDevice(false);
        }
        {
            // Held for the assignment alone. The mutex is not recursive, so a notification
            // receiver that calls currentDevice() would deadlock if the lock were still held.
            std::lock_guard lock(mutex_);
            currentDevice_ = device;
        }
        if (device) {
            device->setIsCurrentDevice(true);
        }
        // Posted after the member and both flags are updated, so a receiver that asks for the
        // current device gets the new one.
        postCurrentDeviceChanged(device);
    }
    // Outside the comparison on purpose: observers hear of every set, also of an unchanged device.
    currentDeviceAnnouncer_.set(device);
}

// The device travels as an untyped pointer, so a receiver has to cast it back to
// KRVNPlayerPresentation. A null pointer means that no device is current.
void DMRManager::postCurrentDeviceChanged(const Device& device)
{
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification{KRVNNotificationNames::kKRVNCurrentDeviceChangedNotification, std::shared_ptr<void>(device)});
}

// Three outcomes: the Samsung alias without a device, the device's alias, or nothing when a device
// is current but has no alias. Callers still have to handle the last.
std::optional<std::string> DMRManager::currentDeviceAlias() const
{
    const Device device = currentDevice();
    if (!device) {
        KRVNLog(this, "WARNING: No current device when its alias is requested");
        return std::string(F::kSamsungTV);
    }
    return device->alias();
}

// Devices with equal names keep the order they came in, so they don't swap places between
// refreshes that deliver them alike. The comparison is by character code, which puts "TV" before
// "lounge".
DMRManager::Devices DMRManager::sortedByFriendlyName(Devices devices) const
{
    std::stable_sort(devices.begin(), devices.end(),
                     [](const Device& a, const Device& b) { return a->friendlyName() < b->friendlyName(); });
    return devices;
}

// Takes effect at the next refresh. The flag is not guarded by the mutex, so it belongs to the
// main thread.
void DMRManager::setKeepsCurrentDeviceOfAnyAlias(bool keeps)
{
    keepsCurrentDeviceOfAnyAlias_ = keeps;
}

bool DMRManager::keepsCurrentDeviceOfAnyAlias() const
{
    return keepsCurrentDeviceOfAnyAlias_;
}

// Looks for the current device in three steps: its own record or uuid in the new list, then a
// preferred alias at the same host, then the device layer's lookup by uuid. Only when all three
// fail is it treated as lost.
void DMRManager::refreshSupportedDeviceList()
{
    KRVNLog(this, "Refresh the supported devices list");
    // Only what changed is logged: the list may hold hundreds, and it is refreshed at every change.
    const Devices before = supportedDevices();
    Devices list;
    const auto& ownAliases = validAliasses();
    // Gives the position in validAliasses(): FireTV 0, FireTVDial 1, and 2 (the list's size) for
    // any other or missing alias, which is what isOwnFamily tests.
    const auto rankOf = [&ownAliases](const Device& device) {
        const auto alias = device->alias();
        return static_cast<size_t>(std::find(ownAliases.begin(), ownAliases.end(), alias.value_or("")) -
                                   ownAliases.begin());
    };
    const auto isOwnFamily = [&](const Device& device) { return rankOf(device) < ownAliases.size(); };
    const Device current = currentDevice();
    // The current TV as it is detected now (a new record of it replaces the one held).
    Device found;
    for (const Device& device : environment_.deviceLayer->detectedMediaRenderersForAliases(ownAliases)) {
        if (!device) {
            continue;
        }
        if (!holds(before, device)) {
            KRVNLog(this, "Add a supported device \"{}\": host \"{}\", alias \"{}\", description: {}",
                    orNull(device->friendlyName()), orNull(device->host()), orNull(device->alias()),
                    device->description());
        }
        list.push_back(device);
        // Not an early exit: the loop must go on to collect the remaining devices. With no current
        // device the test is always false.
        if (isSameDevice(device, current)) {
            found = device;
        }
    }
    if (current && !found && isOwnFamily(current)) {
        // The same TV under an alias this application prefers (a Fire TV's receiver in place
        // of its DIAL sighting): one entry per TV, and the list took that one.
        for (const Device& device : list) {
            // With a current FireTVDial at some host, a FireTV at that host passes (0 < 1) and
            // takes over. The other way round 1 < 0 fails, so the current device is never handed
            // down to a less preferred alias. The host must be known, or two devices without one
            // would match.
            if (device->host() && device->host() == current->host() && rankOf(device) < rankOf(current)) {
                found = device;
            }
        }
    }
    if (current && !found) {
        // Still detected, though the lists give its address's one entry to another device (a
        // second renderer at that address), or of another family than the lists' (a TV chosen
        // on the command line): it stays current, and keeps its entry in the list.
        const Device detected = current->uuid() ? environment_.deviceLayer->detectedMediaRendererWithUUID(*current->uuid())
                                                : nullptr;
        // Being detected is not enough for a device of another family: without the flag it is
        // dropped here and counts as lost.
        if (detected && (isOwnFamily(detected) || keepsCurrentDeviceOfAnyAlias_)) {
            KRVNLog(this, "The current device \"{}\" (alias \"{}\") is still detected and stays current",
                    orNull(detected->friendlyName()), orNull(detected->alias()));
            found = detected;
            // A device of another family that is kept by the flag stays current but is not put
            // into the list, which holds only the application's own aliases.
            if (isOwnFamily(detected)) {
                const auto sameAddress = std::find_if(list.begin(), list.end(), [&](const Device& device) {
                    return device->host() && device->host() == detected->host();
                });
                // Replacing the entry keeps one entry per address. Appending happens only when no
                // listed device has that host.
                if (sameAddress != list.end()) {
                    *sameAddress = detected;
                } else {
                    list.push_back(detected);
                }
            }
        }
    }
    // Sorted only now because the step above may have replaced or appended an entry.
    list = sortedByFriendlyName(std::move(list));
    for (const Device& device : before) {
        if (!holds(list, device)) {
            KRVNLog(this, "A supported device left \"{}\": host \"{}\", alias \"{}\"", orNull(device->friendlyName()),
                    orNull(device->host()), orNull(device->alias()));
        }
    }
    {
        // Stored before the current device is set, so whoever reacts to that change already reads
        // the new list.
        std::lock_guard lock(mutex_);
        supportedDevicesList_ = list;
    }

    if (found) {
        setCurrentDevice(found);
    } else {
        // The current TV is lost (or there was none).
        const MirroringEngineState state = environment_.engine->currentState();
        // An idle engine has nothing to stop, and one that is stopping must not be told twice. The
        // stop is requested before the current device is cleared, so during that call
        // currentDevice() still returns the lost TV.
        if (state != MirroringEngineStateIdle) {
            KRVNLog(this, "Target device has been lost, stop mirroring");
            if (state == MirroringEngineStateStopping) {
                KRVNLog(this, "MirroringEngine is already in stopping state. Not calling stopMirroing again!");
            } else {
                environment_.engine->stopMirroringWithCompletionBlock(nullptr);
            }
        }
        // Also runs when there was no device before; then only the announcer is reached.
        setCurrentDevice(nullptr);
    }

    // Done before the announcement below, so an observer of the main list finds both stored lists
    // up to date.
    refreshOtherSupportedAliasDeviceList();
    supportedDevices_.set(list);
    KRVNLog(this, "{} supported devices available after the list refresh", list.size());
}

bool DMRManager::isSameDevice(const Device& device, const Device& other)
{
    if (!device || !other) {
        return false;
    }
    if (device == other) {
        return true;
    }
    const auto uuid = other->uuid();
    // A missing or empty uuid never matches, otherwise any two devices without one would be taken
    // for the same TV.
    return uuid && !uuid->empty() && device->uuid() == uuid;
}

// Unlike the main refresh, this never touches the current device or the engine, so it can be
// called on its own.
void DMRManager::refreshOtherSupportedAliasDeviceList()
{
    KRVNLog(this, "Refresh the other supported alias devices list");
    const Devices before = otherSupportedAliasDevices();
    Devices list;
    for (const Device& device :
         environment_.deviceLayer->detectedMediaRenderersForAliases(otherSupportedAliasValidAliasses())) {
        if (!device) {
            continue;
        }
        if (!holds(before, device)) {
            KRVNLog(this, "Add a other supported alias device \"{}\": host \"{}\", alias \"{}\", description: {}",
                    orNull(device->friendlyName()), orNull(device->host()), orNull(device->alias()),
                    device->description());
        }
        list.push_back(device);
    }
    list = sortedByFriendlyName(std::move(list));
    for (const Device& device : before) {
        if (!holds(list, device)) {
            KRVNLog(this, "A other supported alias device left \"{}\": host \"{}\", alias \"{}\"",
                    orNull(device->friendlyName()), orNull(device->host()), orNull(device->alias()));
        }
    }
    {
        std::lock_guard lock(mutex_);
        otherSupportedAliasDevicesList_ = list;
    }
    otherSupportedAliasDevices_.set(list);
    KRVNLog(this, "{} other supported alias devices available after the list refresh", list.size());
}

// The index and the element come from two separate copies of the list, so the index fits only
// while no refresh runs in between. Keep this on the main thread, where the refreshes run.
DMRManager::Device DMRManager::getSupportedDeviceWithFriendlyName(const std::optional<std::string>& name) const
{
    const int64_t index = getSupportedDeviceIndexWithFriendlyName(name);
    return index < 0 ? nullptr : supportedDevices()[static_cast<size_t>(index)];
}

int64_t DMRManager::getSupportedDeviceIndexWithFriendlyName(const std::optional<std::string>& name) const
{
    if (!name) {
        return -1;
    }
    const Devices devices = supportedDevices();
    // With several TVs of one name, the first in the sorted list is returned.
    for (size_t index = 0; index < devices.size(); ++index) {
        if (devices[index]->friendlyName() == name) {
            return static_cast<int64_t>(index);
        }
    }
    return -1;
}

// The operation name is used only for the warning. Callers still have to test the result for null.
DMRManager::Device DMRManager::deviceOrCurrent(const Device& device, const char* operation) const
{
    if (device) {
        return device;
    }
    Device current = currentDevice();
    if (!current) {
        KRVNLog(this, "WARNING: No device in {}", operation);
    }
    return current;
}

// --- Receiver-application display settings ---

void DMRManager::sendAppInformationUpdateToDevice(const Device& given)
{
    const Device device = deviceOrCurrent(given, "DMRManager::sendAppInformationUpdateToDevice");
    if (!device) {
        return;
    }
    platform::UserDefaults& defaults = platform::UserDefaults::standardUserDefaults();
    const int64_t abTestScenario = getUserDefaults().integerForKey(KRVNSettingsKeys::kABTestScenario);
    const std::string deviceType = defaults.stringForKey(KRVNSettingsKeys::kDeviceType);
    const std::string storedOrientation = defaults.stringForKey(KRVNSettingsKeys::kOrientation);
    const nlohmann::json aspectRatio = defaults.objectForKey(KRVNSettingsKeys::kAspectRatio);
    // A stored value that is not a string is treated as missing: it neither affects the
    // orientation nor is sent.
    const bool hasAspectRatio = aspectRatio.is_string();

    const bool rotatesItself = doesNativePlayerHandleStreamOrientationOnDevice(device);
    std::string orientation = storedOrientation;
    // A picture wider than tall on a receiver that does not turn the stream itself.
    if (hasAspectRatio && aspectRatio.get<std::string>().starts_with("0") && !rotatesItself) {
        // With the ratio "0.56", "landscape_left" and "landscape_right" both become "portrait",
        // and any other value, an empty one included, becomes "landscape_left". With "1.78" the
        // stored value is sent unchanged.
        orientation = storedOrientation.starts_with("landscape") ? "portrait" : "landscape_left";
    }

    nlohmann::json information = nlohmann::json::object();
    information["deviceType"] = deviceType;
    // Sent as the text "true" or "false", not as a JSON boolean, while the scenario below is sent
    // as a number.
    information["rotateOnDevice"] = rotatesItself ? "true" : "false";
    information["ABTestScenario"] = abTestScenario;
    if (hasAspectRatio) {
        information["aspectRatio"] = aspectRatio;
    }
    information["orientation"] = orientation;
    if (device->sendAppInformationUpdate(information)) {
        KRVNLog(this, "Sent the device type \"{}\" and the orientation \"{}\" to the receiver application",
                deviceType, orientation);
    }
}

bool DMRManager::doesNativePlayerHandleStreamOrientationOnDevice(const Device& given)
{
    const Device device = deviceOrCurrent(given, "DMRManager::doesNativePlayerHandleStreamOrientationOnDevice");
    // A device that gives no answer counts as one that does not turn the stream, so the
    // orientation may be swapped for it.
    return device && device->doesNativePlayerHandleStreamOrientation().value_or(false);
}

bool DMRManager::doesNativePlayerNeedOriginalResolutionOnDevice(const Device& given)
{
    const Device device = deviceOrCurrent(given, "DMRManager::doesNativePlayerNeedOriginalResolutionOnDevice");
    if (!device) {
        return false;
    }
    // Tests whether there is an answer, not whether it is yes: an explicit no from the device also
    // overrides the family trait.
    if (auto answer = device->doesNativePlayerNeedOriginalResolution()) {
        return *answer;
    }
    return F::traitsOf(device->alias()).needsOriginalResolution;
}

// --- Playback policy of the current device ---

bool DMRManager::isCurrentDeviceCMAF()
{
    const Device device = currentDevice();
    // A Chromecast is accepted by its type alone; the device layer is asked only about the others.
    return device
           && (device->mrType() == KRVNMediaRendererTypeChromecast || environment_.deviceLayer->doesSupportCMAF(device));
}

bool DMRManager::doesCurrentDeviceSupport4KResolution() const
{
    const Device device = currentDevice();
    return device && isSamsungAlias(device->alias()) && contains(device->productCap(), "UHD_SCREEN");
}

bool DMRManager::doesCurrentDeviceSupportFastSearch() const
{
    const Device device = currentDevice();
    Text alias = device ? device->alias() : std::nullopt;
    // Covers both no current device and a device without an alias: the alias stored in the shared
    // settings then decides.
    if (!alias) {
        const nlohmann::json stored = sharedSettings().objectForKey(KRVNSettingsKeys::kDeviceAlias);
        if (stored.is_string()) {
            alias = stored.get<std::string>();
        }
    }
    if (!alias) {
        return false;
    }
    const auto& aliases = validAliasesForFastSearch();
    return std::find(aliases.begin(), aliases.end(), *alias) != aliases.end();
}

// The checks run from the narrowest to the widest: frame rate and height limits, LG version cases,
// then the table. An early return is final, so the table cannot overrule it.
bool DMRManager::doesCurrentDeviceSupportCodec(int32_t codec, float andFPS, int32_t andHeight)
{
    const double fps = andFPS;
    const int32_t height = andHeight;
    KRVNLog(this, "doesCurrentDeviceSupportCodec: codec : {} fps : {:f} , streamHeight : {}", codec, fps, height);

    const Device device = currentDevice();
    if (!device) {
        KRVNLog(this, "ERROR: No {} when defining supported media codecs!", "current device");
        return false;
    }
    const Text alias = device->alias();
    if (!alias) {
        KRVNLog(this, "ERROR: No {} when defining supported media codecs!", "current device alias");
        return false;
    }

    // The margin lets 29.97 and 30 through as normal rates, while 50 and 59.94 count as high.
    if (fps > 30.1) {
        if (F::traitsOf(alias).refusesHighFrameRateFiles) {
            KRVNLog(this, "Reject a high-FPS file with FPS of {:f}", fps);
            return false;
        }
        // Both limits must be exceeded: on such a set 720 lines at 50 pass, 1080 lines at 50 are
        // refused and 1080 lines at 25 pass.
        if (height > 720 && isSamsungAlias(alias) && contains(device->productCap(), "Y2013")) {
            KRVNLog(this,
                    "Samsung 2013 TV : Reject a high-FPS and high-Resolution file with FPS of {:f} and hieght {}",
                    fps, height);
            return false;
        }
    }

    const CodecRow row = codecRow(codec);
    CodecRule rule = row.otherAliases;
    std::optional<double> webOSVersion;
    if (isLGAlias(alias)) {
        webOSVersion = device->getDeviceOSVersion();
        if (webOSVersion) {
            const double version = *webOSVersion;
            KRVNLog(this, "LG TV : WebOS version : {:f}", version);
            // 2160 lines at 30 pass on version 3 and fail on version 2; at 60 they fail on every
            // version. A height of exactly 1080 is not affected.
            if (height > 1080 && (fps > 30.1 || version < 3)) {
                KRVNLog(this, "LG TV :Video Frame Rate is unsupported for this 4k video file, fps : {:f}", fps);
                return false;
            }
            // Accepted here without consulting the table. VP9 on version 4 is a yes, while on
            // version 3.5 it falls through to the table's Samsung rule.
            if ((codec == MediaCodecNumberHEVC && version >= 3) || (codec == MediaCodecNumberMSMPEG4v3 && version < 3)
                || (codec == MediaCodecNumberVP9 && version >= 4)) {
                KRVNLog(this, "LG TV : Supported webOS version : {:f} and codec {} combination", version, codec);
                return true;
            }
            rule = row.lgWithVersion;
        } else {
            if (height > 1080) {
                KRVNLog(this, " LG TV : non-WebOS 4k video playback is not supported");
                return false;
            }
            // Without a version the set is judged by its own column, which accepts VP8 and
            // MSMPEG4v3 but refuses RealVideo4 and Cook.
            rule = row.lgWithoutVersion;
        }
    }

    switch (rule) {
    case CodecRule::Any:
        return true;
    case CodecRule::SamsungOrLG:
        KRVNLog(this, "SamsungTV and LGTV specific supported codec {} DeviceAlias : {} ", codec, *alias);
        return isSamsungAlias(alias) || isLGAlias(alias);
    case CodecRule::Samsung:
        KRVNLog(this, "SamsungTV specific supported codec {} DeviceAlias : {} ", codec, *alias);
        return isSamsungAlias(alias);
    case CodecRule::LG:
        KRVNLog(this, "LGTV specific supported codec {} DeviceAlias : {} ", codec, *alias);
        return isLGAlias(alias);
    case CodecRule::NoCast:
        return !F::traitsOf(alias).castCodecRules;
    case CodecRule::NoCastOrArcelik:
        return !(F::traitsOf(alias).castCodecRules || F::traitsOf(alias).arcelikCodecRules);
    // Stands only in the column for LG sets with a version, so the version is set whenever this
    // case is reached.
    case CodecRule::Combination:
        KRVNLog(this, "LG TV : Supported webOS version : {:f} and codec {} combination", webOSVersion.value_or(0),
                codec);
        return true;
    case CodecRule::Refused:
        break;
    }
    // Reached by codec numbers without a row and also by known codecs the table refuses for this
    // device.
    KRVNLog(this, "ERROR: Unknown codec {}", codec);
    return false;
}

// --- Receiver-application operations ---

bool DMRManager::isConnectionRequiredForDevice(const Device& given)
{
    const Device device = deviceOrCurrent(given, "DMRManager::isConnectionRequiredForDevice");
    return device && device->isConnectionRequired().value_or(false);
}

std::optional<std::string> DMRManager::getDLNAuuidForDevice(const Device& given)
{
    const Device device = deviceOrCurrent(given, "DMRManager::getDLNAuuidForDevice");
    if (!device) {
        return std::nullopt;
    }
    // An answer from the device wins over its plain uuid, which serves only when it gives none.
    if (auto answer = device->getDLNAUUID()) {
        return *answer;
    }
    return device->uuid();
}

bool DMRManager::doesNativePlayerExistForDevice(const Device& given)
{
    const Device device = deviceOrCurrent(given, "DMRManager::doesNativePlayerExistForDevice");
    if (!device) {
        return false;
    }
    if (auto answer = device->doesSupportNativePlayerForDevice()) {
        return *answer;
    }
    // Without an answer from the device, the family trait or the Roku type decides;
    // isNativePlayerRequiredForDevice() falls back on the same test.
    return F::traitsOf(device->alias()).hasNativePlayer || device->mrType() == KRVNMediaRendererTypeRoku;
}

bool DMRManager::isNativePlayerRequiredForDevice(const Device& given)
{
    const Device device = deviceOrCurrent(given, "DMRManager::isNativePlayerRequiredForDevice");
    if (!device) {
        return false;
    }
    if (auto answer = device->isNativePlayerRequiredForDevice()) {
        return *answer;
    }
    return F::traitsOf(device->alias()).hasNativePlayer || device->mrType() == KRVNMediaRendererTypeRoku;
}

void DMRManager::isNativePlayerInstalledOnDevice(const Device& given, Completion completionBlock)
{
    // Without a block there is nobody to tell, so the device is not even asked.
    if (!completionBlock) {
        return;
    }
    const Device device = deviceOrCurrent(given, "DMRManager::isNativePlayerInstalledOnDevice");
    if (!device) {
        completionBlock(false);
        return;
    }
    // The block is copied into the handler because the fallback below may still need it. The
    // handler also captures this for its log line, so the manager must still exist when the answer
    // arrives.
    const bool answered = device->isNativePlayerInstalled([this, completionBlock](bool installed) {
        KRVNLog(this, "isNativePlayerInstalled completionBlock");
        completionBlock(installed);
    });
    // The return value says whether the device took the question. If it did not, the answer is
    // given here, and a Roku counts as having the player when it is active.
    if (!answered) {
        completionBlock(device->mrType() == KRVNMediaRendererTypeRoku && device->isActive());
    }
}

bool DMRManager::isNativePlayerReadyOnDevice(const Device& given)
{
    const Device device = deviceOrCurrent(given, "DMRManager::isNativePlayerReadyOnDevice");
    // The default is the opposite of the other queries: a device without an answer counts as
    // ready, but no device at all is not ready.
    return device && device->isNativePlayerReady().value_or(true);
}

void DMRManager::requestNativePlayerInstallationOnDevice(const Device& given)
{
    const Device device = deviceOrCurrent(given, "DMRManager::requestNativePlayerInstallationOnDevice");
    // A device that handles the request itself ends it here. Only an inactive Roku that did not is
    // passed on to the device layer.
    if (!device || device->requestNativePlayerInstallation()) {
        return;
    }
    if (device->mrType() == KRVNMediaRendererTypeRoku && !device->isActive()) {
        environment_.deviceLayer->installRokuPlayerOnDevice(device);
    }
}

void DMRManager::launchNativePlayerIfRequiredOnDevice(const Device& given, Completion completionBlock)
{
    if (!completionBlock) {
        return;
    }
    const Device device = deviceOrCurrent(given, "DMRManager::launchNativePlayerIfRequiredOnDevice");
    if (!device) {
        completionBlock(false);
        return;
    }
    // A device that does not take the call needs no launch, which is reported as success so the
    // caller can go on. No device at all is a failure.
    if (!device->launchNativePlayerIfRequired(completionBlock)) {
        completionBlock(true);
    }
}

void DMRManager::doesNativePlayerSupportAdsOnDevice(const Device& given, Completion completionBlock)
{
    if (!completionBlock) {
        return;
    }
    const Device device = deviceOrCurrent(given, "DMRManager::doesNativePlayerSupportAdsOnDevice");
    // Here a device that does not take the question means no, unlike in the launch above, where it
    // means success.
    if (!device || !device->doesNativePlayerSupportAds(completionBlock)) {
        completionBlock(false);
    }
}

void DMRManager::sendPinToDevice(const Device& given, const std::string& pin, Completion completionBlock)
{
    const Device device = deviceOrCurrent(given, "DMRManager::sendPinToDevice");
    if (!device) {
        // Nothing to pair with: the PIN is not accepted.
        if (completionBlock) {
            completionBlock(false);
        }
        return;
    }
    // The PIN is sent even when the caller wants no result. The empty block is replaced so the
    // device always gets one it can call.
    if (!completionBlock) {
        completionBlock = [](bool) {};
    }
    device->sendPin(pin, std::move(completionBlock));
}

void DMRManager::disableNativePlayerOnDevice(const Device& given)
{
    if (const Device device = deviceOrCurrent(given, "DMRManager::disableNativePlayerOnDevice")) {
        // Changes this device only; supportNativePlayers() and the stored setting keep their
        // values.
        device->setSupportsNativePlayer(false);
    }
}

bool DMRManager::isRokuWithLimitedAccess(const Device& given)
{
    const Device device = deviceOrCurrent(given, "DMRManager::isRokuWithLimitedAccess");
    return device && environment_.deviceLayer->isRokuWithLimitedAccess(device);
}
