#pragma once
// The Today view: tasks, money, notes and calendar sections for one local day.
#include <optional>
#include <string>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::today {

Result read(Db& db, const std::string& workspace_id, const std::string& today, const std::string& time_zone,
            const std::optional<std::string>& week_start);

}  // namespace vexa::today
