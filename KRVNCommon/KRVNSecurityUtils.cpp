/*
 * Hashes a text with OpenSSL's EVP functions and spells the digest in hexadecimal; the three
 * methods differ only in the algorithm.
 */
#include "KRVNCommon/KRVNSecurityUtils.h"

#include <openssl/evp.h>

namespace {

std::string hexDigest(const EVP_MD* method, const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest gives an empty string, which callers must not take for a hash.
    if (EVP_Digest(text.data(), text.size(), digest, &length, method, nullptr) != 1) {
        return "";
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string result;
    result.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first: 0xA3 becomes "a3".
        result.push_back(digits[digest[i] >> 4]);
        result.push_back(digits[digest[i] & 0x0F]);
    }
    return result;
}

} // namespace

std::string KRVNSecurityUtils::stringToSha1(const std::string& string) { return hexDigest(EVP_sha1(), string); }

std::string KRVNSecurityUtils::stringToMD5(const std::string& string) { return hexDigest(EVP_md5(), string); }

std::string KRVNSecurityUtils::stringToSha256(const std::string& string) { return hexDigest(EVP_sha256(), string); }
