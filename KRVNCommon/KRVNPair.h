#pragma once

#include <optional>
#include <string>

// A name/value pair of a web-method reply: `one` and `two`, also read as ID and name.
// Either may be absent (an empty element).
class KRVNPair {
public:
    KRVNPair() = default;
    KRVNPair(std::optional<std::string> one, std::optional<std::string> two)
        : one_(std::move(one)), two_(std::move(two))
    {
    }
    static KRVNPair pairWithOne(std::optional<std::string> one, std::optional<std::string> two)
    {
        return KRVNPair(std::move(one), std::move(two));
    }

    const std::optional<std::string>& one() const { return one_; }
    void setOne(std::optional<std::string> value) { one_ = std::move(value); }
    const std::optional<std::string>& two() const { return two_; }
    void setTwo(std::optional<std::string> value) { two_ = std::move(value); }
    const std::optional<std::string>& ID() const { return one_; }
    void setID(std::optional<std::string> value) { one_ = std::move(value); }
    const std::optional<std::string>& name() const { return two_; }
    void setName(std::optional<std::string> value) { two_ = std::move(value); }

    // "Pair (<one>, <two>)", an absent value written "(null)".
    std::string description() const;

    bool operator==(const KRVNPair&) const = default;

private:
    std::optional<std::string> one_;
    std::optional<std::string> two_;
};
