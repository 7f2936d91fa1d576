#pragma once

#include <cstdlib>
#include <memory>

namespace platform {

// Frees what libxcb hands over (replies, errors) with free(), as libxcb asks.
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};

// One reply (or error) of libxcb, owned.
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

} // namespace platform
