#pragma once
// The tasks list behind records.list (entity tasks with a tasks member), and
// the task date readings shared with the Today view.
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"
#include "core/tz.hpp"

namespace vexa::task_list {

std::optional<tz::Day> day(const json& value, tz::Zone zone);
bool finished(std::string_view status);
std::string digest(const json& value);

Result list(Db& db, const std::string& workspace_id, const json& input);

}  // namespace vexa::task_list
