/*
 * Holds the argument values and the error of one action call, and writes its input values as a
 * SOAP request. Inputs and outputs share one list; the description tells the direction and which
 * names are allowed. The mutex is taken inside each accessor, so a method that reads several
 * arguments sees them one at a time, not as one snapshot.
 */
#include "KRVNDLNA/upnp/PLT_Action.h"

#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/PLT_Service.h"

#include <pugixml.hpp>

#include <sstream>

PLT_Action::PLT_Action(std::shared_ptr<PLT_ActionDesc> description, std::shared_ptr<PLT_DeviceData> rootDevice)
    : description_(std::move(description)), root_(std::move(rootDevice))
{
}

NPT_Result PLT_Action::SetArgumentValue(const std::string& name, const std::string& value)
{
    if (!description_->GetArgumentDesc(name)) return NPT_FAILURE;
    std::lock_guard lock(mutex_);
    // Replacing a value in place keeps each name in the list once.
    for (auto& [key, existing] : values_) {
        if (key == name) {
            existing = value;
            return NPT_SUCCESS;
        }
    }
    values_.emplace_back(name, value);
    return NPT_SUCCESS;
}

NPT_Result PLT_Action::GetArgumentValue(const std::string& name, std::string& value) const
{
    std::lock_guard lock(mutex_);
    for (const auto& [key, existing] : values_) {
        if (key == name) {
            value = existing;
            return NPT_SUCCESS;
        }
    }
    return NPT_ERROR_NO_SUCH_ITEM;
}

std::string PLT_Action::GetArgumentValue(const std::string& name) const
{
    // A missing argument and one set to empty both give an empty string; the overload with a
    // result code tells them apart.
    std::string value;
    GetArgumentValue(name, value);
    return value;
}

NPT_Result PLT_Action::VerifyArguments(bool input) const
{
    for (const auto& argument : description_->GetArguments()) {
        // With input true the out arguments are skipped, with input false the in arguments.
        if (argument.out == input) continue;
        std::string value;
        // The lookup locks the mutex itself, and std::mutex is not recursive, so it must not be
        // held here.
        if (GetArgumentValue(argument.name, value) != NPT_SUCCESS) return NPT_FAILURE;
    }
    return NPT_SUCCESS;
}

void PLT_Action::ClearOutputArguments()
{
    std::lock_guard lock(mutex_);
    std::erase_if(values_, [this](const auto& entry) {
        const auto* argument = description_->GetArgumentDesc(entry.first);
        return argument && argument->out;
    });
}

std::string PLT_Action::FormatSoapRequest() const
{
    pugi::xml_document document;
    auto declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-8";
    auto envelope = document.append_child("s:Envelope");
    envelope.append_attribute("xmlns:s") = kEnvelopeNamespace;
    envelope.append_attribute("s:encodingStyle") = kEncodingNamespace;
    auto body = envelope.append_child("s:Body");
    auto call = body.append_child(("u:" + description_->GetName()).c_str());
    call.append_attribute("xmlns:u") = description_->GetService()->GetServiceType().c_str();
    for (const auto& argument : description_->GetArguments()) {
        if (argument.out) continue;
        std::string value;
        // An input without a value leaves the string empty and is still sent, as an empty element.
        GetArgumentValue(argument.name, value);
        call.append_child(argument.name.c_str()).text().set(value.c_str());
    }
    // Empty arguments are written as an open and a close tag, not in the short self-closing form.
    std::ostringstream out;
    document.save(out, "", pugi::format_raw | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
    return out.str();
}

void PLT_Action::SetError(unsigned int code, const std::string& description)
{
    std::lock_guard lock(mutex_);
    errorCode_ = code;
    errorDescription_ = description;
}

unsigned int PLT_Action::GetErrorCode() const
{
    std::lock_guard lock(mutex_);
    return errorCode_;
}

std::string PLT_Action::GetErrorDescription() const
{
    std::lock_guard lock(mutex_);
    return errorDescription_;
}
