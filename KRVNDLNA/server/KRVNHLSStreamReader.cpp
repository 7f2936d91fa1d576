/*
 * Makes segment readers that hold their client context only weakly, so that a reader does not
 * extend its context's life.
 */
#include "KRVNDLNA/server/KRVNHLSStreamReader.h"

#include "KRVNCommon/KRVNLog.h"

std::shared_ptr<KRVNHLSStreamReader> KRVNHLSStreamReader::initWithContext(std::weak_ptr<KRVNHLSClientContext> context)
{
    return std::make_shared<KRVNHLSStreamReader>(std::move(context));
}

void KRVNHLSStreamReader::prebuffer()
{
    KRVNLog(this, "ERROR: segments cannot be prebuffered: the segment reader is not available yet");
}
