#pragma once
// The one reading of local days and time zones: IANA zones from the system
// tz database (Howard Hinnant's date/tz), days of the proleptic Gregorian
// calendar limited to the years 0001-9999.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace vexa::tz {

struct Day {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  auto operator<=>(const Day&) const = default;
};

using Zone = const date::time_zone*;

// The zone of an IANA name; absent for unknown names and for "localtime"
// (the host's zone, not an IANA name).
std::optional<Zone> zone(std::string_view name);

// "YYYY-MM-DD".
std::string text(Day day);
// Days since 1970-01-01 (negative before).
int64_t serial(Day day);
// The day of a serial; absent outside 0001-01-01..9999-12-31.
std::optional<Day> from_serial(int64_t serial);
std::optional<Day> add_days(Day day, int64_t days);
// 1 = Monday ... 7 = Sunday.
unsigned weekday(Day day);
// The local calendar day of an instant (epoch milliseconds) in the zone;
// absent when it leaves 0001-9999.
std::optional<Day> local_day(int64_t epoch_ms, Zone zone);
// Epoch milliseconds of 12:00:00 local time on the day in the zone (the
// earlier one when it occurs twice); absent when that noon does not exist.
std::optional<int64_t> local_noon_ms(Day day, Zone zone);

}  // namespace vexa::tz
