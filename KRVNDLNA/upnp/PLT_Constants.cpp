/*
 * Gives out the process-wide settings and swaps the User-Agent under a mutex; a change makes a new
 * string, so holders of the earlier pointer keep reading the old text.
 */
#include "KRVNDLNA/upnp/PLT_Constants.h"

PLT_Constants& PLT_Constants::GetInstance()
{
    static PLT_Constants* instance = new PLT_Constants(); // never destroyed: used until exit
    return *instance;
}

PLT_Constants::PLT_Constants() : userAgent_(std::make_shared<const std::string>(kStackUserAgent)) {}

std::shared_ptr<const std::string> PLT_Constants::GetDefaultUserAgent() const
{
    std::lock_guard lock(mutex_);
    return userAgent_;
}

void PLT_Constants::SetDefaultUserAgent(const std::string& userAgent)
{
    std::lock_guard lock(mutex_);
    userAgent_ = std::make_shared<const std::string>(userAgent);
}
