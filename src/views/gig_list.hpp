#pragma once
// The gigs list behind records.list (entity gigs with a gigs member).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/local_dates.hpp"
#include "core/sqlite.hpp"
#include "core/tz.hpp"

namespace vexa::gig_list {

Result list(Db& db, const std::string& workspace_id, const json& input);

}  // namespace vexa::gig_list
