/*
 * Keeps one string per key in a settings suite. recordFingerprint() reads the old value, writes
 * the new one if it differs and returns the old one for the caller to compare.
 */
#include "KRVNCommon/KRVNCertificateFingerprints.h"

#include "KRVNCommon/KRVNSecurityUtils.h"
#include "platform/UserDefaults.h"

#include <mutex>

KRVNCertificateFingerprints::KRVNCertificateFingerprints(const std::string& suiteName)
    : suite_(platform::UserDefaults::suite(suiteName))
{
}

std::string KRVNCertificateFingerprints::fingerprintOfCertificate(const std::string& der)
{
    return KRVNSecurityUtils::stringToSha256(der);
}

std::optional<std::string> KRVNCertificateFingerprints::fingerprintForKey(const std::string& key) const
{
    const auto value = suite_.objectForKey(key);
    // A value that is not a string counts as none, so recordFingerprint() overwrites it.
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

std::optional<std::string> KRVNCertificateFingerprints::recordFingerprint(const std::string& key,
                                                                         const std::string& fingerprint)
{
    static std::mutex mutex; // one reading and writing at a time, across stores
    std::lock_guard lock(mutex);
    auto previous = fingerprintForKey(key);
    // An empty previous value differs from any fingerprint, so a first sight is stored too; an
    // unchanged one causes no write.
    if (previous != fingerprint) {
        suite_.setString(key, fingerprint);
        suite_.synchronize();
    }
    return previous;
}
