// Placeholder: local dates, agenda sources and event identity until built.
#include "agenda.hpp"
#include "core/tz.hpp"
#include "event_identity.hpp"
#include "gig_list.hpp"
#include "task_list.hpp"

namespace vexa {
// No zone name resolves, and each day conversion below returns empty, so any caller needing a
// local day or noon instant gets nothing back.
std::optional<tz::Zone> tz::zone(std::string_view) { return std::nullopt; }
std::string tz::text(Day) { return {}; }
int64_t tz::serial(Day) { return 0; }
std::optional<tz::Day> tz::from_serial(int64_t) { return std::nullopt; }
std::optional<tz::Day> tz::add_days(Day, int64_t) { return std::nullopt; }
// Every day reports weekday 1 and every serial is 0, whatever the input.
unsigned tz::weekday(Day) { return 1; }
std::optional<tz::Day> tz::local_day(int64_t, Zone) { return std::nullopt; }
std::optional<int64_t> tz::local_noon_ms(Day, Zone) { return std::nullopt; }
std::optional<tz::Day> gig_list::day(std::string_view) { return std::nullopt; }
std::optional<gig_list::Instant> gig_list::instant(std::string_view) { return std::nullopt; }
std::optional<gig_list::Point> gig_list::point(std::string_view, tz::Zone) { return std::nullopt; }
std::optional<gig_list::Timing> gig_list::timing(std::string_view, bool, tz::Zone) { return std::nullopt; }
// No criterion matches and each digest is the empty string, so digests of different items compare
// equal.
bool gig_list::criterion(const json*, std::string_view) { return false; }
std::string gig_list::digest(std::string_view) { return {}; }
std::optional<tz::Day> task_list::day(const json&, tz::Zone) { return std::nullopt; }
bool task_list::finished(std::string_view) { return false; }
std::string task_list::digest(const json&) { return {}; }
// Each event is classified as "unclassified" and projects to null.
std::string event_identity::kind(const std::string&, const json&) { return "unclassified"; }
json event_identity::project(const std::string&, const json&, const json&) { return nullptr; }
json agenda::origin(const json&) { return nullptr; }
// Two sources never count as the same, even when both arguments are identical.
bool agenda::same_source(const json&, const json&) { return false; }
std::expected<std::optional<std::string>, std::string> agenda::verified_source(Db&, const std::string&,
                                                                               const std::string&) {
  // Succeeds with an empty value rather than failing, so callers see no source and no error.
  return std::optional<std::string>();
}
json agenda::source_summary(const json&) { return nullptr; }
}  // namespace vexa
