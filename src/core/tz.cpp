#include "core/tz.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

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

// The system zone files list transitions only up to some year (2037 on
// Debian) and describe every later year with a POSIX TZ rule in their
// footer. date/tz reads only the list and keeps the last offset for ever, so
// from 2038 on a zone with daylight saving time would stay on one offset.
// The rule is read here and applied after the last listed transition.
struct Transition {
  enum class Form { Julian, Zero, MonthWeekDay } form = Form::Zero;
  int day = 0, month = 0, week = 0, weekday = 0;  // weekday 0 = Sunday
  int64_t time = 7200;                            // local seconds after midnight
};

struct Rule {
  int64_t std_east = 0, dst_east = 0;  // seconds east of UTC
  Transition start, end;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  bool done() const { return i_ == s_.size(); }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool name() {
    if (eat('<')) {
      std::size_t close = s_.find('>', i_);
      if (close == std::string_view::npos || close == i_) return false;
      i_ = close + 1;
      return true;
    }
    std::size_t from = i_;
    while (i_ < s_.size() && ((s_[i_] >= 'A' && s_[i_] <= 'Z') || (s_[i_] >= 'a' && s_[i_] <= 'z'))) ++i_;
    return i_ - from >= 3;
  }
  bool number(int64_t& out, int64_t max) {
    std::size_t from = i_;
    out = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - from < 4) out = out * 10 + (s_[i_++] - '0');
    return i_ > from && out <= max;
  }
  // [+|-]hh[:mm[:ss]] in seconds; hours up to 167 as the zone file format
  // allows in rule times.
  bool clock(int64_t& out) {
    int64_t sign = eat('-') ? -1 : (eat('+'), 1);
    int64_t h = 0, m = 0, sec = 0;
    if (!number(h, 167)) return false;
    if (eat(':') && (!number(m, 59) || (eat(':') && !number(sec, 59)))) return false;
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool transition(Transition& t) {
    int64_t a = 0, b = 0, c = 0;
    if (eat('J')) {
      if (!number(a, 365) || a < 1) return false;
      t.form = Transition::Form::Julian, t.day = static_cast<int>(a);
    } else if (eat('M')) {
      if (!number(a, 12) || a < 1 || !eat('.') || !number(b, 5) || b < 1 || !eat('.') || !number(c, 6))
        return false;
      t.form = Transition::Form::MonthWeekDay, t.month = static_cast<int>(a), t.week = static_cast<int>(b),
      t.weekday = static_cast<int>(c);
    } else {
      if (!number(a, 365)) return false;
      t.form = Transition::Form::Zero, t.day = static_cast<int>(a);
    }
    t.time = 7200;
    return !eat('/') || clock(t.time);
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// A rule with daylight saving time, or none (no footer, a fixed offset, or
// a text this reader does not follow: then the listed data are all there is).
std::optional<Rule> parse_rule(std::string_view text) {
  Reader r(text);
  Rule rule;
  int64_t west = 0;
  if (!r.name() || !r.clock(west)) return std::nullopt;
  rule.std_east = -west;
  if (r.done() || !r.name()) return std::nullopt;
  rule.dst_east = rule.std_east + 3600;
  if (!r.eat(',')) {
    if (!r.clock(west)) return std::nullopt;
    rule.dst_east = -west;
    if (!r.eat(',')) return std::nullopt;
  }
  if (!r.transition(rule.start) || !r.eat(',') || !r.transition(rule.end) || !r.done()) return std::nullopt;
  return rule;
}

// Local midnight of the transition's day in the year, in days since 1970.
int64_t transition_day(const Transition& t, int year) {
  date::year y{year};
  switch (t.form) {
    case Transition::Form::Julian:  // 1..365, the 29th of February never counted
      return date::sys_days{y / 1 / 1}.time_since_epoch().count() + t.day - 1 + (y.is_leap() && t.day >= 60 ? 1 : 0);
    case Transition::Form::Zero:
      return date::sys_days{y / 1 / 1}.time_since_epoch().count() + t.day;
    case Transition::Form::MonthWeekDay: {
      date::year_month ym = y / date::month(static_cast<unsigned>(t.month));
      date::sys_days first = date::sys_days{ym / 1};
      unsigned lead = (static_cast<unsigned>(t.weekday) + 7 - date::weekday{first}.c_encoding()) % 7;
      date::sys_days day = first + date::days{lead + 7 * (t.week - 1)};
      date::sys_days last = date::sys_days{ym / date::last};
      while (day > last) day -= date::days{7};
      return day.time_since_epoch().count();
    }
  }
  return 0;
}

int64_t rule_offset(const Rule& rule, int64_t utc) {
  int year = static_cast<int>(date::year_month_day{date::floor<date::days>(date::sys_seconds{seconds{utc}})}.year());
  // Daylight time runs from the start (read in standard time) to the next end
  // (read in daylight time); the years around cover spans that cross a new year.
  for (int y = year - 1; y <= year + 1; ++y) {
    int64_t start = transition_day(rule.start, y) * 86'400 + rule.start.time - rule.std_east;
    int64_t end = transition_day(rule.end, y) * 86'400 + rule.end.time - rule.dst_east;
    if (end <= start) end = transition_day(rule.end, y + 1) * 86'400 + rule.end.time - rule.dst_east;
    if (start <= utc && utc < end) return rule.dst_east;
  }
  return rule.std_east;
}

// The footer rule of a zone, read once per zone from its file.
const std::optional<Rule>& rule_of(Zone zone) {
  static std::mutex mutex;
  static std::map<Zone, std::optional<Rule>> rules;
  std::lock_guard lock(mutex);
  auto [it, inserted] = rules.try_emplace(zone);
  if (!inserted) return it->second;
  // The name is one the database itself listed, never caller text.
  std::ifstream file("/usr/share/zoneinfo/" + zone->name(), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Version 2 and later end in a newline, the TZ text, and a newline.
  if (data.size() > 6 && data.starts_with("TZif") && data[4] >= '2' && data.back() == '\n') {
    std::size_t open = data.rfind('\n', data.size() - 2);
    if (open != std::string::npos) it->second = parse_rule(std::string_view(data).substr(open + 1, data.size() - open - 2));
  }
  return it->second;
}

// Offset east of UTC, in seconds, at an instant.
int64_t offset_at(Zone zone, int64_t utc) {
  auto info = zone->get_info(date::sys_seconds{seconds{utc}});
  // The period after the last listed transition has no end in date's data.
  static const date::sys_seconds kOpenEnded = date::sys_days{date::year{10000} / 1 / 1};
  if (info.end < kOpenEnded) return info.offset.count();
  const auto& rule = rule_of(zone);
  return rule ? rule_offset(*rule, utc) : info.offset.count();
}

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
    auto local = date::floor<date::days>(at + seconds{offset_at(zone, at.time_since_epoch().count())});
    return from_serial(local.time_since_epoch().count());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int64_t> local_noon_ms(Day day, Zone zone) {
  if (!zone || !in_range(day)) return std::nullopt;
  try {
    auto noon = date::local_days{ymd(day)} + std::chrono::hours{12};
    int64_t local = std::chrono::duration_cast<seconds>(noon.time_since_epoch()).count();
    // Every reading of noon uses one of the offsets in force around it; a
    // reading holds when the zone really has that offset at the instant it
    // gives. None holding is a skipped noon; two, a repeated one (the earlier
    // instant wins).
    auto info = zone->get_info(noon);
    std::vector<int64_t> offsets{info.first.offset.count()};
    if (info.result != date::local_info::unique) offsets.push_back(info.second.offset.count());
    if (const auto& rule = rule_of(zone)) {
      offsets.push_back(rule->std_east);
      offsets.push_back(rule->dst_east);
    }
    std::optional<int64_t> earliest;
    for (int64_t offset : offsets) {
      int64_t utc = local - offset;
      if (offset_at(zone, utc) == offset && (!earliest || utc < *earliest)) earliest = utc;
    }
    if (!earliest) return std::nullopt;
    return *earliest * 1000;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vexa::tz
