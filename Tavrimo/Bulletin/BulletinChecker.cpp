#include "Tavrimo/Bulletin/BulletinChecker.h"

#include "KRVNCommon/KRVNObjCTools.h"

BulletinChecker& BulletinChecker::shared()
{
    static auto* checker = new BulletinChecker(); // never released
    return *checker;
}

void BulletinChecker::checkForBulletin(ScreenBinding* screen)
{
    if (!screen) {
        return;
    }
    KRVNObjCTools::log("Bulletin check: the bulletin feed is not read yet; no bulletin is due");
}
