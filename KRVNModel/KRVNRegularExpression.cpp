/*
 * Wraps ICU's regular expressions behind a type the header leaves incomplete, so that code
 * including the header needs no ICU headers. compile() makes the pattern once, and find() then
 * gives each search its own matcher and reports a failed or overlong search as none rather than as
 * no match.
 */
#include "KRVNModel/KRVNRegularExpression.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

struct KRVNRegularExpression::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

KRVNRegularExpression::KRVNRegularExpression(std::string pattern, std::unique_ptr<Compiled> compiled)
    : pattern_(std::move(pattern)), compiled_(std::move(compiled))
{
}

// Defined here, where Compiled is complete; the unique_ptr member could not delete an incomplete
// type from the header.
KRVNRegularExpression::~KRVNRegularExpression() = default;

std::unique_ptr<KRVNRegularExpression> KRVNRegularExpression::compile(const std::string& pattern, std::string* error)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    auto compiled = std::make_unique<Compiled>();
    compiled->pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
    if (U_FAILURE(status) || !compiled->pattern) {
        if (error) {
            *error = std::string(u_errorName(status)) + " at offset " + std::to_string(where.offset);
        }
        return nullptr;
    }
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    return std::unique_ptr<KRVNRegularExpression>(new KRVNRegularExpression(pattern, std::move(compiled)));
}

std::optional<bool> KRVNRegularExpression::find(const std::string& text) const
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    // A pattern is shared; each search has its own matcher.
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher) {
        return std::nullopt;
    }
    // Has to be set before find(), which then fails with an error status once the limit is
    // reached.
    matcher->setTimeLimit(kTimeLimitSteps, status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    const bool found = matcher->find(status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return found;
}
