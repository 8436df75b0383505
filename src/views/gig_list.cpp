#include "views/gig_list.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "store/domain.hpp"
#include "store/event_identity.hpp"
#include "views/list_paging.hpp"

namespace vexa::gig_list {

namespace {

constexpr std::array<std::string_view, 9> kCriteria = {"view", "sort",  "query",   "status",  "type",
                                                       "from", "to",    "today",   "timeZone"};

struct Criteria {
  std::string view = "upcoming", sort = "date", query, today, zone_name = "UTC", from, to;
  const json* status = nullptr;
  const json* type = nullptr;
};

struct Row {
  std::string id, title;
  std::optional<std::string> status, date;
  std::string fields_json, updated_at;
  std::optional<int64_t> money_cents;
};

// A gig that passed the filters; its item is built only if it lands on the page.
struct Kept {
  const Row* row;
  json fields;
  std::string type;
  bool all_day;
  std::optional<Timing> timing;
};

json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

Result list(Db& db, const std::string& workspace_id, const json& input) {
  const json* criteria = member(input, "gigs");
  if (!criteria || !criteria->is_object()) return fail("Invalid Gigs criteria");
  for (auto it = criteria->begin(); it != criteria->end(); ++it)
    if (std::find(kCriteria.begin(), kCriteria.end(), it.key()) == kCriteria.end())
      return fail("Unknown Gigs criterion");
  auto text = [&](const char* key, std::string& out) -> Status {
    if (const json* v = member(*criteria, key)) {
      if (!v->is_string()) return fail(std::string("Invalid Gigs ") + key);
      out = v->get<std::string>();
    }
    return {};
  };
  Criteria c;
  if (auto ok = text("view", c.view); !ok) return fail(ok.error());
  if (auto ok = text("sort", c.sort); !ok) return fail(ok.error());
  if ((c.view != "upcoming" && c.view != "past" && c.view != "all" && c.view != "needs_date") ||
      (c.sort != "date" && c.sort != "updated"))
    return fail("Invalid Gigs view or sort");
  for (const char* key : {"status", "type"}) {
    const json* v = member(*criteria, key);
    if (v && !v->is_string() && !v->is_null()) return fail(std::string("Invalid Gigs ") + key);
    (std::string_view(key) == "status" ? c.status : c.type) = v;
  }
  if (auto ok = text("query", c.query); !ok) return fail(ok.error());
  if (scalar_count(c.query) > 160) return fail("Gigs search must be at most 160 characters");
  std::string folded_query = domain::search_fold(trim(c.query));
  std::vector<std::string> terms = list_paging::terms(folded_query);
  if (auto ok = text("today", c.today); !ok) return fail(ok.error());
  auto today = day(c.today);
  if (!today) return fail("Gigs needs today's local date");
  if (auto ok = text("timeZone", c.zone_name); !ok) return fail(ok.error());
  auto zone = tz::zone(c.zone_name);
  if (!zone) return fail("Gigs timezone is not recognized");
  std::optional<tz::Day> from, to;
  for (const char* key : {"from", "to"}) {
    std::string value;
    if (auto ok = text(key, value); !ok) return fail(ok.error());
    if (value.empty()) continue;
    auto parsed = day(value);
    if (!parsed) return fail(std::string("Invalid Gigs ") + key + " date");
    (std::string_view(key) == "from" ? from : to) = parsed;
  }
  if (from && to && *from > *to) return fail("Start date must be on or before end date");
  uint64_t limit = list_paging::page_size(input);
  std::string scope = digest(json_text(json::array({workspace_id, *criteria, limit})));

  // One snapshot for rows, titles and links; never committed.
  auto tx = Tx::begin(db, Tx::Kind::Deferred);
  if (!tx) return fail(tx.error());
  std::vector<Row> rows;
  {
    auto stmt = db.prepare(
        "SELECT id,title,status,occurred_at,fields_json,updated_at,money_cents FROM gigs WHERE workspace_id=?1 "
        "ORDER BY id");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, workspace_id);
    auto read = stmt->each([&] {
      rows.push_back({stmt->text(0), stmt->text(1), stmt->text_or_null(2), stmt->text_or_null(3), stmt->text(4),
                      stmt->text(5), stmt->is_null(6) ? std::nullopt : std::optional<int64_t>(stmt->int64(6))});
    });
    if (!read) return fail(read.error());
  }
  std::map<std::pair<std::string, std::string>, std::string> titles;
  for (const char* table : {"contacts", "locations"}) {
    auto stmt = db.prepare(std::string("SELECT id,title FROM ") + table + " WHERE workspace_id=?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, workspace_id);
    auto read = stmt->each([&] { titles[{table, stmt->text(0)}] = stmt->text(1); });
    if (!read) return fail(read.error());
  }
  std::map<std::string, std::set<std::string>> names, location_names;
  {
    auto stmt = db.prepare(
        "SELECT CASE WHEN from_entity='gigs' THEN from_id ELSE to_id END, CASE WHEN from_entity='gigs' THEN "
        "to_entity ELSE from_entity END, CASE WHEN from_entity='gigs' THEN to_id ELSE from_id END FROM relations "
        "WHERE workspace_id=?1 AND ((from_entity='gigs' AND to_entity IN ('contacts','locations')) OR "
        "(to_entity='gigs' AND from_entity IN ('contacts','locations')))");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, workspace_id);
    auto read = stmt->each([&] {
      auto title = titles.find({stmt->text(1), stmt->text(2)});
      if (title == titles.end()) return;
      names[stmt->text(0)].insert(title->second);
      if (stmt->text(1) == "locations") location_names[stmt->text(0)].insert(title->second);
    });
    if (!read) return fail(read.error());
  }
  tx->rollback();

