// The combined agenda: gigs and schedule entries of one workspace, dated in
// the caller's zone, merged into one order, with a schedule entry giving way
// to the listed gig that mirrors it.
#include "views/agenda.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/covers.hpp"
#include "core/text.hpp"
#include "store/event_identity.hpp"
#include "views/finance_list.hpp"
#include "views/gig_list.hpp"

namespace vexa::agenda {

namespace {

constexpr std::array<std::string_view, 2> kTables = {"gigs", "schedule"};
constexpr std::array<std::string_view, 6> kTerminal = {"done",     "complete", "completed",
                                                       "cancelled", "canceled", "superseded"};

bool terminal(std::string_view status) {
  std::string s = finance_list::normalized(status);
  return std::find(kTerminal.begin(), kTerminal.end(), s) != kTerminal.end();
}

// The field's first 160 characters when it is text, else null.
json short_text(const json& fields, std::string_view key) {
  auto text = text_member(fields, key);
  return text ? json(scalar_prefix(*text, 160)) : json(nullptr);
}

bool has_time(const json& fields, std::string_view key) {
  auto text = text_member(fields, key);
  return text && !is_blank(*text);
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

// What a listed row needs to become an item. The item itself is built only
// for the rows on the returned page; everything that can fail the call
// (parsing, the cover reads) has already happened for every row.
struct Entry {
  gig_list::Timing timing;
  std::string entity;
  std::string id;
  std::string title;
  std::optional<std::string> status;
  std::string fields_text;
  std::string source_text;
  bool all_day = false;
  int64_t cover_revision = 0;
  json cover;
  std::optional<json> fallback_cover;
};

struct Reading {
  std::vector<Entry> entries;
  int64_t undated = 0;
  std::map<std::string, std::string> mirrors;  // gig id -> schedule id
};

std::expected<json, std::string> stored_json(const Stmt& stmt, int col) { return parse_json(stmt.text(col)); }

// The verified schedule entry's fields, null when the row is gone.
Result schedule_fields(Db& db, const std::string& workspace_id, const std::string& schedule_id) {
  auto stmt = db.cached("SELECT fields_json FROM schedule WHERE workspace_id=?1 AND id=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, schedule_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return json(nullptr);
  return stored_json(*stmt, 0);
}

// Steps through one table's rows, adding listed entries to the reading.
Status read_table(Db& db, const std::string& workspace_id, std::string_view table, tz::Day today, tz::Zone zone,
                  const std::optional<std::string>& record_kind, const std::optional<tz::Day>& last,
                  Reading& reading) {
  const std::string entity(table);
  auto stmt = db.prepare("SELECT id,title,status,fields_json,source_json FROM " + entity +
                         " WHERE workspace_id=?1 ORDER BY id");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    std::string id = stmt->text(0);
    std::optional<std::string> status = stmt->text_or_null(2);
    // Terminal rows are dropped before parsing: their stored text never fails the call.
    if (status && terminal(*status)) continue;
    auto fields = stored_json(*stmt, 3);
    if (!fields) return fail(fields.error());
    if (record_kind && *record_kind != event_identity::kind(entity, *fields)) continue;
    auto source = stored_json(*stmt, 4);
    if (!source) return fail(source.error());

    const json* date = member(*fields, "Date");
    bool inherits_all_day = false;
    if (entity == "gigs") {
      auto mirror = verified_source(db, workspace_id, id);
      if (!mirror) return fail(mirror.error());
      if (*mirror) {
        reading.mirrors[id] = **mirror;
        auto entry_fields = schedule_fields(db, workspace_id, **mirror);
        if (!entry_fields) return fail(entry_fields.error());
        const json* entry_date = member(*entry_fields, "Date");
        inherits_all_day = date && entry_date && json_equal(*date, *entry_date) && date->is_string() &&
                           only_days(date->get_ref<const std::string&>()) && !has_time(*fields, "Call Time") &&
                           !has_time(*fields, "Set Time");
      }
    }
    const json* all_day_field = member(*fields, "All Day");
    bool all_day = inherits_all_day || (all_day_field && all_day_field->is_boolean() && all_day_field->get<bool>()) ||
                   (entity == "schedule" && date && date->is_string() &&
                    gig_list::day(before_slash(date->get_ref<const std::string&>())));

    std::optional<gig_list::Timing> timing;
    if (date && date->is_string()) timing = gig_list::timing(date->get_ref<const std::string&>(), all_day, zone);
    if (!timing) {
      ++reading.undated;
      continue;
    }
    const std::string& date_text = date->get_ref<const std::string&>();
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

    auto revision = artwork::revision(db, workspace_id, entity, id);
    if (!revision) return fail(revision.error());
    auto cover = artwork::cover(db, workspace_id, entity, id);
    if (!cover) return fail(cover.error());
    reading.entries.push_back(Entry{*timing, entity, std::move(id), stmt->text(1), std::move(status),
                                    stmt->text(3), stmt->text(4), all_day, *revision, std::move(*cover),
                                    std::nullopt});
  }
}

// Hides schedule entries that a listed gig mirrors and finds the cover a
// gig without any cover of its own shows instead.
Status resolve_mirrors(Db& db, const std::string& workspace_id, Reading& reading) {
  std::set<std::string> listed;
  for (const Entry& e : reading.entries)
    if (e.entity == "schedule") listed.insert(e.id);
  std::set<std::string> hidden;
  for (Entry& e : reading.entries) {
    if (e.entity != "gigs") continue;
    auto mirror = reading.mirrors.find(e.id);
    if (mirror == reading.mirrors.end()) continue;
    const std::string& schedule_id = mirror->second;
    if (listed.contains(schedule_id)) hidden.insert(schedule_id);
    if (e.cover.is_null() && e.cover_revision == 0) {
      auto cover = artwork::cover(db, workspace_id, "schedule", schedule_id);
      if (!cover) return fail(cover.error());
      e.fallback_cover = std::move(*cover);
    }
  }
  std::erase_if(reading.entries,
                [&](const Entry& e) { return e.entity == "schedule" && hidden.contains(e.id); });
  return {};
}

// The item of one entry on the returned page. Its stored texts parsed when
// the entry was read, so they parse the same way again here.
Result page_item(const std::string& workspace_id, Entry& e) {
  auto fields = parse_json(e.fields_text);
  if (!fields) return fail(fields.error());
  auto source = parse_json(e.source_text);
  if (!source) return fail(source.error());
  json item_fields = json::object();
  item_fields["Date"] = *member(*fields, "Date");
  item_fields["All Day"] = e.all_day;
  item_fields["Call Time"] = short_text(*fields, "Call Time");
  item_fields["Set Time"] = short_text(*fields, "Set Time");
  json item = json::object();
  item["workspaceId"] = workspace_id;
  item["entity"] = e.entity;
  item["id"] = e.id;
  item["identity"] = event_identity::project(e.entity, *fields, *source);
  item["source"] = source_summary(*source);
  item["title"] = scalar_prefix(e.title, 120);
  item["status"] = e.status ? json(*e.status) : json(nullptr);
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
                 const std::optional<tz::Day>& last) {
  Reading reading;
  for (auto table : kTables)
    if (auto ok = read_table(db, workspace_id, table, today, zone, record_kind, last, reading); !ok)
      return fail(ok.error());
  if (auto ok = resolve_mirrors(db, workspace_id, reading); !ok) return fail(ok.error());
  auto key = [](const Entry& e) {
    return std::tie(e.timing.start, e.timing.sort_key, e.entity, e.id);
  };
  std::sort(reading.entries.begin(), reading.entries.end(),
            [&](const Entry& a, const Entry& b) { return key(a) < key(b); });

  const uint64_t count = reading.entries.size();
  json items = json::array();
  for (uint64_t i = offset; i < count && i - offset < limit; ++i) {
    auto item = page_item(workspace_id, reading.entries[i]);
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
             std::optional<tz::Day> last_day) {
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
  auto page = read_page(db, workspace_id, *day, *zone, record_kind, offset, limit, last_day);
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
