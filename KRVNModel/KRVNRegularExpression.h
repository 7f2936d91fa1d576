#pragma once

#include <memory>
#include <optional>
#include <string>

// A compiled ICU regular expression that is searched for in texts (case-sensitive,
// anchors only where the pattern has them). The expressions come from a list that may be
// downloaded, so every search runs with a time limit. Immutable once made; one object
// may be searched from several threads at once.
class KRVNRegularExpression {
public:
    // None (and the reason in `error`) when the pattern is no valid expression.
    static std::unique_ptr<KRVNRegularExpression> compile(const std::string& pattern, std::string* error = nullptr);
    ~KRVNRegularExpression();
    KRVNRegularExpression(const KRVNRegularExpression&) = delete;
    KRVNRegularExpression& operator=(const KRVNRegularExpression&) = delete;

    const std::string& pattern() const { return pattern_; }
    // Whether the expression is found somewhere in the text; none when the search ran
    // out of time or failed.
    std::optional<bool> find(const std::string& text) const;

    // The search's limit, in steps of ICU's matching engine (a step takes very roughly a
    // millisecond): enough for any sane expression over a model name.
    static constexpr int kTimeLimitSteps = 100;

private:
    struct Compiled;
    KRVNRegularExpression(std::string pattern, std::unique_ptr<Compiled> compiled);

    std::string pattern_;
    std::unique_ptr<Compiled> compiled_;
};
