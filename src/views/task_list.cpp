/*
 * Answers a tasks list request. It validates the tasks filter, reads every task of the workspace
 * in id order under one transaction, and hashes those rows into the revision that binds the
 * cursor. Each row's fields text is then scanned for Due Date, Do Date and Priority, filtered by
 * search terms and view, counted into the soon, all and done totals, and sorted by date then id.
 * Only the rows on the requested page become JSON items. Row texts live in one arena and Kept
 * entries point into the row deque, so both must outlive the sort and the page build.
 */
#include "views/task_list.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "store/domain.hpp"
#include "views/gig_list.hpp"
#include "views/list_paging.hpp"

namespace vexa::task_list {

namespace {

// The only members allowed in the tasks filter; any other key is refused.
constexpr std::array<std::string_view, 4> kFilters = {"view", "query", "today", "timeZone"};

// One task as read, its texts kept in the call's arena.
struct Row {
  // Views into the call's TextArena, valid as long as the arena.
  std::string_view id, title;
  std::optional<std::string_view> status;
  std::string_view fields_json, updated_at;
};

// A task in the chosen view; its item is built only if it lands on the page.
struct Kept {
  // Points into the rows deque, which does not move elements as it grows.
  const Row* row;
  std::optional<tz::Day> date;
  bool due;  // the date is the due date, not the planned one
  std::optional<std::string_view> priority;
};

// The fallback used whenever the scan's order cannot be shown to match ORDER BY id.
constexpr const char* kOrderedRows =
    "SELECT id,title,status,fields_json,updated_at FROM tasks WHERE workspace_id=?1 ORDER BY id";
// The same rows in table order, sorted here: every row is read anyway, and a
// plain scan is several times faster than the walk in id order.
constexpr const char* kScannedRows =
    "SELECT id,title,status,fields_json,updated_at FROM tasks NOT INDEXED WHERE workspace_id=?1";

Row read_row(list_paging::TextArena& arena, const Stmt& stmt) {
  using list_paging::keep_text;
  // Columns in select order: id, title, status (NULL kept as nullopt), fields_json, updated_at.
  return {keep_text(arena, stmt, 0), keep_text(arena, stmt, 1), list_paging::keep_text_or_null(arena, stmt, 2),
          keep_text(arena, stmt, 3), keep_text(arena, stmt, 4)};
}

// Rows in id order. The plain scan stands only when its order is provably
// the statement's (text ids, none equal, UTF-8 text) and every step went
// through; otherwise the ordered statement's answer does.
Status read_rows(Db& db, const std::string& workspace_id, list_paging::TextArena& arena, std::deque<Row>& rows,
                 std::vector<const Row*>& order) {
  // Byte comparison equals BINARY collation only under UTF-8, so other encodings go straight to
  // the ordered statement.
  if (list_paging::utf8_text(db)) {
    auto stmt = db.prepare(kScannedRows);
    if (stmt) {
      stmt->bind(1, workspace_id);
      bool text_ids = true;
      auto read = stmt->each([&] {
        // A single non-text id would compare differently in SQL than as bytes, so it sends the
        // read to the fallback.
        text_ids = text_ids && stmt->type(0) == SQLITE_TEXT;
        rows.push_back(read_row(arena, *stmt));
      });
      if (read && text_ids) {
        // sorted_by_id gives nullopt when two ids are equal, since SQLite's order of such ties is
        // not known here.
        if (auto by_id = list_paging::sorted_by_id(rows)) {
          order = std::move(*by_id);
          return {};
        }
      }
    }
    // Rows from a failed or rejected scan are dropped before rereading; their texts stay in the
    // arena unused.
    rows.clear();
  }
  auto stmt = db.prepare(kOrderedRows);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  auto read = stmt->each([&] { rows.push_back(read_row(arena, *stmt)); });
  // The ordered statement already returns id order. A failed step's error is returned after order
  // is set.
  order = list_paging::read_order(rows);
  return read;
}

}  // namespace

Result list(Db& db, const std::string& workspace_id, const json& input) {
  const json* filter = member(input, "tasks");
  if (!filter || !filter->is_object()) return fail("Invalid Tasks view");
  for (auto it = filter->begin(); it != filter->end(); ++it)
    if (std::find(kFilters.begin(), kFilters.end(), it.key()) == kFilters.end()) return fail("Unknown Tasks filter");
  // A missing member gives fallback; a present non-string gives "Invalid Tasks " followed by the
  // key.
  auto text = [&](const char* key, std::string fallback) -> std::expected<std::string, std::string> {
    const json* v = member(*filter, key);
    if (!v) return fallback;
    if (!v->is_string()) return fail(std::string("Invalid Tasks ") + key);
    return v->get<std::string>();
  };
  // The checks run in order (view, today, the day after, timeZone, then query), which fixes the
  // error a request sees first.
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
  // Length is counted in scalars, so 160 is a character limit rather than a byte limit.
  if (scalar_count(*query) > 160) return fail("Task search must be at most 160 characters");
  std::string folded_query = domain::search_fold(trim(*query));
  std::vector<std::string> terms = list_paging::terms(folded_query);
  uint64_t limit = list_paging::page_size(input);
  // The scope hashes the workspace, the whole filter object and the clamped page size, so changing
  // any of them makes an existing cursor report a change.
  std::string scope = digest(json::array({workspace_id, *filter, limit}));

  list_paging::TextArena arena;
  std::deque<Row> rows;
  std::vector<const Row*> order;  // the rows in id order
  {
    // tx lives only for this block, so every row comes from one snapshot.
    auto tx = Tx::begin(db, Tx::Kind::Deferred);  // one snapshot, never committed
    if (!tx) return fail(tx.error());
    if (auto read = read_rows(db, workspace_id, arena, rows, order); !read) return fail(read.error());
  }
  list_paging::ArrayDigest row_texts;
  list_paging::ArrayText row;
  // Each row becomes the compact array [id,title,status,fields_json,updated_at]. The revision is
  // the SHA-256 of the array of these in id order, so any edited, added or removed task changes
  // it.
  for (const Row* r : order)
    row_texts.add_text(
        row.text(r->id).text(r->title).text_or_null(r->status).text(r->fields_json).text(r->updated_at).close());
  std::string revision = row_texts.close().hex();
  auto offset = list_paging::cursor_offset(input, scope, revision,
                                           {"Invalid Tasks cursor", "Tasks changed. Refresh the list to continue."});
  if (!offset) return fail(offset.error());

  int64_t soon_count = 0, all_count = 0, done_count = 0;
  std::vector<Kept> kept;
  list_paging::FieldsScan fields({"Due Date", "Do Date", "Priority"});
  // The finished test of each distinct status, worked out once per call.
  std::unordered_map<std::string_view, bool> finished_status;
  for (const Row* row : order) {
    const Row& r = *row;
    // Every row is scanned before the search filter, so one unreadable or non-object fields text
    // fails the whole list even if its row would be filtered out.
    if (!fields.read(r.fields_json) || !fields.is_object()) return fail("Task details could not be read");
    // A non-empty folded query with no terms matches no task, while an empty query matches every
    // task.
    if (!folded_query.empty() &&
        (terms.empty() || !list_paging::contains_all(domain::search_fold(r.title), terms)))
      continue;
    // A member that is not a string, or that gig_list::point cannot read in the zone, gives no
    // day.
    auto day_of = [&](std::size_t member) -> std::optional<tz::Day> {
      const std::string* text = fields.text_at(member);
      if (!text) return std::nullopt;
      auto point = gig_list::point(*text, *zone);
      if (!point) return std::nullopt;
      return point->day;
    };
    auto due = day_of(0);
    auto planned = day_of(1);
    // Due Date wins over Do Date; with neither readable, the task is undated.
    auto date = due ? due : planned;
    bool done = false;
    if (r.status) {
      auto known = finished_status.find(*r.status);
      // Keys are views into the arena, so they stay valid for the map's life; finished runs once
      // per distinct status.
      if (known == finished_status.end()) known = finished_status.emplace(*r.status, finished(*r.status)).first;
      done = known->second;
    }
    // Soon means open and dated no later than tomorrow, which includes overdue tasks; undated open
    // tasks appear only under all.
    bool in_soon = !done && date && *date <= *tomorrow;
    bool in_all = !done;
    if (in_soon) ++soon_count;
    if (in_all) ++all_count;
    if (done) ++done_count;
    bool selected = *view == "soon" ? in_soon : *view == "all" ? in_all : done;
    if (!selected) continue;
    const std::string* priority = fields.text_at(2);
    // text_at points into the reused scanner, which the next read overwrites, so the priority is
    // copied into the arena first.
    kept.push_back({&r, date, due.has_value(),
                    priority ? std::optional<std::string_view>(arena.keep(*priority)) : std::nullopt});
  }
  // Dated tasks come first by day and undated ones last, with ties broken by id. With days D1 < D2
  // and one undated task, the order is D1, D2, undated.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
    if (a.date && *a.date != *b.date) return *a.date < *b.date;
    return a.row->id < b.row->id;
  });
  json items = json::array();
  // This takes the slice from offset up to offset + limit. An offset past the end gives an empty
  // page rather than an error.
  for (uint64_t i = *offset; i < kept.size() && i < *offset + limit; ++i) {
    const Kept& k = kept[i];
    const Row& r = *k.row;
    items.push_back(json{{"id", r.id},
                         {"workspaceId", workspace_id},
                         {"entity", "tasks"},
                         {"title", scalar_prefix(r.title, 120)},
                         {"titleTruncated", scalar_count(r.title) > 120},
                         {"status", r.status ? json(scalar_prefix(*r.status, 160)) : json(nullptr)},
                         {"date", k.date ? json(tz::text(*k.date)) : json(nullptr)},
                         {"dateSource", k.due ? json("due") : k.date ? json("planned") : json(nullptr)},
                         {"priority", k.priority ? json(scalar_prefix(*k.priority, 80)) : json(nullptr)},
                         {"updatedAt", r.updated_at}});
  }
  // With 45 kept tasks, offset 40 and limit 20, no cursor follows; with 70 kept tasks, the next
  // cursor carries offset 60.
  json next = *offset + limit < kept.size() ? json(list_paging::cursor_text(scope, revision, *offset + limit))
                                            : json(nullptr);
  // count is the tasks in the chosen view after the search; total is every task read, whatever the
  // filter.
  return json{{"items", std::move(items)},
              {"count", kept.size()},
              {"total", rows.size()},
              {"nextCursor", std::move(next)},
              {"viewCounts", {{"soon", soon_count}, {"all", all_count}, {"done", done_count}}},
              {"today", tz::text(*today)},
              {"tomorrow", tz::text(*tomorrow)}};
}

}  // namespace vexa::task_list
