#pragma once

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/KRVNDialAppResource.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include <memory>
#include <mutex>

class DialDeviceDelegate;

// A television or streaming stick that answers discovery as a DIAL server, driven as a
// receiver-application device (kind 5). It is made from the plain record that the UPnP
// side builds of the DIAL sighting, and keeps the server's Application-URL only when that
// is an http URL on the server's own address. Its alias is "FIRETVDIAL" for an Amazon
// "AFT" model and "DIAL" for any other.
class DialDevice : public KRVNRendererDevice {
public:
    // Made from a DIAL record; the delegate (the registry) is not owned.
    static std::shared_ptr<DialDevice> initWithDevice(const std::shared_ptr<KRVNRendererDevice>& device,
                                                      std::weak_ptr<DialDeviceDelegate> delegate);

    // The device description URL; none when the record had no readable one.
    Text url() const;
    // A record's location when it reads as an absolute URL.
    static Text parsedURL(const Text& location);
    // The DIAL Application-URL, and the application name of our receiver.
    Text appUrl() const;
    Text dialAppName() const;
    bool isActiveDialDevice() const;
    void setIsActiveDialDevice(bool value);
    std::shared_ptr<DialDeviceDelegate> delegate() const;
    // The host of the description URL; none without one.
    Text ipAddress() const;
    // Decides the alias from the manufacturer and the model name (case-sensitive).
    void assignAlias();

    // The DIAL resource of our receiver application; none without an Application-URL or
    // application name.
    Text applicationResourceURL() const;
    // The application's status (GET) and its launch (POST) on the DIAL server; the
    // completion runs once on the HTTP client's thread. Without a resource it reports a
    // transport error at once.
    void applicationStatus(KRVNDialAppResource::Completion completion) const;
    void launchApplication(KRVNDialAppResource::Completion completion) const;

    KRVNMediaRendererType mrType() const override;
    bool isActive() const override;
    Text iconURL() const override;
    std::optional<bool> isIOSDevice() const override;
    Dictionary descriptionDict() const override;

private:
    DialDevice() = default;
    void sendToApplication(const std::string& method, KRVNDialAppResource::Completion completion) const;

    mutable std::mutex dialMutex_;
    Text url_;
    Text appUrl_;
    Text dialAppName_;
    bool isActiveDialDevice_ = false;
    std::weak_ptr<DialDeviceDelegate> delegate_;
};
