/*
 * Routes one named workspace operation to its handler and returns that handler's Result. Memory
 * operations are handed on before the store opens. Every other name first opens the database under
 * the data directory and is then matched in a fixed chain, so an unknown name fails only after a
 * successful open. The local handlers check and default the agenda, Today, overview and search
 * inputs before calling into the views.
 */
#include "dispatch/dispatch.hpp"

#include <array>

#include "core/text.hpp"
#include "memory/memory.hpp"
#include "store/domain.hpp"
#include "views/agenda.hpp"
#include "views/finance_list.hpp"
#include "views/gig_list.hpp"
#include "views/overview.hpp"
#include "views/task_list.hpp"
#include "views/today.hpp"
#include "views/workspace_search.hpp"

namespace vexa::domain {

namespace {

// A present member must be a JSON integer in 0..max (and >= min).
std::expected<std::optional<uint64_t>, std::string> agenda_count(const json& input, std::string_view key,
                                                                 uint64_t min, uint64_t max) {
  const json* v = member(input, key);
  // An absent member is not an error: the empty optional lets the caller apply its default.
  if (!v) return std::optional<uint64_t>();
  bool ok = false;
  uint64_t n = 0;
  // Unsigned and non-negative signed integers are accepted; a negative, fractional or non-numeric
  // value leaves ok false, so -3 and 2.5 both fail.
  if (v->is_number_unsigned()) {
    n = v->get<uint64_t>();
    ok = true;
  } else if (v->is_number_integer()) {
    int64_t s = v->get<int64_t>();
    ok = s >= 0;
    n = static_cast<uint64_t>(s);
  }
  // Example: limit 0 fails its minimum of 1, and offset 10001 fails its maximum of 10000.
  if (!ok || n < min || n > max) return fail("Invalid agenda " + std::string(key));
  return std::optional<uint64_t>(n);
}

// The workspace, local day and time zone that the agenda and Today read
// for, checked in that order.
struct LocalDay {
  std::string workspace_id, today, zone;
};

std::expected<LocalDay, std::string> local_day(Db& db, const json& input) {
  auto ws = need(input, "workspaceId");
  if (!ws) return fail(ws.error());
  // The workspace is checked before today and timeZone are read, so an unknown workspace is
  // reported even when those members are missing.
  if (auto ok = workspace(db, *ws); !ok) return fail(ok.error());
  auto today = need(input, "today");
  if (!today) return fail(today.error());
  auto zone = need(input, "timeZone");
  if (!zone) return fail(zone.error());
  return LocalDay{std::move(*ws), std::move(*today), std::move(*zone)};
}

Result agenda_list(Db& db, const json& input) {
  auto day = local_day(db, input);
  if (!day) return fail(day.error());
  std::optional<std::string> kind;
  if (const json* k = member(input, "recordKind")) {
    if (!k->is_string()) return fail("recordKind must be text");
    std::string text = k->get<std::string>();
    static const std::array<std::string_view, 5> kinds = {"calendar_event", "performance", "crew_work", "other",
                                                          "unclassified"};
    bool known = false;
    // recordKind must match one of the five classifications exactly, case included.
    for (auto c : kinds) known = known || text == c;
    if (!known) return fail("Unknown agenda classification");
    kind = text;
  }
  auto offset = agenda_count(input, "offset", 0, 10000);
  if (!offset) return fail(offset.error());
  auto limit = agenda_count(input, "limit", 1, 50);
  if (!limit) return fail(limit.error());
  // Unset paging defaults to offset 0 and a page of 5.
  return agenda::list(db, day->workspace_id, day->today, day->zone, kind, offset->value_or(0), limit->value_or(5));
}

Result today_read(Db& db, const json& input) {
  auto day = local_day(db, input);
  if (!day) return fail(day.error());
  std::optional<std::string> week_start;
  if (const json* w = member(input, "weekStart")) {
    if (!w->is_string()) return fail("weekStart must be text");
    // Only the type of weekStart is checked here; its value goes to the Today view as given.
    week_start = w->get<std::string>();
  }
  return today::read(db, day->workspace_id, day->today, day->zone, week_start);
}

Result workspace_overview(Db& db, const json& input) {
  auto ws = need(input, "workspaceId");
  if (!ws) return fail(ws.error());
  auto today = need(input, "today");
  if (!today) return fail(today.error());
  // Here the workspace is not looked up first, but the format of today is checked, which local_day
  // does not do.
  if (!valid_iso_day(*today)) return fail("today must be a valid YYYY-MM-DD date");
  auto sections = overview(db, *ws, *today);
  if (!sections) return sections;
  // Unlike agenda and Today, an absent timeZone here falls back to "UTC" instead of failing.
  std::string zone = text_member(input, "timeZone").value_or("UTC");
  auto events = agenda::overview(db, *ws, *today, zone);
  if (!events) return events;
  (*sections)["events"] = std::move(*events);
  return sections;
}

// The entity lists that take records.list over for their own members.
const ListViews kListViews{gig_list::list, task_list::list, finance_list::list};

Result search(Db& db, const json& input) {
  auto ws = need(input, "workspaceId");
  if (!ws) return fail(ws.error());
  // The workspace must exist before the whole input is passed to the search view.
  if (auto ok = workspace(db, *ws); !ok) return fail(ok.error());
  return workspace_search::search(db, *ws, input);
}

}  // namespace

Result dispatch(const std::string& data_dir, const std::string& operation, json input) {
  // Non-object input is refused before any routing, memory operations included.
  if (!input.is_object()) return fail("input must be an object");
  if (operation.starts_with("memory.")) return memory::dispatch(data_dir, operation, std::move(input));
  auto db = open(data_dir);
  if (!db) return fail(db.error());
  Db& c = *db;
  // schema.describe takes no database argument, yet it still fails when the store cannot be
  // opened.
  if (operation == "schema.describe") return schema_describe(input);
  if (operation == "workspace.create") return workspace_create(c, input);
  if (operation == "workspace.get") return workspace_get(c, input);
  if (operation == "agenda.list") return agenda_list(c, input);
  if (operation == "today.read") return today_read(c, input);
  if (operation == "workspace.overview") return workspace_overview(c, input);
  if (operation == "records.save") return records_save(c, input);
  if (operation == "records.relations") return relation_page(c, input);
  if (operation == "records.get") return records_get(c, input);
  if (operation == "workspace.search") return search(c, input);
  if (operation == "records.list") return records_list(c, input, kListViews);
  if (operation == "relations.link") return relations_link(c, input);
  if (operation == "gigs.summary") return gigs_summary(c, input);
  if (operation == "history.list") return history_list(c, input);
  if (operation == "backup.create") return backup_create(c, data_dir, input);
  if (operation == "backup.restore") return backup_restore(c, data_dir, input);
  return fail("unknown operation: " + operation);
}

}  // namespace vexa::domain
