#include "KRVNDLNA/upnp/PLT_Service.h"

#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/UPnPText.h"
#include "KRVNDLNA/upnp/UPnPXml.h"

PLT_Service::PLT_Service(std::weak_ptr<PLT_DeviceData> device, std::string serviceType, std::string serviceId,
                         std::string scpdUrl, std::string controlUrl, std::string eventSubUrl)
    : device_(std::move(device)), serviceType_(std::move(serviceType)), serviceId_(std::move(serviceId)),
      scpdUrl_(std::move(scpdUrl)), controlUrl_(std::move(controlUrl)), eventSubUrl_(std::move(eventSubUrl))
{
}

namespace {

std::optional<UPnPUrl> absolute(const std::weak_ptr<PLT_DeviceData>& weakDevice, const std::string& reference)
{
    const auto device = weakDevice.lock();
    if (!device) return std::nullopt;
    return device->NormalizeURL(reference);
}

} // namespace

std::optional<UPnPUrl> PLT_Service::GetAbsoluteSCPDURL() const
{
    return absolute(device_, scpdUrl_);
}

std::optional<UPnPUrl> PLT_Service::GetAbsoluteControlURL() const
{
    return absolute(device_, controlUrl_);
}

std::optional<UPnPUrl> PLT_Service::GetAbsoluteEventSubURL() const
{
    return absolute(device_, eventSubUrl_);
}

NPT_Result PLT_Service::SetSCPDXML(const std::string& xml)
{
    pugi::xml_document document;
    if (!UPnPXml::parse(xml, document)) return NPT_FAILURE;
    const pugi::xml_node root = document.document_element();
    if (!UPnPText::iequals(UPnPXml::localName(root), "scpd")) return NPT_FAILURE;

    std::vector<std::shared_ptr<PLT_ActionDesc>> actions;
    std::vector<std::unique_ptr<PLT_StateVariable>> variables;
    for (pugi::xml_node action = UPnPXml::firstElement(UPnPXml::child(root, "actionList")); action;
         action = action.next_sibling()) {
        if (action.type() != pugi::node_element || UPnPXml::localName(action) != "action") continue;
        const std::string name = UPnPXml::childText(action, "name");
        if (name.empty()) return NPT_FAILURE;
        std::vector<PLT_ActionDesc::Argument> arguments;
        for (pugi::xml_node argument = UPnPXml::firstElement(UPnPXml::child(action, "argumentList")); argument;
             argument = argument.next_sibling()) {
            if (argument.type() != pugi::node_element || UPnPXml::localName(argument) != "argument") continue;
            PLT_ActionDesc::Argument entry;
            entry.name = UPnPXml::childText(argument, "name");
            entry.out = UPnPText::iequals(UPnPXml::childText(argument, "direction"), "out");
            entry.retval = static_cast<bool>(UPnPXml::child(argument, "retval"));
            entry.relatedStateVariable = UPnPXml::childText(argument, "relatedStateVariable");
            if (entry.name.empty()) return NPT_FAILURE;
            arguments.push_back(std::move(entry));
        }
        actions.push_back(std::make_shared<PLT_ActionDesc>(this, name, std::move(arguments)));
    }
    for (pugi::xml_node variable = UPnPXml::firstElement(UPnPXml::child(root, "serviceStateTable")); variable;
         variable = variable.next_sibling()) {
        if (variable.type() != pugi::node_element || UPnPXml::localName(variable) != "stateVariable") continue;
        const std::string name = UPnPXml::childText(variable, "name");
        if (name.empty()) return NPT_FAILURE;
        const char* sendEvents = variable.attribute("sendEvents").as_string("yes");
        auto entry = std::make_unique<PLT_StateVariable>(this, name, UPnPXml::childText(variable, "dataType"),
                                                         UPnPText::iequals(sendEvents, "yes"));
        std::vector<std::string> allowed;
        for (pugi::xml_node value = UPnPXml::firstElement(UPnPXml::child(variable, "allowedValueList")); value;
             value = value.next_sibling()) {
            if (value.type() == pugi::node_element && UPnPXml::localName(value) == "allowedValue")
                allowed.emplace_back(UPnPText::trim(UPnPXml::text(value)));
        }
        entry->SetAllowedValues(std::move(allowed));
        entry->SetDefaultValue(UPnPXml::childText(variable, "defaultValue"));
        variables.push_back(std::move(entry));
    }
    actions_ = std::move(actions);
    variables_ = std::move(variables);
    described_ = true;
    return NPT_SUCCESS;
}

std::shared_ptr<PLT_ActionDesc> PLT_Service::FindActionDesc(const std::string& name) const
{
    for (const auto& action : actions_) {
        if (action->GetName() == name) return action;
    }
    return nullptr;
}

PLT_StateVariable* PLT_Service::FindStateVariable(const std::string& name, bool ignoreCase) const
{
    for (const auto& variable : variables_) {
        if (ignoreCase ? UPnPText::iequals(variable->GetName(), name) : variable->GetName() == name)
            return variable.get();
    }
    return nullptr;
}

bool PLT_Service::IsSubscribable() const
{
    for (const auto& variable : variables_) {
        if (variable->IsSendingEvents()) return true;
    }
    return false;
}
