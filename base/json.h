// Member lookup in JSON read from outside, where a missing member must be told
// from a present one without throwing.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace base {

// The member `name` of `object`; null when `object` is not an object or has
// no such member. A member whose value is null is returned as it is, so that
// each reader decides whether null means absent.
inline const nlohmann::json* member(const nlohmann::json& object, std::string_view name)
{
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace base
