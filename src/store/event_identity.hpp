#pragma once
// The event identity projection attached to gigs and schedule entries.
#include <string>

#include "core/json_text.hpp"

namespace vexa::event_identity {

// One of the five record kinds.
std::string kind(const std::string& entity, const json& fields);
// The identity object for gigs and schedule entries, null otherwise.
json project(const std::string& entity, const json& fields, const json& source);

}  // namespace vexa::event_identity
