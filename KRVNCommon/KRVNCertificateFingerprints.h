#pragma once

#include <optional>
#include <string>

namespace platform {
class UserDefaults;
}

// The fingerprints of the certificates that devices presented, one per device key (a
// device's own identifier, or its address and port), kept in a settings suite of its own
// (a file of mode 0600 in the settings folder). What a change means is the caller's
// policy: a family whose devices keep their certificate may refuse a new one, a family
// whose devices renew theirs only logs it.
class KRVNCertificateFingerprints {
public:
    // The store kept in the settings suite of that name.
    explicit KRVNCertificateFingerprints(const std::string& suiteName);

    // The SHA-256 fingerprint of a certificate's DER bytes: 64 lower-case hex digits.
    static std::string fingerprintOfCertificate(const std::string& der);

    std::optional<std::string> fingerprintForKey(const std::string& key) const;
    // Stores the fingerprint under the key and answers the one stored before (none at the
    // first sight of the key).
    std::optional<std::string> recordFingerprint(const std::string& key, const std::string& fingerprint);

private:
    platform::UserDefaults& suite_;
};
