#pragma once

#include <memory>
#include <type_traits>

// Whether the object is an instance of any of the classes or of a class derived from one:
// isKindOfClassForMultipleClasses<KRVNRendererDevice, OCDevice>(device). A null pointer is
// none of them.
template <class... Classes, class Object>
    requires(sizeof...(Classes) > 0 && std::is_polymorphic_v<Object>)
bool isKindOfClassForMultipleClasses(const Object& object)
{
    return ((dynamic_cast<const Classes*>(&object) != nullptr) || ...);
}

template <class... Classes, class Object>
bool isKindOfClassForMultipleClasses(const Object* object)
{
    return object != nullptr && isKindOfClassForMultipleClasses<Classes...>(*object);
}

template <class... Classes, class Object>
bool isKindOfClassForMultipleClasses(const std::shared_ptr<Object>& object)
{
    return isKindOfClassForMultipleClasses<Classes...>(object.get());
}
