#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

// Reading JSON text that came from outside the program (televisions, receiver
// applications, the maker's services). The text is refused when its arrays and objects
// nest deeper than kMaxDepth: the library reads any depth, but copying, comparing and
// writing a value recurse once per level, and a few hundred kilobytes of "[" nest deep
// enough to overflow a thread's stack there.
class KRVNJSON {
public:
    static constexpr size_t kMaxDepth = 128;

    // The value of the text; a discarded value (is_discarded()) when it is no JSON or
    // nests too deep, with the reason in `error` when one is given.
    static nlohmann::json parse(std::string_view text, std::string* error = nullptr);

    // How deep the arrays and objects of the text nest, counted outside its strings (0 for
    // a text without any). For a text that is no JSON the count is of its brackets.
    static size_t nestingDepth(std::string_view text);
};
