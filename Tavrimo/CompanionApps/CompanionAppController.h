#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"

#include <QObject>
#include <QString>

// What a companion-application screen shows: its heading with the application's name, the
// address of the store page that its QR code leads to, and the instruction under the code.
// The store addresses are settings (standard user defaults "androidAppStoreURL" and
// "iOSAppStoreURL"), with the maker's pages when unset. The texts are computed when the
// platform is set, which the view does once as it is made.
class CompanionAppController : public QObject {
    Q_OBJECT
    Q_PROPERTY(Platform platform READ platform WRITE setPlatform NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString instruction READ instruction NOTIFY changed)
    Q_PROPERTY(QString storeAddress READ storeAddress NOTIFY changed)

public:
    enum Platform { Android, IOS };
    Q_ENUM(Platform)

    static constexpr const char* kAndroidStoreKey = KRVNSettingsKeys::kAndroidAppStoreURL;
    static constexpr const char* kIOSStoreKey = KRVNSettingsKeys::kIOSAppStoreURL;
    static constexpr const char* kAndroidStoreDefault =
        "https://play.google.com/store/apps/details?id=com.korvane.tvcompanion";
    static constexpr const char* kIOSStoreDefault = "https://apps.apple.com/app/korvanetv-companion/id1600000000";

    explicit CompanionAppController(QObject* parent = nullptr);

    Platform platform() const { return platform_; }
    void setPlatform(Platform platform);

    QString title() const { return title_; }
    QString instruction() const { return instruction_; }
    QString storeAddress() const { return storeAddress_; }

signals:
    void changed();

private:
    void update();

    Platform platform_ = Android;
    QString title_;
    QString instruction_;
    QString storeAddress_;
};
