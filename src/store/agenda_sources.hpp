#pragma once
// The agenda-source rules: where a gig or schedule entry came from, and the
// one schedule entry a gig mirrors. The agenda and the record covers share them.
#include <optional>
#include <string>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::agenda {

json origin(const json& source);
bool same_source(const json& gig_source, const json& schedule_source);
// The schedule entry a gig mirrors, when exactly one matches.
std::expected<std::optional<std::string>, std::string> verified_source(Db& db, const std::string& workspace_id,
                                                                       const std::string& gig_id);
json source_summary(const json& source);

}  // namespace vexa::agenda
