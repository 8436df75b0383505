// The combined agenda: gigs and schedule entries of one workspace, dated in
// the caller's zone, merged into one order, with a schedule entry giving way
// to the listed gig that mirrors it.
#include "views/agenda.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/json_scan.hpp"
#include "core/text.hpp"
#include "store/covers.hpp"
#include "store/event_identity.hpp"
#include "views/finance_list.hpp"
#include "views/gig_list.hpp"

namespace vexa::agenda {

namespace {

// In the order their names sort, so the index stands for the name in the item order.
constexpr std::array<std::string_view, 2> kTables = {"gigs", "schedule"};
constexpr std::size_t kScheduleTable = 1;
constexpr std::array<std::string_view, 6> kTerminal = {"done",     "complete", "completed",
                                                       "cancelled", "canceled", "superseded"};

bool terminal(std::string_view status) {
  // Plain ASCII lower-cases the same way without the Unicode library.
  bool ascii = std::all_of(status.begin(), status.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string s = ascii ? ascii_lower(trim(status)) : finance_list::normalized(status);
  return std::find(kTerminal.begin(), kTerminal.end(), s) != kTerminal.end();
}

// The field's first 160 characters when it is text, else null.
json short_text(const json& fields, std::string_view key) {
  auto text = text_member(fields, key);
  return text ? json(scalar_prefix(*text, 160)) : json(nullptr);
}

std::string_view before_slash(std::string_view text) { return text.substr(0, text.find('/')); }

// Every part between "/" separators is a plain local day.
bool only_days(std::string_view text) {
  while (true) {
    auto slash = text.find('/');
    if (!gig_list::day(text.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    text.remove_prefix(slash + 1);
  }
}

// Whether an instant's fraction of a second has a non-zero digit past the
// millisecond ("...:00.0004Z").
bool beyond_millisecond(std::string_view instant) {
  // The fraction follows the seconds, or the minutes when seconds are left out.
  std::size_t dot = instant.size() > 16 && instant[16] == ':' ? 19 : 16;
  if (instant.size() <= dot || instant[dot] != '.') return false;
  for (std::size_t i = dot + 4; i < instant.size() && instant[i] >= '0' && instant[i] <= '9'; ++i)
    if (instant[i] != '0') return true;
  return false;
}

// Every top-level member of a record's fields the agenda tests, in the
// order of kFieldKeys.
constexpr std::array<std::string_view, 5> kFieldKeys = {"Date", "All Day", "Call Time", "Set Time", "Work kind"};
enum FieldKey { kDate, kAllDay, kCallTime, kSetTime, kWorkKind };
using Fields = std::array<ScannedValue, kFieldKeys.size()>;

// A stored fields text as the agenda reads it. The quick scan vouches only
// for texts the full reader accepts with the same members; anything else
// goes through the full reader, whose error fails the call.
Status read_fields(std::string_view text, Path path, Fields& out) {
  if (path == Path::Quick && scan_json(text, kFieldKeys, out)) return {};
  auto fields = parse_json(text);
  if (!fields) return fail(fields.error());
  for (std::size_t k = 0; k < kFieldKeys.size(); ++k) out[k] = scanned(member(*fields, kFieldKeys[k]));
  return {};
}

// A stored source text only has to be JSON until the row is on the page.
Status check_source(std::string_view text, Path path) {
  if (path == Path::Quick && scan_json(text, {}, {})) return {};
  auto source = parse_json(text);
  if (!source) return fail(source.error());
  return {};
}

bool has_time(const ScannedValue& value) { return value.is_string() && !is_blank(value.text); }

// The stored text of a column, without a copy; valid until the next step.
std::string_view column_text(const Stmt& stmt, int col) {
  const unsigned char* p = sqlite3_column_text(stmt.get(), col);
  int n = sqlite3_column_bytes(stmt.get(), col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

// What a listed row needs to become an item. The item itself is built only
// for the rows on the returned page, from the row read again by rowid in the
// same snapshot; everything that can fail the call (parsing, the cover
// reads) has already happened for every row.
struct Entry {
  gig_list::Timing timing;
  std::size_t table = 0;  // index into kTables
  bool all_day = false;
  bool hidden = false;  // a schedule entry that a listed gig mirrors
  std::string id;
  int64_t rowid = 0;
  int64_t cover_revision = 0;
  json cover;
  std::optional<json> fallback_cover;
};

struct Reading {
  std::vector<Entry> entries;
  int64_t undated = 0;
  std::map<std::string, std::string> mirrors;  // gig id -> schedule id
};

// The verified schedule entry's fields, null when the row is gone.
Result schedule_fields(Db& db, const std::string& workspace_id, const std::string& schedule_id) {
  auto stmt = db.cached("SELECT fields_json FROM schedule WHERE workspace_id=?1 AND id=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, schedule_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return json(nullptr);
  return parse_json(stmt->text(0));
}

// The schedule entry a gig mirrors: its id and its fields' Date.
struct Mirror {
  std::string schedule_id;
  ScannedValue date;
};

// The lookups every row makes: its mirror and its cover. On the quick path
// each is read for the whole workspace in one statement, the first time it
// is needed, and answers from memory; when such a read cannot vouch for
// itself, or on the exact path, each row asks the database itself.
class Lookups {
 public:
  Lookups(Db& db, const std::string& workspace_id, Path path) : db_(db), ws_(workspace_id), path_(path) {}

  // The mirror of a gig row of the workspace, given whether its id is
  // stored as text and its source text.
  std::expected<std::optional<Mirror>, std::string> mirror(const std::string& gig_id, bool text_id,
                                                           std::string_view gig_source) {
    if (path_ == Path::Quick && !sources_read_) {
      sources_ = SourceCandidates::read(db_, ws_);
      sources_read_ = true;
    }
    std::string schedule_id;
    const std::string* fields_text = nullptr;
    if (sources_ && text_id) {
      auto found = sources_->verified(gig_id, gig_source);
      if (!found) return fail(found.error());
      if (!*found) return std::nullopt;
      schedule_id = (*found)->schedule_id;
      if ((*found)->schedule_fields) fields_text = &*(*found)->schedule_fields;
    } else {
      auto found = verified_source(db_, ws_, gig_id);
      if (!found) return fail(found.error());
      if (!*found) return std::nullopt;
      schedule_id = std::move(**found);
    }
    Mirror mirror{std::move(schedule_id), {}};
    if (fields_text) {
      Fields fields;
      if (auto ok = read_fields(*fields_text, path_, fields); !ok) return fail(ok.error());
      mirror.date = std::move(fields[kDate]);
    } else {
      auto fields = schedule_fields(db_, ws_, mirror.schedule_id);
      if (!fields) return fail(fields.error());
      mirror.date = scanned(member(*fields, "Date"));
    }
    return mirror;
  }

  std::expected<int64_t, std::string> revision(std::size_t table, const std::string& id) {
    if (const auto* rows = cover_rows(table)) return rows->revision(id);
    return artwork::revision(db_, ws_, std::string(kTables[table]), id);
  }

  Result cover(std::size_t table, const std::string& id) {
    if (const auto* rows = cover_rows(table)) return rows->cover(db_, ws_, id);
    return artwork::cover(db_, ws_, std::string(kTables[table]), id);
  }

 private:
  const artwork::CoverRows* cover_rows(std::size_t table) {
    if (path_ != Path::Quick) return nullptr;
    if (!covers_read_[table]) {
      covers_[table] = artwork::CoverRows::read(db_, ws_, std::string(kTables[table]));
      covers_read_[table] = true;
    }
    return covers_[table] ? &*covers_[table] : nullptr;
  }

  Db& db_;
  const std::string& ws_;
  Path path_;
  bool sources_read_ = false;
  std::optional<SourceCandidates> sources_;
  std::array<bool, kTables.size()> covers_read_{};
  std::array<std::optional<artwork::CoverRows>, kTables.size()> covers_;
};

// Steps through one table's rows, adding listed entries to the reading.
Status read_table(Db& db, std::size_t table, tz::Day today, tz::Zone zone,
                  const std::optional<std::string>& record_kind, const std::optional<tz::Day>& last, Path path,
                  Lookups& lookups, const std::string& workspace_id, Reading& reading) {
  const std::string_view entity = kTables[table];
  const bool gigs = entity == "gigs";
  auto stmt = db.prepare("SELECT rowid,id,status,fields_json,source_json FROM " + std::string(entity) +
                         " WHERE workspace_id=?1 ORDER BY id");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  Fields fields;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    // Terminal rows are dropped before parsing: their stored text never fails the call.
    if (!stmt->is_null(2) && terminal(column_text(*stmt, 2))) continue;
    if (auto ok = read_fields(column_text(*stmt, 3), path, fields); !ok) return fail(ok.error());
    if (record_kind) {
      const ScannedValue& work_kind = fields[kWorkKind];
      auto named = work_kind.is_string() ? std::optional<std::string_view>(work_kind.text) : std::nullopt;
      if (*record_kind != event_identity::kind_of(entity, named)) continue;
    }
    std::string_view source = column_text(*stmt, 4);
    if (auto ok = check_source(source, path); !ok) return fail(ok.error());
    const bool text_id = stmt->type(1) == SQLITE_TEXT;
    std::string id = stmt->text(1);

    const ScannedValue& date = fields[kDate];
    bool inherits_all_day = false;
    if (gigs) {
      auto mirror = lookups.mirror(id, text_id, source);
      if (!mirror) return fail(mirror.error());
      if (*mirror) {
        const Mirror& m = **mirror;
        reading.mirrors[id] = m.schedule_id;
        inherits_all_day = date.is_string() && m.date.is_string() && date.text == m.date.text &&
                           only_days(date.text) && !has_time(fields[kCallTime]) && !has_time(fields[kSetTime]);
      }
    }
    bool all_day = inherits_all_day || fields[kAllDay].kind == ScannedValue::Kind::True ||
                   (!gigs && date.is_string() && gig_list::day(before_slash(date.text)));

    std::optional<gig_list::Timing> timing;
    if (date.is_string()) timing = gig_list::timing(date.text, all_day, zone);
    if (!timing) {
      ++reading.undated;
      continue;
    }
    const std::string& date_text = date.text;
    if (auto slash = date_text.find('/'); !all_day && slash != std::string::npos) {
      if (auto end = gig_list::instant(std::string_view(date_text).substr(slash + 1))) {
        // An event that ends exactly at local midnight does not reach into
        // the next day; one that also starts there keeps its own day.
        // Instants keep whole milliseconds: an end with a finer fraction
        // lies after its millisecond, so one nanosecond before it does not.
        int64_t before = beyond_millisecond(date_text.substr(slash + 1)) ? end->epoch_ms : end->epoch_ms - 1;
        if (auto day = tz::local_day(before, zone)) timing->last_day = std::max(timing->start, *day);
      }
    }
    if (timing->last_day < today) continue;
    if (last && timing->start > *last) continue;

    auto revision = lookups.revision(table, id);
    if (!revision) return fail(revision.error());
    auto cover = lookups.cover(table, id);
    if (!cover) return fail(cover.error());
    reading.entries.push_back(
        Entry{*timing, table, all_day, false, std::move(id), stmt->int64(0), *revision, std::move(*cover), std::nullopt});
  }
}

// Hides schedule entries that a listed gig mirrors and finds the cover a
// gig without any cover of its own shows instead.
Status resolve_mirrors(Lookups& lookups, Reading& reading) {
  std::unordered_set<std::string_view> listed;
  for (const Entry& e : reading.entries)
    if (kTables[e.table] == "schedule") listed.insert(e.id);
  std::unordered_set<std::string_view> hidden;
  for (Entry& e : reading.entries) {
    if (kTables[e.table] != "gigs") continue;
    auto mirror = reading.mirrors.find(e.id);
    if (mirror == reading.mirrors.end()) continue;
    const std::string& schedule_id = mirror->second;
    if (listed.contains(schedule_id)) hidden.insert(schedule_id);
    if (e.cover.is_null() && e.cover_revision == 0) {
      auto cover = lookups.cover(kScheduleTable, schedule_id);
      if (!cover) return fail(cover.error());
      e.fallback_cover = std::move(*cover);
    }
  }
  for (Entry& e : reading.entries)
    if (kTables[e.table] == "schedule" && hidden.contains(e.id)) e.hidden = true;
  return {};
}

// The item of one entry on the returned page, from its row read again. Its
// stored texts parsed when the entry was read, so they parse the same way
// again here.
Result page_item(Db& db, const std::string& workspace_id, Entry& e) {
  auto stmt = db.cached(e.table == kScheduleTable
                            ? "SELECT title,status,fields_json,source_json FROM schedule WHERE rowid=?1"
                            : "SELECT title,status,fields_json,source_json FROM gigs WHERE rowid=?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, e.rowid);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("agenda row vanished during its read");
  auto fields = parse_json(stmt->text(2));
  if (!fields) return fail(fields.error());
  auto source = parse_json(stmt->text(3));
  if (!source) return fail(source.error());
  std::optional<std::string> status = stmt->text_or_null(1);
  const std::string entity(kTables[e.table]);
  json item_fields = json::object();
  item_fields["Date"] = *member(*fields, "Date");
  item_fields["All Day"] = e.all_day;
  item_fields["Call Time"] = short_text(*fields, "Call Time");
  item_fields["Set Time"] = short_text(*fields, "Set Time");
  json item = json::object();
  item["workspaceId"] = workspace_id;
  item["entity"] = entity;
  item["id"] = e.id;
  item["identity"] = event_identity::project(entity, *fields, *source);
  item["source"] = source_summary(*source);
  item["title"] = scalar_prefix(stmt->text(0), 120);
  item["status"] = status ? json(*status) : json(nullptr);
  item["date"] = tz::text(e.timing.start);
  item["endDate"] = tz::text(e.timing.last_day);
  item["allDay"] = e.all_day;
  item["fields"] = std::move(item_fields);
  item["coverRevision"] = e.cover_revision;
  // The inherited cover is shown as the entry's own, without inheritedFrom.
  item["cover"] = std::move(e.fallback_cover ? *e.fallback_cover : e.cover);
  return item;
}

Result read_page(Db& db, const std::string& workspace_id, tz::Day today, tz::Zone zone,
                 const std::optional<std::string>& record_kind, uint64_t offset, uint64_t limit,
                 const std::optional<tz::Day>& last, Path path) {
  Reading reading;
  Lookups lookups(db, workspace_id, path);
  for (std::size_t table = 0; table < kTables.size(); ++table)
    if (auto ok = read_table(db, table, today, zone, record_kind, last, path, lookups, workspace_id, reading); !ok)
      return fail(ok.error());
  if (auto ok = resolve_mirrors(lookups, reading); !ok) return fail(ok.error());
  // Sorting positions moves less than sorting the entries themselves.
  std::vector<uint32_t> order;
  order.reserve(reading.entries.size());
  for (std::size_t i = 0; i < reading.entries.size(); ++i)
    if (!reading.entries[i].hidden) order.push_back(static_cast<uint32_t>(i));
  auto key = [](const Entry& e) { return std::tie(e.timing.start, e.timing.sort_key, e.table, e.id); };
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return key(reading.entries[a]) < key(reading.entries[b]); });

  const uint64_t count = order.size();
  json items = json::array();
  for (uint64_t i = offset; i < count && i - offset < limit; ++i) {
    auto item = page_item(db, workspace_id, reading.entries[order[i]]);
    if (!item) return item;
    items.push_back(std::move(*item));
  }
  json page = json::object();
  page["items"] = std::move(items);
  page["count"] = count;
  page["undatedCount"] = reading.undated;
  page["offset"] = offset;
  page["limit"] = limit;
  page["nextOffset"] = offset + limit < count ? json(offset + limit) : json(nullptr);
  page["recordKind"] = record_kind ? json(*record_kind) : json(nullptr);
  return page;
}

}  // namespace

Result range(Db& db, const std::string& workspace_id, const std::string& today, const std::string& time_zone,
             const std::optional<std::string>& record_kind, uint64_t offset, uint64_t limit,
             std::optional<tz::Day> last_day, Path path) {
  auto day = gig_list::day(today);
  if (!day) return fail("Today needs a valid local date");
  auto zone = tz::zone(time_zone);
  if (!zone) return fail("Today timezone is not recognized");
  // Never join or end a caller's transaction: the guard below would roll
  // back work that is not ours. This is the engine's own refusal text.
  if (db.in_transaction()) return fail("cannot start a transaction within a transaction");
  // One snapshot for every read of the call; rolled back when it returns.
  auto tx = Tx::begin(db, Tx::Kind::Deferred);
  if (!tx) return fail(tx.error());
  auto page = read_page(db, workspace_id, *day, *zone, record_kind, offset, limit, last_day, path);
  if (!page) return page;
  (*page)["timeZone"] = time_zone;
  return page;
}

Result list(Db& db, const std::string& workspace_id, const std::string& today, const std::string& time_zone,
            const std::optional<std::string>& record_kind, uint64_t offset, uint64_t limit) {
  return range(db, workspace_id, today, time_zone, record_kind, offset, limit, std::nullopt);
}

Result overview(Db& db, const std::string& workspace_id, const std::string& today, const std::string& time_zone) {
  return list(db, workspace_id, today, time_zone, std::nullopt, 0, 5);
}

Result week(Db& db, const std::string& workspace_id, const std::string& week_start, tz::Day week_end,
            const std::string& time_zone) {
  return range(db, workspace_id, week_start, time_zone, std::nullopt, 0, 500, week_end);
}

}  // namespace vexa::agenda
