/*
 * Fetches one JSON array from the storage and hands it to the caller, logging its entries on the
 * way. The fetch is asynchronous: fetch() returns at once, and the lambda carries its own copies
 * of the callbacks and log names until the result comes.
 */
#include "KRVNDLNA/receivers/samsung-lg/ReceiverSupportList.h"

#include "KRVNCommon/KRVNJSON.h"
#include "KRVNCommon/KRVNLog.h"
#include "platform/JsonText.h"

void ReceiverSupportList::fetch(const KRVNMakerStorage::Options& storage, const std::string& object, Naming naming,
                                std::function<void(nlohmann::json)> arrived, std::function<void()> done)
{
    KRVNMakerStorage(storage).fetchObject(object, [naming, arrived, done](KRVNMakerStorage::Result result) {
        // The destructor runs `done` on whichever return is taken, after `arrived` has had the
        // list. A new early return needs no call of its own.
        struct Finally {
            std::function<void()> run;
            ~Finally()
            {
                if (run) run();
            }
        } finally{done};
        const auto logger = KRVNLogClass<ReceiverSupportList>();
        if (!result.body) {
            KRVNLog(logger, "Failed to download {} support list with error: {}", naming.list, result.error);
            return;
        }
        KRVNLog(logger, "{} : downloaded {} bytes", naming.operation, result.body->size());
        auto list = KRVNJSON::parse(*result.body);
        if (list.is_discarded()) {
            KRVNLog(logger, "Error parsing JSON: the {} support list is not JSON", naming.list);
            return;
        }
        // Valid JSON of another kind, an object for example, ends here without a log line and
        // without `arrived`.
        if (!list.is_array()) return;
        for (const auto& entry : list)
            KRVNLog(logger, "{} : {} [{}]", naming.operation, naming.entry, platform::JsonText::dump(entry));
        if (arrived) arrived(std::move(list));
    });
}
