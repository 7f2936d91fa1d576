#pragma once

#include <string>

// Opens web pages in the user's browser. Screens and models open every address through
// the shared opener, so that a test can put a recording one in its place.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual void openURL(const std::string& url) = 0;

    // The installed opener, else the system's (KRVNTools::openURL: http, https and mailto
    // addresses, handed to the user's default handler).
    static UrlOpener& shared();
    // Installs an opener (it must outlive its installation); nullptr restores the system's.
    static void setShared(UrlOpener* opener);
};