  // The revision covers every listed column and every linked name, so any
  // change a page could show invalidates older cursors.
  json row_texts = json::array();
  for (const auto& r : rows)
    row_texts.push_back(json::array({r.id, r.title, nullable(r.status), nullable(r.date), r.fields_json,
                                     r.updated_at, r.money_cents ? json(*r.money_cents) : json(nullptr)}));
  auto name_map = [](const std::map<std::string, std::set<std::string>>& m) {
    json out = json::object();
    for (const auto& [id, set] : m) out[id] = json(std::vector<std::string>(set.begin(), set.end()));
    return out;
  };
  std::string revision =
      digest(json_text(row_texts) + json_text(name_map(names)) + json_text(name_map(location_names)));
  auto offset = list_paging::cursor_offset(input, scope, revision,
                                           {"Invalid Gigs cursor", "Gigs results changed. Refresh results to continue."});
  if (!offset) return fail(offset.error());

  std::set<std::string> status_options, type_options;
  json view_counts{{"upcoming", 0}, {"past", 0}, {"all", 0}, {"needs_date", 0}};
  int64_t needs_date_count = 0;
  std::vector<Kept> kept;
  for (const auto& r : rows) {
    auto fields = parse_json(r.fields_json);
    if (!fields || !fields->is_object()) return fail("Gigs fields could not be read");
    std::string status = r.status.value_or("");
    std::string type = text_member(*fields, "Type").value_or("");
    if (!is_blank(status)) status_options.insert(status);
    if (!is_blank(type)) type_options.insert(type);
    if (!criterion(c.status, status) || !criterion(c.type, type)) continue;
    if (!is_blank(c.query)) {
      std::string haystack = r.title + " ";
      bool first = true;
      for (const auto& name : names[r.id]) {
        if (!first) haystack += " ";
        haystack += name;
        first = false;
      }
      if (terms.empty() || !list_paging::contains_all(domain::search_fold(haystack), terms)) continue;
    }
    const json* all_day_field = member(*fields, "All Day");
    bool all_day = all_day_field && all_day_field->is_boolean() && all_day_field->get<bool>();
    std::optional<Timing> when = r.date ? timing(*r.date, all_day, *zone) : std::nullopt;
    if (!when) ++needs_date_count;
    if (from && (!when || when->last_day < *from)) continue;
    if (to && (!when || when->start > *to)) continue;
    std::string row_view = !when ? "needs_date" : when->last_day < *today ? "past" : "upcoming";
    view_counts["all"] = view_counts["all"].get<int64_t>() + 1;
    view_counts[row_view] = view_counts[row_view].get<int64_t>() + 1;
    if (c.view != "all" && c.view != row_view) continue;

    kept.push_back({&r, std::move(*fields), std::move(type), all_day, when});
  }

  bool past = c.view == "past";
  if (c.sort == "updated") {
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      if (a.row->updated_at != b.row->updated_at) return a.row->updated_at > b.row->updated_at;
      return a.row->id < b.row->id;
    });
  } else {
    std::stable_sort(kept.begin(), kept.end(), [past](const Kept& a, const Kept& b) {
      if (a.timing.has_value() != b.timing.has_value()) return a.timing.has_value();
      if (a.timing) {
        auto ka = std::make_pair(a.timing->start, a.timing->sort_key);
        auto kb = std::make_pair(b.timing->start, b.timing->sort_key);
        if (ka != kb) return past ? kb < ka : ka < kb;
      }
      return a.row->id < b.row->id;
    });
  }

  json items = json::array();
  for (uint64_t i = *offset; i < kept.size() && i < *offset + limit; ++i) {
    const Kept& k = kept[i];
    const Row& r = *k.row;
    const auto& locations = location_names[r.id];
    json location_list = json::array();
    for (const auto& name : locations) {
      if (location_list.size() == 4) break;
      location_list.push_back(scalar_prefix(name, 160));
    }
    const json* call_time = member(k.fields, "Call Time");
    const json* set_time = member(k.fields, "Set Time");
    items.push_back(json{{"id", r.id},
                         {"workspaceId", workspace_id},
                         {"entity", "gigs"},
                         {"title", scalar_prefix(r.title, 120)},
                         {"titleTruncated", scalar_count(r.title) > 120},
                         {"status", r.status.value_or("")},
                         {"type", k.type},
                         {"identity", event_identity::project("gigs", k.fields, nullptr)},
                         {"date", nullable(r.date)},
                         {"allDay", k.all_day},
                         {"callTime", call_time ? *call_time : json(nullptr)},
                         {"setTime", set_time ? *set_time : json(nullptr)},
                         {"updatedAt", r.updated_at},
                         {"moneyCents", r.money_cents ? json(*r.money_cents) : json(nullptr)},
                         {"locationNames", std::move(location_list)},
                         {"locationCount", locations.size()}});
  }
  json next = *offset + limit < kept.size() ? json(list_paging::cursor_text(scope, revision, *offset + limit))
                                            : json(nullptr);
  return json{{"items", std::move(items)},
              {"count", kept.size()},
              {"total", rows.size()},
              {"limit", limit},
              {"nextCursor", std::move(next)},
              {"viewCounts", std::move(view_counts)},
              {"needsDateCount", needs_date_count},
              {"statusOptions", json(std::vector<std::string>(status_options.begin(), status_options.end()))},
              {"typeOptions", json(std::vector<std::string>(type_options.begin(), type_options.end()))}};
}

}  // namespace vexa::gig_list
