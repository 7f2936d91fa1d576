#pragma once

#include <mutex>
#include <optional>

// The environment a test or the application installs for a model's shared instance,
// read when that instance is made. One per environment type.
template <class Environment>
class InstalledEnvironment {
public:
    static void set(Environment environment)
    {
        std::lock_guard lock(mutex());
        slot() = std::move(environment);
    }
    static std::optional<Environment> get()
    {
        std::lock_guard lock(mutex());
        return slot();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::optional<Environment>& slot()
    {
        static std::optional<Environment> environment;
        return environment;
    }
};
