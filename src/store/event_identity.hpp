#pragma once
// The event identity projection attached to gigs and schedule entries.
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace vexa::event_identity {

// One of the five record kinds.
std::string kind(const std::string& entity, const json& fields);
// The same, from the fields' "Work kind" when it is text.
std::string kind_of(std::string_view entity, const std::optional<std::string_view>& work_kind);
// The identity object for gigs and schedule entries, null otherwise.
json project(const std::string& entity, const json& fields, const json& source);

}  // namespace vexa::event_identity
