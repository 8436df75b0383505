#pragma once
// The combined agenda of gigs and schedule entries around a local day.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::agenda {

// ---- agenda sources ----
json origin(const json& source);
bool same_source(const json& gig_source, const json& schedule_source);
// The schedule entry a gig mirrors, when exactly one matches.
std::expected<std::optional<std::string>, std::string> verified_source(Db& db, const std::string& workspace_id,
                                                                       const std::string& gig_id);
json source_summary(const json& source);

// ---- agenda ----

Result list(Db& db, const std::string& workspace_id, const std::string& today, const std::string& time_zone,
            const std::optional<std::string>& record_kind, uint64_t offset, uint64_t limit);
// The upcoming events of the workspace overview.
Result overview(Db& db, const std::string& workspace_id, const std::string& today, const std::string& time_zone);

}  // namespace vexa::agenda
