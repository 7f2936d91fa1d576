#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace platform {

// Resolves a collaborator an environment struct may leave empty, once, in its owner's
// constructor: the function returns the given collaborator, or else looks up the process's
// own each time it is called. The lookup stays in the function because the process's own
// may be made later in the start (or only when first used), or be replaced while the
// program runs.
template <typename T>
std::function<T&()> givenOrOwn(T* given, T& (*own)())
{
    if (given) {
        return [given]() -> T& { return *given; };
    }
    return own;
}

template <typename T>
std::function<std::shared_ptr<T>()> givenOrOwn(std::shared_ptr<T> given, std::shared_ptr<T> (*own)())
{
    if (given) {
        return [given = std::move(given)] { return given; };
    }
    return own;
}

// A value the environment may give, or the process's own, computed each time it is asked.
template <typename Result, typename Value>
std::function<Result()> givenOrOwn(const std::optional<Value>& given, Result (*own)())
{
    if (given) {
        return [value = Result(*given)] { return value; };
    }
    return own;
}

} // namespace platform
