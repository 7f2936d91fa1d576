#include "KRVNDLNA/renderer/KRVNRendererMediaModel.h"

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
    return installed();
}

void KRVNRendererMediaModel::install(std::shared_ptr<KRVNRendererMediaModel> model)
{
    std::lock_guard lock(modelMutex());
    installed() = std::move(model);
}
