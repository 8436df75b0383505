#pragma once
// The Today view: tasks, money, notes and calendar sections for one local day.
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"
#include "core/tz.hpp"

namespace vexa::today {

Result read(Db& db, const std::string& workspace_id, const std::string& today, const std::string& time_zone,
            const std::optional<std::string>& week_start);
// Orders items by date then id (undated first), keeps 500, counts them all.
json section(std::vector<json> items);
// The local day of a stored task or finance date (the task date reading).
std::optional<tz::Day> calendar_day(const json& value, tz::Zone zone);

}  // namespace vexa::today
