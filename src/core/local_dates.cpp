// The one reading of stored dates shared by every list and calendar view:
// plain local days, RFC 3339 instants, and the timing of dated records.
#include <limits>
#include <string>
#include <vector>

#include <unicode/ustring.h>

#include "core/local_dates.hpp"

#include "core/sha256.hpp"
#include "core/text.hpp"

namespace vexa {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Two ASCII digits at `at`, or -1.
int two_digits(std::string_view s, std::size_t at) {
  // Bounds are checked before either byte is read, and -1 lies outside every range the callers
  // test, so a short or non-digit field fails their range checks.
  if (at + 2 > s.size() || !digit(s[at]) || !digit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// The part after the seconds: an optional fraction, then Z or +hh:mm/-hh:mm,
// then nothing. Answers the fraction's whole milliseconds and the offset.
bool parse_tail(std::string_view tail, int64_t& fraction_ms, int& offset_minutes) {
  std::size_t pos = 0;
  fraction_ms = 0;
  if (pos < tail.size() && tail[pos] == '.') {
    ++pos;
    std::size_t first = pos;
    // The first fraction digit counts hundreds of milliseconds and the scale then falls 100, 10,
    // 1, 0, so ".5" gives 500 and ".123456" gives 123.
    int64_t scale = 100;
    while (pos < tail.size() && digit(tail[pos])) {
      fraction_ms += (tail[pos] - '0') * scale;  // digits past the third add nothing
      scale /= 10;
      ++pos;
    }
    if (pos == first) return false;
  }
  if (pos >= tail.size()) return false;  // the offset is required
  if (tail[pos] == 'Z') {
    offset_minutes = 0;
    return pos + 1 == tail.size();
  }
  if (tail[pos] != '+' && tail[pos] != '-') return false;
  // The offset must be exactly six bytes, "+hh:mm" or "-hh:mm": "+05:30" gives 330 minutes and
  // "-05:30" gives -330.
  if (tail.size() - pos != 6 || tail[pos + 3] != ':') return false;
  int hours = two_digits(tail, pos + 1), minutes = two_digits(tail, pos + 4);
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return false;
  offset_minutes = (hours * 60 + minutes) * (tail[pos] == '-' ? -1 : 1);
  return true;
}

// A bare YYYY-MM-DD is tried first and has no epoch time; an instant carries its epoch
// milliseconds and takes the local day it falls on in `zone`, failing when the zone cannot place
// it.
std::optional<gig_list::Point> point_of(std::string_view text, tz::Zone zone) {
  if (auto day = gig_list::day(text)) return gig_list::Point{*day, std::nullopt};
  auto at = gig_list::instant(text);
  if (!at) return std::nullopt;
  auto local = tz::local_day(at->epoch_ms, zone);
  if (!local) return std::nullopt;
  return gig_list::Point{*local, at->epoch_ms};
}

}  // namespace

std::optional<tz::Day> gig_list::day(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      if (text[i] != '-') return std::nullopt;
    } else if (!digit(text[i])) {
      return std::nullopt;
    }
  }
  // Year 0000 is refused, so every accepted year is 0001-9999.
  if (text.starts_with("0000")) return std::nullopt;
  int year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  unsigned month = static_cast<unsigned>(two_digits(text, 5));
  unsigned day = static_cast<unsigned>(two_digits(text, 8));
  // The digits were checked above, so two_digits cannot answer -1 here; the day's upper bound
  // follows from the month table and the leap rule, so "2024-02-29" passes while "2023-02-29" and
  // "1900-02-29" fail.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > last) return std::nullopt;
  return tz::Day{year, month, day};
}

