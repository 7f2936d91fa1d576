/*
 * Finds arguments by exact, case-sensitive name; the pointer returned points into the
 * description's own list and is null for an unknown name.
 */
#include "KRVNDLNA/upnp/PLT_ActionDesc.h"

PLT_ActionDesc::PLT_ActionDesc(PLT_Service* service, std::string name, std::vector<Argument> arguments)
    : service_(service), name_(std::move(name)), arguments_(std::move(arguments))
{
}

const PLT_ActionDesc::Argument* PLT_ActionDesc::GetArgumentDesc(const std::string& name) const
{
    for (const auto& argument : arguments_) {
        if (argument.name == name) return &argument;
    }
    return nullptr;
}
