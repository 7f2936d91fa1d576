#pragma once

#include <functional>

// A collaborator an environment may give: the given one, else the process's shared one,
// looked up each time it is asked for. For shared instances that must not be made before
// they are first needed (making one starts a thread or a window) or that may be another
// one on the next call; anything else is filled in once where its environment is taken.
template <class T>
std::function<T&()> givenOrShared(T* given, T& (*shared)())
{
    if (given) {
        return [given]() -> T& { return *given; };
    }
    return shared;
}
