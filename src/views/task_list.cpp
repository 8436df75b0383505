#include "views/task_list.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "store/domain.hpp"
#include "views/gig_list.hpp"
#include "views/list_paging.hpp"

namespace vexa::task_list {

namespace {

constexpr std::array<std::string_view, 4> kFilters = {"view", "query", "today", "timeZone"};

struct Kept {
  json item;
  std::optional<tz::Day> date;
  std::string id;
};

}  // namespace

Result list(Db& db, const std::string& workspace_id, const json& input) {
  const json* filter = member(input, "tasks");
  if (!filter || !filter->is_object()) return fail("Invalid Tasks view");
  for (auto it = filter->begin(); it != filter->end(); ++it)
    if (std::find(kFilters.begin(), kFilters.end(), it.key()) == kFilters.end()) return fail("Unknown Tasks filter");
  auto text = [&](const char* key, std::string fallback) -> std::expected<std::string, std::string> {
    const json* v = member(*filter, key);
    if (!v) return fallback;
    if (!v->is_string()) return fail(std::string("Invalid Tasks ") + key);
    return v->get<std::string>();
  };
  auto view = text("view", "soon");
  if (!view) return fail(view.error());
  if (*view != "soon" && *view != "all" && *view != "done") return fail("Invalid Tasks view");
  auto today_text = text("today", "");
  if (!today_text) return fail(today_text.error());
  auto today = gig_list::day(*today_text);
  if (!today) return fail("Tasks needs today's local date");
  auto tomorrow = tz::add_days(*today, 1);
  if (!tomorrow) return fail("Tasks date is out of range");
  auto zone_name = text("timeZone", "UTC");
  if (!zone_name) return fail(zone_name.error());
  auto zone = tz::zone(*zone_name);
  if (!zone) return fail("Tasks timezone is not recognized");
  auto query = text("query", "");
  if (!query) return fail(query.error());
  if (scalar_count(*query) > 160) return fail("Task search must be at most 160 characters");
  std::string folded_query = domain::search_fold(trim(*query));
  std::vector<std::string> terms = list_paging::terms(folded_query);
  uint64_t limit = list_paging::page_size(input);
  std::string scope = digest(json::array({workspace_id, *filter, limit}));

  struct Row {
    std::string id, title;
    std::optional<std::string> status;
    std::string fields_json, updated_at;
  };
  std::vector<Row> rows;
  {
    auto tx = Tx::begin(db, Tx::Kind::Deferred);  // one snapshot, never committed
    if (!tx) return fail(tx.error());
    auto stmt =
        db.prepare("SELECT id,title,status,fields_json,updated_at FROM tasks WHERE workspace_id=?1 ORDER BY id");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, workspace_id);
    auto read = stmt->each(
        [&] { rows.push_back({stmt->text(0), stmt->text(1), stmt->text_or_null(2), stmt->text(3), stmt->text(4)}); });
    if (!read) return fail(read.error());
  }
  json row_texts = json::array();
  for (const auto& r : rows)
    row_texts.push_back(
        json::array({r.id, r.title, r.status ? json(*r.status) : json(nullptr), r.fields_json, r.updated_at}));
  std::string revision = digest(row_texts);
  auto offset = list_paging::cursor_offset(input, scope, revision,
                                           {"Invalid Tasks cursor", "Tasks changed. Refresh the list to continue."});
  if (!offset) return fail(offset.error());

  int64_t soon_count = 0, all_count = 0, done_count = 0;
  std::vector<Kept> kept;
  for (const auto& r : rows) {
    auto fields = parse_json(r.fields_json);
    if (!fields || !fields->is_object()) return fail("Task details could not be read");
    if (!folded_query.empty() &&
        (terms.empty() || !list_paging::contains_all(domain::search_fold(r.title), terms)))
      continue;
    const json* due_field = member(*fields, "Due Date");
    const json* do_field = member(*fields, "Do Date");
    auto due = due_field ? day(*due_field, *zone) : std::nullopt;
    auto planned = do_field ? day(*do_field, *zone) : std::nullopt;
    auto date = due ? due : planned;
    bool done = r.status && finished(*r.status);
    bool in_soon = !done && date && *date <= *tomorrow;
    bool in_all = !done;
    if (in_soon) ++soon_count;
    if (in_all) ++all_count;
    if (done) ++done_count;
    bool selected = *view == "soon" ? in_soon : *view == "all" ? in_all : done;
    if (!selected) continue;
    auto priority = text_member(*fields, "Priority");
    json item{{"id", r.id},
              {"workspaceId", workspace_id},
              {"entity", "tasks"},
              {"title", scalar_prefix(r.title, 120)},
              {"titleTruncated", scalar_count(r.title) > 120},
              {"status", r.status ? json(scalar_prefix(*r.status, 160)) : json(nullptr)},
              {"date", date ? json(tz::text(*date)) : json(nullptr)},
              {"dateSource", due ? json("due") : planned ? json("planned") : json(nullptr)},
              {"priority", priority ? json(scalar_prefix(*priority, 80)) : json(nullptr)},
              {"updatedAt", r.updated_at}};
    kept.push_back({std::move(item), date, r.id});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
    if (a.date && *a.date != *b.date) return *a.date < *b.date;
    return a.id < b.id;
  });
  json items = json::array();
  for (uint64_t i = *offset; i < kept.size() && i < *offset + limit; ++i) items.push_back(std::move(kept[i].item));
  json next = *offset + limit < kept.size() ? json(list_paging::cursor_text(scope, revision, *offset + limit))
                                            : json(nullptr);
  return json{{"items", std::move(items)},
              {"count", kept.size()},
              {"total", rows.size()},
              {"nextCursor", std::move(next)},
              {"viewCounts", {{"soon", soon_count}, {"all", all_count}, {"done", done_count}}},
              {"today", tz::text(*today)},
              {"tomorrow", tz::text(*tomorrow)}};
}

}  // namespace vexa::task_list
