/*
 * Keeps the process-wide media model and answers the playback task's item questions by forwarding
 * them to the media item or its main resource. current() prefers the installed model and otherwise
 * builds one shared default on first use; both it and install() work under one mutex. The item
 * methods turn a null item into an empty answer, or into no action for the setters.
 */
#include "KRVNDLNA/renderer/KRVNRendererMediaModel.h"

#include "KRVNDLNA/renderer/KRVNMediaItemRendererModel.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"

#include <mutex>

namespace {

std::mutex& modelMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The slot starts out null, meaning that no model is installed. Callers hold modelMutex() while
// they use the reference.
std::shared_ptr<KRVNRendererMediaModel>& installedMediaModel()
{
    static std::shared_ptr<KRVNRendererMediaModel> model;
    return model;
}

} // namespace

// Returns a shared pointer by value, so a caller's model stays alive even if another thread
// installs a different one meanwhile.
std::shared_ptr<KRVNRendererMediaModel> KRVNRendererMediaModel::current()
{
    std::lock_guard lock(modelMutex());
    if (installedMediaModel()) return installedMediaModel();
    // Threads still running at exit copy it: it must outlive them.
    static const auto* itemModel = new std::shared_ptr<KRVNRendererMediaModel>(
        std::make_shared<KRVNMediaItemRendererModel>()); // never released
    return *itemModel;
}

void KRVNRendererMediaModel::install(std::shared_ptr<KRVNRendererMediaModel> model)
{
    std::lock_guard lock(modelMutex());
    // Null brings the default model back, because current() falls through to it. The replaced
    // model may be destroyed here with the mutex held, so its destructor must not call current()
    // or install().
    installedMediaModel() = std::move(model);
}

// ---------------------------------------------------------------------------------------
// The playback task's questions, over the media-item classes

std::optional<std::string> KRVNRendererMediaModel::uri(const Item& item) const
{
    return item ? item->uri() : std::nullopt;
}

std::optional<std::string> KRVNRendererMediaModel::filename(const Item& item) const
{
    return item ? item->filename() : std::nullopt;
}

int32_t KRVNRendererMediaModel::appType(const Item& item) const
{
    return item ? item->appType() : 0;
}

std::string KRVNRendererMediaModel::guessedContentType(const Item& item) const
{
    return item ? item->guessedContentType() : std::string();
}

std::optional<std::string> KRVNRendererMediaModel::mainResourceContentType(const Item& item) const
{
    // Only the item is checked for null. The main resource is dereferenced directly here and in
    // the methods below, so an item must have one.
    return item ? item->mainResource()->contentType() : std::nullopt;
}

void KRVNRendererMediaModel::setMainResourceContentType(const Item& item, const std::optional<std::string>& contentType)
{
    if (item) item->mainResource()->setContentType(contentType);
}

std::optional<std::string> KRVNRendererMediaModel::mainResourceDLNA_PN(const Item& item) const
{
    return item ? item->mainResource()->DLNA_PN() : std::nullopt;
}

void KRVNRendererMediaModel::setMainResourceDLNA_PN(const Item& item, const std::optional<std::string>& dlnaPN)
{
    if (item) item->mainResource()->setDLNA_PN(dlnaPN);
}

void KRVNRendererMediaModel::setMainResourceIsHLSProxy(const Item& item, bool value)
{
    if (item) item->mainResource()->setIsHLSProxy(value);
}

std::string KRVNRendererMediaModel::didlForURI(const Item& item, const std::string& uri,
                                               const KRVNMediaRendererInfo* renderer)
{
    return item ? item->getDidlForURI(uri, renderer) : std::string();
}
