#include "KRVNDLNA/renderer/KRVNRendererMediaModel.h"

#include "KRVNDLNA/renderer/KRVNMediaItemRendererModel.h"

#include <mutex>

namespace {

std::mutex& modelMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<KRVNRendererMediaModel>& installed()
{
    static std::shared_ptr<KRVNRendererMediaModel> model;
    return model;
}

} // namespace

std::shared_ptr<KRVNRendererMediaModel> KRVNRendererMediaModel::current()
{
    std::lock_guard lock(modelMutex());
    if (installed()) return installed();
    static const auto itemModel = std::make_shared<KRVNMediaItemRendererModel>();
    return itemModel;
}

void KRVNRendererMediaModel::install(std::shared_ptr<KRVNRendererMediaModel> model)
{
    std::lock_guard lock(modelMutex());
    installed() = std::move(model);
}
