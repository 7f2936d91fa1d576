#pragma once

#include "KRVNCommon/KRVNMakerStorage.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

// The list that decides which televisions our receiver application supports, kept in the
// maker's storage as a JSON array (of webOS releases, of model-year codes): fetched over
// the storage's verified HTTPS, parsed, each entry logged. A failed fetch, a body that is
// not JSON and any JSON value but an array give no list.
class ReceiverSupportList {
public:
    // How the log lines name the list ("LG Native app"), the fetching operation
    // ("downloadLGNativeAppSupportFile") and an entry ("supportedVersion").
    struct Naming {
        std::string list;
        std::string operation;
        std::string entry;
    };

    // `arrived` runs with the array when one came; `done` (when given) runs once the fetch
    // has ended either way. Both on the HTTP client's completion queue.
    static void fetch(const KRVNMakerStorage::Options& storage, const std::string& object, Naming naming,
                      std::function<void(nlohmann::json)> arrived, std::function<void()> done = {});
};
