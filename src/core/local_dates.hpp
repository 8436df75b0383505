#pragma once
// The local-date readings that the store's agenda sources and every view
// share: days, instants and date ranges of a record's Date text, and the task
// date rules. Pure functions over the time zone rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/tz.hpp"

namespace vexa::gig_list {

// An RFC 3339 instant with the UTC offset its text carried.
struct Instant {
  int64_t epoch_ms = 0;
  int offset_minutes = 0;
};

// One end of a Date value: a local day, with epoch milliseconds when the
// text carried a time of day.
struct Point {
  tz::Day day;
  std::optional<int64_t> epoch_ms;
};

struct Timing {
  int64_t sort_key = 0;
  tz::Day start;
  tz::Day last_day;
};

std::optional<tz::Day> day(std::string_view text);
std::optional<Instant> instant(std::string_view text);
std::optional<Point> point(std::string_view text, tz::Zone zone);
std::optional<Timing> timing(std::string_view date, bool all_day, tz::Zone zone);
// criterion: nullptr when absent.
bool criterion(const json* criterion, std::string_view value);
std::string digest(std::string_view bytes);

}  // namespace vexa::gig_list

namespace vexa::task_list {

std::optional<tz::Day> day(const json& value, tz::Zone zone);
bool finished(std::string_view status);
std::string digest(const json& value);

}  // namespace vexa::task_list
