#include "KRVNCommon/KRVNObjCTools.h"

#include "KRVNCommon/KRVNLog.h"

void KRVNObjCTools::log(const std::string& message)
{
    const KRVNLogSender sender = KRVNLogClass<KRVNObjCTools>();
    _KRVNLog(&sender, message, false);
}