std::optional<gig_list::Instant> gig_list::instant(std::string_view text) {
  // A length over 16 makes indices 10 to 16 readable; the seconds branch reads further only after
  // two_digits has confirmed two more bytes.
  if (text.size() <= 16 || text[10] != 'T') return std::nullopt;
  auto date = day(text.substr(0, 10));
  if (!date) return std::nullopt;
  int hour = two_digits(text, 11);
  if (hour < 0 || hour > 23 || text[13] != ':') return std::nullopt;
  int minute = two_digits(text, 14);
  if (minute < 0 || minute > 59) return std::nullopt;
  int second = 0;
  std::string_view tail;
  if (text[16] == ':') {
    second = two_digits(text, 17);
    if (second < 0 || second > 59) return std::nullopt;  // no leap second
    tail = text.substr(19);
  } else {
    // Seconds left out read as ":00" inserted before the rest.
    tail = text.substr(16);
  }
  int64_t fraction_ms = 0;
  int offset = 0;
  if (!parse_tail(tail, fraction_ms, offset)) return std::nullopt;
  // Whole milliseconds from the local wall time, less the offset: exact in
  // 64 bits over the years 0001-9999.
  int64_t local_ms = tz::serial(*date) * 86'400'000 + hour * 3'600'000LL + minute * 60'000LL + second * 1'000LL +
                     fraction_ms;
  // The offset is taken away from the local wall time: 10:00 at +02:00 loses 7,200,000 ms, which
  // is 08:00 UTC on the same day.
  return Instant{local_ms - offset * 60'000LL, offset};
}

std::optional<gig_list::Point> gig_list::point(std::string_view text, tz::Zone zone) {
  return point_of(text, zone);
}

// Date is one point or "start/end"; a third part fails, and an empty text gives one empty part,
// which point_of refuses.
std::optional<gig_list::Timing> gig_list::timing(std::string_view date, bool all_day, tz::Zone zone) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    std::size_t slash = date.find('/', from);
    parts.push_back(date.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (parts.size() > 2) return std::nullopt;
  auto start = point_of(parts[0], zone);
  if (!start) return std::nullopt;
  Timing timing;
  timing.start = start->day;
  timing.last_day = start->day;
  if (parts.size() == 2) {
    auto end = point_of(parts[1], zone);
    if (!end || end->day < start->day) return std::nullopt;
    // A plain day stands for its local noon when compared with an instant.
    auto key = [&](const Point& p) { return p.epoch_ms ? p.epoch_ms : tz::local_noon_ms(p.day, zone); };
    auto start_key = key(*start), end_key = key(*end);
    if (!start_key || !end_key || *end_key < *start_key) return std::nullopt;
    // The end is exclusive for all-day records or when both ends are plain days, so
    // "2024-03-01/2024-03-03" lasts through 03-02; a one-day range keeps its start as last_day.
    bool exclusive = all_day || (!start->epoch_ms && !end->epoch_ms);
    timing.last_day = end->day;
    if (exclusive && end->day > start->day) {
      auto before = tz::add_days(end->day, -1);
      if (!before) return std::nullopt;
      timing.last_day = *before;
    }
  }
  // All-day records sort before every timed one, and untimed plain days sort after them.
  if (all_day)
    timing.sort_key = std::numeric_limits<int64_t>::min();
  else
    timing.sort_key = start->epoch_ms.value_or(std::numeric_limits<int64_t>::max());
  return timing;
}

// An absent criterion matches everything, null matches a blank value, and a string must equal the
// value byte for byte; any other JSON type never matches.
bool gig_list::criterion(const json* criterion, std::string_view value) {
  if (!criterion) return true;
  if (criterion->is_null()) return is_blank(value);
  if (criterion->is_string()) return criterion->get_ref<const std::string&>() == value;
  return false;
}

std::string gig_list::digest(std::string_view bytes) { return sha256_hex(bytes); }

std::optional<tz::Day> task_list::day(const json& value, tz::Zone zone) {
  if (!value.is_string()) return std::nullopt;
  auto point = point_of(value.get_ref<const std::string&>(), zone);
  if (!point) return std::nullopt;
  return point->day;
}

// Trimmed text is converted to UTF-16 with U+FFFD for bad bytes, lower-cased, then compared whole,
// so " Completed " counts but "done!" does not.
bool task_list::finished(std::string_view status) {
  std::string trimmed = trim(status);
  UErrorCode error = U_ZERO_ERROR;
  int32_t wide_length = 0;
  // The first call measures only: with no buffer, ICU reports the needed length through
  // U_BUFFER_OVERFLOW_ERROR, which is no failure here.
  u_strFromUTF8WithSub(nullptr, 0, &wide_length, trimmed.data(), static_cast<int32_t>(trimmed.size()), 0xFFFD,
                       nullptr, &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return false;
  std::u16string wide(static_cast<std::size_t>(wide_length), u'\0');
  // ICU calls do nothing when handed a failure code, so the code is reset before each real
  // conversion.
  error = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), wide_length, nullptr, trimmed.data(), static_cast<int32_t>(trimmed.size()),
                       0xFFFD, nullptr, &error);
  if (U_FAILURE(error)) return false;
  // Full lower-case mapping of the root locale (no Turkish or Lithuanian rules).
  error = U_ZERO_ERROR;
  int32_t lower_length = u_strToLower(nullptr, 0, wide.data(), wide_length, "", &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return false;
  std::u16string lower(static_cast<std::size_t>(lower_length), u'\0');
  error = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_length, wide.data(), wide_length, "", &error);
  if (U_FAILURE(error)) return false;
  static constexpr std::u16string_view kFinished[] = {u"done",     u"complete", u"completed", u"cancelled",
                                                      u"canceled", u"archive",  u"archived"};
  for (auto word : kFinished)
    if (lower == word) return true;
  return false;
}

// The canonical writer sorts object keys, so values that differ only in member order share a
// digest, while 1 and 1.0 do not.
std::string task_list::digest(const json& value) { return sha256_hex(json_text(value)); }

}  // namespace vexa
