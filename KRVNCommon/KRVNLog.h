#pragma once

// The one log of the whole program. `_KRVNLog` is the plain call; `KRVNLog` is the
// convenience every component uses, with fmt-style formatting:
//     KRVNLog(this, "Renderer {} answered {}", name, code);   // "[Class:0x…] Renderer …"
//     KRVNLog(nullptr, "Mirroring started");                    // no sender prefix
//     KRVNLog(KRVNLogClass<KRVNHTTPServer>(), "…");             // a class as sender

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

// Who logs a message: the name of its class and its address.
struct KRVNLogSender {
    std::string className;
    const void* address = nullptr;
};

// Appends the message to the program's log, prefixed with "[Class:address] " when a
// sender is given; echoed to standard error while echo is on or forceStderr is set.
void _KRVNLog(const KRVNLogSender* sender, const std::string& message, bool forceStderr);

// Like _KRVNLog, for the few lines that mark the program's and a session's start and end:
// no flood keeps them out of the log.
void _KRVNLogLandmark(const KRVNLogSender* sender, const std::string& message);

// The readable name of a type as the log shows it: namespaces stripped.
std::string KRVNLogTypeName(const std::type_info& type);

template <class T>
KRVNLogSender KRVNLogSenderOf(const T* object)
{
    if constexpr (std::is_polymorphic_v<T>) {
        return {KRVNLogTypeName(typeid(*object)), dynamic_cast<const void*>(object)};
    } else {
        return {KRVNLogTypeName(typeid(T)), object};
    }
}

// A class as sender: its own name and the address of its type information.
template <class T>
KRVNLogSender KRVNLogClass()
{
    return {KRVNLogTypeName(typeid(T)), &typeid(T)};
}

template <class... Args>
void KRVNLog(std::nullptr_t, fmt::format_string<Args...> format, Args&&... args)
{
    _KRVNLog(nullptr, fmt::format(format, std::forward<Args>(args)...), false);
}

template <class... Args>
void KRVNLog(const KRVNLogSender& sender, fmt::format_string<Args...> format, Args&&... args)
{
    _KRVNLog(&sender, fmt::format(format, std::forward<Args>(args)...), false);
}

template <class T, class... Args>
    requires(!std::is_same_v<std::remove_cv_t<T>, KRVNLogSender>)
void KRVNLog(const T* sender, fmt::format_string<Args...> format, Args&&... args)
{
    if (!sender) {
        _KRVNLog(nullptr, fmt::format(format, std::forward<Args>(args)...), false);
        return;
    }
    const KRVNLogSender named = KRVNLogSenderOf(sender);
    _KRVNLog(&named, fmt::format(format, std::forward<Args>(args)...), false);
}

template <class... Args>
void KRVNLogLandmark(std::nullptr_t, fmt::format_string<Args...> format, Args&&... args)
{
    _KRVNLogLandmark(nullptr, fmt::format(format, std::forward<Args>(args)...));
}

template <class T, class... Args>
void KRVNLogLandmark(const T* sender, fmt::format_string<Args...> format, Args&&... args)
{
    if (!sender) {
        _KRVNLogLandmark(nullptr, fmt::format(format, std::forward<Args>(args)...));
        return;
    }
    const KRVNLogSender named = KRVNLogSenderOf(sender);
    _KRVNLogLandmark(&named, fmt::format(format, std::forward<Args>(args)...));
}
