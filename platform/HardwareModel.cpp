#include "platform/HardwareModel.h"

#include <fstream>

namespace platform {

std::optional<std::string> HardwareModel::modelIdentifier()
{
    std::ifstream in("/sys/class/dmi/id/product_name");
    std::string model;
    if (!in || !std::getline(in, model)) {
        return std::nullopt;
    }
    while (!model.empty() && (model.back() == ' ' || model.back() == '\r')) {
        model.pop_back();
    }
    if (model.empty()) {
        return std::nullopt;
    }
    return model;
}

} // namespace platform
