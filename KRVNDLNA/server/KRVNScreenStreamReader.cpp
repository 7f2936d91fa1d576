/*
 * Forwards requests to a stream source held as a raw pointer, which must outlive the reader and
 * its queued pulls. Resets, key-frame requests and idle checks run directly on the calling thread,
 * while reads are posted to the context's executor. setStreamSource has to come before the first
 * request, since without a source nothing is forwarded.
 */
#include "KRVNDLNA/server/KRVNScreenStreamReader.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNHLSClientContext.h"

#include <boost/asio/post.hpp>

std::unique_ptr<KRVNScreenStreamReader> KRVNScreenStreamReader::initwithContext(
    std::shared_ptr<KRVNHLSClientContext> context)
{
    return std::unique_ptr<KRVNScreenStreamReader>(new KRVNScreenStreamReader(std::move(context)));
}

void KRVNScreenStreamReader::resetStream()
{
    if (streamSource_) {
        streamSource_->resetStream();
    }
}

void KRVNScreenStreamReader::requestKeyFrame()
{
    if (streamSource_) {
        streamSource_->requestKeyFrame();
    }
}

bool KRVNScreenStreamReader::isIdle()
{
    return streamSource_ && streamSource_->isIdle().value_or(false);
}

bool KRVNScreenStreamReader::readDataOfLength(uint64_t length, KorvaneTVDelegate::TSDataBlock completionBlock)
{
    if (!streamSource_ || !context_) {
        return false;
    }
    boost::asio::post(context_->pullExecutor(),
                      [source = streamSource_, context = context_, length, block = std::move(completionBlock)]() mutable {
                          // A context closed meanwhile (the session streams through a newer one)
                          // takes nothing from the source: what it took would be dropped, and
                          // missed by the readers of the live context.
                          if (context->isClosed()) {
                              // The empty answer still completes the request:
                              // KRVNScreenClientResponse clears its pull flag only when this block
                              // runs, and would otherwise not pull again.
                              block(KorvaneTVDelegate::Bytes(), false);
                              return;
                          }
                          if (!source->readDataOfLength(length, std::move(block))) {
                              KRVNLog(KRVNLogClass<KRVNScreenStreamReader>(),
                                      "WARNING: the stream source does not read transport-stream data");
                          }
                      });
    // True means the pull is queued, not that data will come.
    return true;
}
