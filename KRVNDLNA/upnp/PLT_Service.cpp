/*
 * Holds what is known about one UPnP service: its type, its URLs and, once SetSCPDXML has
 * succeeded, the actions and state variables parsed from its description. URLs are stored as given
 * and resolved against the owning device on each request. The lookups at the end search the parsed
 * lists, so on a new service they find nothing until a description is accepted. The mutex guards
 * the type string, which ForceVersion can rewrite later.
 */
#include "KRVNDLNA/upnp/PLT_Service.h"

#include <cmath>

#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/UPnPText.h"
#include "KRVNDLNA/upnp/UPnPXml.h"

// The device is held weakly, so a service does not keep its device alive.
PLT_Service::PLT_Service(std::weak_ptr<PLT_DeviceData> device, std::string serviceType, std::string serviceId,
                         std::string scpdUrl, std::string controlUrl, std::string eventSubUrl)
    : device_(std::move(device)), serviceType_(std::move(serviceType)), serviceId_(std::move(serviceId)),
      scpdUrl_(std::move(scpdUrl)), controlUrl_(std::move(controlUrl)), eventSubUrl_(std::move(eventSubUrl))
{
}

std::string PLT_Service::GetServiceType() const
{
    // The copy is made under the lock, so a caller never sees a string ForceVersion is halfway
    // through replacing.
    std::lock_guard lock(typeMutex_);
    return serviceType_;
}

// Replaces the digits after the last colon: with version 2,
// "urn:schemas-upnp-org:service:AVTransport:1" ends in ":2". A type with no colon, nothing after
// it or a non-digit there stays unchanged.
void PLT_Service::ForceVersion(unsigned int version)
{
    std::lock_guard lock(typeMutex_);
    const size_t colon = serviceType_.rfind(':');
    if (colon == std::string::npos || colon + 1 == serviceType_.size()) return;
    for (size_t i = colon + 1; i < serviceType_.size(); ++i) {
        if (serviceType_[i] < '0' || serviceType_[i] > '9') return;
    }
    serviceType_ = serviceType_.substr(0, colon + 1) + std::to_string(version);
}

namespace {

// An integer element of an allowed value range; none when it holds no number.
std::optional<int64_t> rangeValue(const pugi::xml_node& range, const char* name)
{
    const std::string text(UPnPText::trim(UPnPXml::childText(range, name)));
    if (text.empty()) return std::nullopt;
    try {
        size_t used = 0;
        // Reading a double accepts texts like "100.0"; the cast below cuts fractions toward zero,
        // so "2.7" gives 2. The length check refuses trailing text such as "10dB".
        const double value = std::stod(text, &used);
        if (used != text.size()) return std::nullopt;
        // Values beyond what an integer holds (or not finite) are no usable range.
        if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18) return std::nullopt;
        return static_cast<int64_t>(value);
    } catch (const std::exception&) {
        // std::stod throws both for text that is no number and for one too large for a double.
        return std::nullopt;
    }
}

std::optional<UPnPUrl> absolute(const std::weak_ptr<PLT_DeviceData>& weakDevice, const std::string& reference)
{
    // The locked pointer keeps the device alive during the call; once the device is gone there is
    // no URL.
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

// Parses into local lists and replaces the members only at the end, so any failure leaves the
// earlier description in place.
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
        // next_sibling also returns comments and text, so these and foreign elements are skipped
        // rather than refused.
        if (action.type() != pugi::node_element || UPnPXml::localName(action) != "action") continue;
        const std::string name = UPnPXml::childText(action, "name");
        // One nameless action, argument or state variable rejects the whole description.
        if (name.empty()) return NPT_FAILURE;
        std::vector<PLT_ActionDesc::Argument> arguments;
        for (pugi::xml_node argument = UPnPXml::firstElement(UPnPXml::child(action, "argumentList")); argument;
             argument = argument.next_sibling()) {
            if (argument.type() != pugi::node_element || UPnPXml::localName(argument) != "argument") continue;
            PLT_ActionDesc::Argument entry;
            entry.name = UPnPXml::childText(argument, "name");
            // Any direction other than "out", even a missing one, makes an input argument.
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
        // A missing sendEvents attribute counts as "yes".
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
        if (const pugi::xml_node range = UPnPXml::child(variable, "allowedValueRange")) {
            const auto minimum = rangeValue(range, "minimum");
            const auto maximum = rangeValue(range, "maximum");
            // Both bounds are needed, while a missing or unreadable step becomes 1: minimum 0 and
            // maximum 100 alone give 0, 100, 1.
            if (minimum && maximum)
                entry->SetAllowedValueRange(PLT_StateVariable::AllowedValueRange{*minimum, *maximum,
                                                                                 rangeValue(range, "step").value_or(1)});
        }
        entry->SetDefaultValue(UPnPXml::childText(variable, "defaultValue"));
        variables.push_back(std::move(entry));
    }
    // Nothing can be refused from here on. Replacing the lists destroys the old state variables.
    actions_ = std::move(actions);
    variables_ = std::move(variables);
    described_ = true;
    return NPT_SUCCESS;
}

// The name must match exactly, case included. The shared pointer keeps the description valid even
// after a later SetSCPDXML.
std::shared_ptr<PLT_ActionDesc> PLT_Service::FindActionDesc(const std::string& name) const
{
    for (const auto& action : actions_) {
        if (action->GetName() == name) return action;
    }
    return nullptr;
}

// Returns the first match or null. The service keeps ownership, so the pointer dies with it or at
// the next successful SetSCPDXML.
PLT_StateVariable* PLT_Service::FindStateVariable(const std::string& name, bool ignoreCase) const
{
    for (const auto& variable : variables_) {
        if (ignoreCase ? UPnPText::iequals(variable->GetName(), name) : variable->GetName() == name)
            return variable.get();
    }
    return nullptr;
}

// One evented variable is enough; with no description yet the answer is false.
bool PLT_Service::IsSubscribable() const
{
    for (const auto& variable : variables_) {
        if (variable->IsSendingEvents()) return true;
    }
    return false;
}
