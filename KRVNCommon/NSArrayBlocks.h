#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Array operations used across the device layer.
class NSArrayBlocks {
public:
    template <class T, class F>
    static void forEach(const std::vector<T>& array, F&& block)
    {
        for (const T& element : array) {
            block(element);
        }
    }
    // The elements for which the block answers true; none for an empty array.
    template <class T, class F>
    static std::optional<std::vector<T>> where(const std::vector<T>& array, F&& block)
    {
        if (array.empty()) {
            return std::nullopt;
        }
        std::vector<T> result;
        for (const T& element : array) {
            if (block(element)) {
                result.push_back(element);
            }
        }
        return result;
    }
    // The block's results in order; none for an empty array.
    template <class T, class F>
    static auto select(const std::vector<T>& array, F&& block) -> std::optional<std::vector<decltype(block(array[0]))>>
    {
        if (array.empty()) {
            return std::nullopt;
        }
        std::vector<decltype(block(array[0]))> result;
        for (const T& element : array) {
            result.push_back(block(element));
        }
        return result;
    }
    // The first element for which the block answers true.
    template <class T, class F>
    static std::optional<T> singleOrDefault(const std::vector<T>& array, F&& block)
    {
        for (const T& element : array) {
            if (block(element)) {
                return element;
            }
        }
        return std::nullopt;
    }

    // Whether some string of the argument equals some element (exact comparison).
    static bool containsStringFromArray(const std::vector<std::string>& array, const std::vector<std::string>& strings);
    // Whether an element equals the string, exactly or under Unicode case folding.
    static bool containsNSString(const std::vector<std::string>& array, const std::string& string, bool caseSensitive);
    // The first expression, in order, that matches somewhere in the string (ICU syntax,
    // not anchored); expressions that do not compile are logged and passed over.
    static std::optional<std::string> firstRegexMatchingString(const std::vector<std::string>& array,
                                                               const std::string& string);
    // ("a", "b"); "()" for an empty array.
    static std::string descriptionsOfItemsInOneLine(const std::vector<std::string>& array);
};
