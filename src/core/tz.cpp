#include "core/tz.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

#include <date/date.h>
#include <date/tz.h>

namespace vexa::tz {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kMsPerDay = 86'400'000;

date::year_month_day ymd(Day day) {
  return date::year{day.year} / date::month{day.month} / date::day{day.day};
}

Day from_ymd(date::year_month_day d) {
  return Day{static_cast<int>(d.year()), static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())};
}

bool in_range(Day day) { return day.year >= 1 && day.year <= 9999 && ymd(day).ok(); }

// Serials of 0001-01-01 and 9999-12-31.
const int64_t kFirstSerial = date::sys_days{date::year{1} / 1 / 1}.time_since_epoch().count();
const int64_t kLastSerial = date::sys_days{date::year{9999} / 12 / 31}.time_since_epoch().count();

}  // namespace

std::optional<Zone> zone(std::string_view name) {
  // "localtime" is a link to the host's own zone, not an IANA name.
  if (name.empty() || name == "localtime") return std::nullopt;
  try {
    const date::time_zone* found = date::locate_zone(name);
    if (!found) return std::nullopt;
    return found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string text(Day day) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", day.year, day.month, day.day);
  return buffer;
}

int64_t serial(Day day) { return date::sys_days{ymd(day)}.time_since_epoch().count(); }

std::optional<Day> from_serial(int64_t serial) {
  if (serial < kFirstSerial || serial > kLastSerial) return std::nullopt;
  return from_ymd(date::year_month_day{date::sys_days{date::days{static_cast<int>(serial)}}});
}

std::optional<Day> add_days(Day day, int64_t days) {
  if (!in_range(day)) return std::nullopt;
  // The whole range is under four million days; anything wider leaves it and
  // must not overflow the sum.
  constexpr int64_t kSpan = 4'000'000;
  if (days > kSpan || days < -kSpan) return std::nullopt;
  return from_serial(serial(day) + days);
}

unsigned weekday(Day day) { return date::weekday{date::sys_days{ymd(day)}}.iso_encoding(); }

std::optional<Day> local_day(int64_t epoch_ms, Zone zone) {
  if (!zone) return std::nullopt;
  // Offsets stay within a day, so anything two days outside the range is out
  // of it; checking first keeps the day count inside date's int days.
  if (epoch_ms < (kFirstSerial - 2) * kMsPerDay || epoch_ms > (kLastSerial + 2) * kMsPerDay) return std::nullopt;
  try {
    auto at = date::floor<seconds>(date::sys_time<milliseconds>{milliseconds{epoch_ms}});
    auto info = zone->get_info(at);
    auto local = date::floor<date::days>(at + info.offset);
    return from_serial(local.time_since_epoch().count());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int64_t> local_noon_ms(Day day, Zone zone) {
  if (!zone || !in_range(day)) return std::nullopt;
  try {
    auto noon = date::local_days{ymd(day)} + std::chrono::hours{12};
    auto info = zone->get_info(noon);
    // An ambiguous noon is read with the offset before the change, which
    // gives the earlier instant of the two.
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    auto utc = noon.time_since_epoch() - info.first.offset;
    return std::chrono::duration_cast<milliseconds>(utc).count();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vexa::tz
