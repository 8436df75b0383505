#pragma once
// The money list behind records.list (entity finances with a finance member).
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"
#include "core/tz.hpp"

namespace vexa::finance_list {

// How a finance record counts: open (expected, invoiced or overdue, in any
// case and spacing), payable/receivable by Direction, overdue by status or
// a due day before today. Shared with the Today view.
struct Classes {
  bool open = false, payable = false, receivable = false, overdue = false;
};
Classes classify(const std::optional<std::string>& status, const json& fields, tz::Day today, tz::Zone zone);
// The same from the texts of the fields' "Direction" and "Due Date" members
// (nullptr: absent or not text).
Classes classify(std::optional<std::string_view> status, const std::string* direction_text, const std::string* due_text,
                 tz::Day today, tz::Zone zone);

Result list(Db& db, const std::string& workspace_id, const json& input);

// SQLite's julianday() of a valid day at midnight, to the bit: the sort key
// the money list works out itself for plain days.
double julian_day(tz::Day day);

// Shared by the money list and the Today view (finance_rules.cpp).
// Text trimmed of white space and lower-cased, the form statuses and
// directions are compared in.
std::string normalized(std::string_view text);
// Open: the normalised status is "expected", "invoiced" or "overdue".
bool open_status(std::string_view status);
// The normalised "Direction" field ("" when absent or not text).
std::string direction(const json& fields);

}  // namespace vexa::finance_list
