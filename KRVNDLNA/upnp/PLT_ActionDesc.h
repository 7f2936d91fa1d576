/*
 * Describes an action by its name, its arguments in order and the service it belongs to, with no
 * setters to change them once it is built.
 */
#pragma once

#include <string>
#include <vector>

class PLT_Service;

// One action of a service as its service description declares it.
class PLT_ActionDesc {
public:
    struct Argument {
        std::string name;
        bool out = false; // direction "out"
        bool retval = false;
        std::string relatedStateVariable;
    };

    PLT_ActionDesc(PLT_Service* service, std::string name, std::vector<Argument> arguments);

    const std::string& GetName() const { return name_; }
    const std::vector<Argument>& GetArguments() const { return arguments_; }
    const Argument* GetArgumentDesc(const std::string& name) const;
    PLT_Service* GetService() const { return service_; }

private:
    // A plain pointer, not owned: the service must outlive every use of it.
    PLT_Service* service_;
    std::string name_;
    std::vector<Argument> arguments_;
};
