#include "views/finance_list.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "views/gig_list.hpp"
#include "views/list_paging.hpp"

namespace vexa::finance_list {

namespace {

// The sort key of a record's date: its Julian day when it is a valid
// YYYY-MM-DD day, optionally followed by a valid time of day, else NULL.
#define VEXA_DATE_KEY(date)                                                                                        \
  "CASE WHEN substr(" date ",1,10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND substr(" date            \
  ",1,4) != '0000' AND date(julianday(substr(" date ",1,10))) = substr(" date ",1,10) AND (length(" date           \
  ")=10 OR (substr(" date ",11,1) IN ('T',' ') AND substr(" date ",12,5) GLOB '[0-9][0-9]:[0-9][0-9]' AND substr(" \
  date ",12,2) BETWEEN '00' AND '23' AND substr(" date ",15,2) BETWEEN '00' AND '59')) THEN julianday(" date       \
  ") ELSE NULL END"

constexpr const char* kFinanceRows =
    "SELECT id,title,status,occurred_at,money_cents,updated_at,fields_json FROM finances WHERE workspace_id=?1 "
    "ORDER BY " VEXA_DATE_KEY("occurred_at") " DESC NULLS LAST,id ASC";
// The same rows in table order with their sort key, ordered here. The key of
// a date ten characters long (a plain day, usually) is left to the caller:
// julian_day for a valid day, kDateKey for anything else.
constexpr const char* kScannedRows =
    "SELECT id,status,occurred_at,fields_json,CASE WHEN length(occurred_at)=10 THEN 'day' ELSE " VEXA_DATE_KEY(
        "occurred_at") " END,rowid FROM finances NOT INDEXED WHERE workspace_id=?1";
// A record of the page, read again in the same snapshot (the columns of
// kFinanceRows).
constexpr const char* kPageRow =
    "SELECT id,title,status,occurred_at,money_cents,updated_at,fields_json FROM finances WHERE rowid=?1";
// The key of one date value.
constexpr const char* kDateKey = "SELECT " VEXA_DATE_KEY("?1");
#undef VEXA_DATE_KEY

// How a finance record counts, from its normalised status (and whether that
// is an open one), its normalised direction and its due day.
Classes rule(std::string_view status, bool open, std::string_view way, std::optional<tz::Day> due, tz::Day today) {
  Classes c;
  c.open = open;
  c.payable = c.open && way == "expense";
  c.receivable = c.open && way == "income";
  c.overdue = c.open && (status == "overdue" || (due && *due < today));
  return c;
}

std::optional<tz::Day> due_day(const std::string* due_text, tz::Zone zone) {
  auto point = due_text ? gig_list::point(*due_text, zone) : std::nullopt;
  return point ? std::optional<tz::Day>(point->day) : std::nullopt;
}

// classify for many records in one call: each distinct status and direction
// text is normalised once.
class Classifier {
 public:
  Classifier(tz::Day today, tz::Zone zone, list_paging::TextArena& arena) : today_(today), zone_(zone), arena_(arena) {}

  Classes operator()(std::optional<std::string_view> status, const std::string* direction_text,
                     const std::string* due_text) {
    const StatusRule& s = status ? status_of(*status) : no_status_;
    std::string_view way;
    if (direction_text) {
      auto found = ways_.find(*direction_text);
      if (found == ways_.end())
        found = ways_.emplace(arena_.keep(*direction_text), arena_.keep(normalized(*direction_text))).first;
      way = found->second;
    }
    // A closed record is never overdue, whatever its due day.
    return rule(s.normal, s.open, way, s.open ? due_day(due_text, zone_) : std::nullopt, today_);
  }

 private:
  struct StatusRule {
    std::string normal;
    bool open;
  };
  const StatusRule& status_of(std::string_view status) {
    auto found = statuses_.find(status);
    if (found != statuses_.end()) return found->second;
    std::string normal = normalized(status);
    bool open = open_status(normal);
    return statuses_.emplace(arena_.keep(status), StatusRule{std::move(normal), open}).first->second;
  }

  tz::Day today_;
  tz::Zone zone_;
  list_paging::TextArena& arena_;
  StatusRule no_status_{"", open_status("")};
  std::unordered_map<std::string_view, StatusRule> statuses_;    // keys kept in the arena
  std::unordered_map<std::string_view, std::string_view> ways_;  // kept in the arena
};

// One finance record as the scan leaves it: what sorting, counting and
// paging need, kept small as every record of the workspace has one.
struct Row {
  std::string_view id;  // kept in the call's arena
  double key = 0;       // when has_key
  int64_t rowid = 0;
  uint32_t error = 0;  // why its fields could not be read: 1 + its place among the messages, or 0
  bool has_key = false;
  Classes classes;
};

// The decimal offset of a cursor text; anything unreadable starts at 0.
uint64_t cursor_offset(const json& input) {
  auto text = text_member(input, "cursor");
  if (!text || text->empty()) return 0;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec == std::errc::result_out_of_range) return 100000;
  if (ec != std::errc() || end != text->data() + text->size()) return 0;
  return std::min<uint64_t>(value, 100000);
}

}  // namespace

// Computed the way SQLite does it (whole milliseconds, then divided), so the
// keys compare exactly with the ones SQLite works out for the other rows.
double julian_day(tz::Day d) {
  int y = d.year, m = static_cast<int>(d.month), day = static_cast<int>(d.day);
  if (m <= 2) {
    --y;
    m += 12;
  }
  int a = y / 100;
  int b = 2 - a + (a / 4);
  int x1 = 36525 * (y + 4716) / 100;
  int x2 = 306001 * (m + 1) / 10000;
  auto ms = static_cast<int64_t>((x1 + x2 + day + b - 1524.5) * 86400000);
  return static_cast<double>(ms) / 86400000.0;
}

Classes classify(const std::optional<std::string>& status, const json& fields, tz::Day today, tz::Zone zone) {
  auto way = text_member(fields, "Direction");
  const json* due = member(fields, "Due Date");
  return classify(status ? std::optional<std::string_view>(*status) : std::nullopt, way ? &*way : nullptr,
                  due && due->is_string() ? &due->get_ref<const std::string&>() : nullptr, today, zone);
}

Classes classify(std::optional<std::string_view> status, const std::string* direction_text, const std::string* due_text,
                 tz::Day today, tz::Zone zone) {
  std::string s = status ? normalized(*status) : std::string();
  std::string way = direction_text ? normalized(*direction_text) : std::string();
  return rule(s, open_status(s), way, due_day(due_text, zone), today);
}

namespace {

// The view counts and the page of one list, record by record in list order.
struct Tally {
  const std::string& view;
  uint64_t offset, limit;
  int64_t total = 0, payable = 0, receivable = 0, overdue = 0;
  uint64_t count = 0;  // records in the view
  json items = json::array();

  // Counts a record; true when it is in the view and on the page.
  bool add(const Classes& c) {
    ++total;
    payable += c.payable;
    receivable += c.receivable;
    overdue += c.overdue;
    bool in_view = view == "overall" || (view == "payable" && c.payable) ||
                   (view == "receivable" && c.receivable) || (view == "overdue" && c.overdue);
    if (!in_view) return false;
    bool on_page = count >= offset && count < offset + limit;
    ++count;
    return on_page;
  }
  json answer() {
    return json{{"count", count},
                {"items", std::move(items)},
                {"nextCursor", list_paging::decimal_next_cursor(offset, limit, count)},
                {"total", total},
                {"viewCounts",
                 {{"overall", total}, {"payable", payable}, {"receivable", receivable}, {"overdue", overdue}}}};
  }
};

// The item of the record at a statement's row (the columns of kFinanceRows).
json item(const std::string& workspace_id, const Stmt& stmt, const std::optional<std::string>& status,
          const json& fields) {
  std::string title = stmt.text(1);
  const json* direction = member(fields, "Direction");
  const json* due = member(fields, "Due Date");
  return {
      {"id", stmt.text(0)},
      {"workspaceId", workspace_id},
      {"entity", "finances"},
      {"title", scalar_prefix(title, 120)},
      {"titleTruncated", scalar_count(title) > 120},
      {"status", status ? json(*status) : json(nullptr)},
      {"date", stmt.is_null(3) ? json(nullptr) : json(stmt.text(3))},
      {"moneyCents", stmt.is_null(4) ? json(nullptr) : json(stmt.int64(4))},
      {"updatedAt", stmt.text(5)},
      {"fields", {{"Direction", direction ? *direction : json(nullptr)}, {"Due Date", due ? *due : json(nullptr)}}}};
}

// The list read through the ordered statement, row by row.
Result list_ordered(Db& db, const std::string& workspace_id, const std::string& view, tz::Day today, tz::Zone zone,
                    uint64_t limit, uint64_t offset) {
  auto stmt = db.prepare(kFinanceRows);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  Tally tally{view, offset, limit};
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(step.error());
    if (!*step) break;
    auto fields = parse_json(stmt->text(6));
    if (!fields) return fail(fields.error());
    auto status = stmt->text_or_null(2);
    if (tally.add(classify(status, *fields, today, zone)))
      tally.items.push_back(item(workspace_id, *stmt, status, *fields));
  }
  return tally.answer();
}

// The same list from a plain scan sorted here, each record classified as it
// is read and only the page's records read again for their items. nullopt
// when that cannot be shown to give the same rows in the same order (an id
// that is not text, two rows alike in key and id, text not kept as UTF-8) or
// a step failed: the ordered statement's answer then stands.
std::optional<Result> list_scanned(Db& db, const std::string& workspace_id, const std::string& view, tz::Day today,
                                   tz::Zone zone, uint64_t limit, uint64_t offset) {
  if (!list_paging::utf8_text(db)) return std::nullopt;
  // One snapshot for the rows, the keys SQLite works out and the page.
  auto tx = Tx::begin(db, Tx::Kind::Deferred);
  if (!tx) return std::nullopt;
  auto stmt = db.prepare(kScannedRows);
  auto key_of = db.prepare(kDateKey);
  auto page_row = db.prepare(kPageRow);
  if (!stmt || !key_of || !page_row) return std::nullopt;
  list_paging::TextArena arena;
  std::deque<Row> rows;
  std::vector<std::string> errors;
  list_paging::FieldsScan fields({"Direction", "Due Date"});
  Classifier classes(today, zone, arena);
  stmt->bind(1, workspace_id);
  bool sure = true;
  auto read = stmt->each([&] {
    sure = sure && stmt->type(0) == SQLITE_TEXT;
    Row r;
    // The key first, while the date column still has the type it was
    // stored with.
    int date_type = stmt->type(2);
    if (stmt->type(4) == SQLITE_FLOAT) {
      r.has_key = true;
      r.key = stmt->real(4);
    } else if (stmt->type(4) != SQLITE_NULL) {
      std::string_view date;
      if (date_type == SQLITE_TEXT)
        date = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 2)),
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 2)));
      if (auto valid = date_type == SQLITE_TEXT ? gig_list::day(date) : std::nullopt) {
        r.has_key = true;
        r.key = julian_day(*valid);
      } else {
        // Ten characters but no valid day: SQLite decides.
        key_of->reset();
        sqlite3_bind_value(key_of->get(), 1, sqlite3_column_value(stmt->get(), 2));
        auto key = key_of->step();
        if (!key || !*key) {
          sure = false;
          return;
        }
        r.has_key = key_of->type(0) != SQLITE_NULL;
        if (r.has_key) r.key = key_of->real(0);
      }
    }
    // The columns the ordered read takes for every row, in its order.
    std::string_view fields_json = list_paging::column_text(*stmt, 3);
    std::optional<std::string_view> status;
    if (!stmt->is_null(1)) status = list_paging::column_text(*stmt, 1);
    r.id = list_paging::keep_text(arena, *stmt, 0);
    r.rowid = stmt->int64(5);
    if (fields.read(fields_json)) {
      r.classes = classes(status, fields.text_at(0), fields.text_at(1));
    } else if (auto parsed = parse_json(fields_json)) {
      r.classes = classify(status ? std::optional<std::string>(*status) : std::nullopt, *parsed, today, zone);
    } else {
      errors.push_back(parsed.error());
      r.error = static_cast<uint32_t>(errors.size());
    }
    rows.push_back(r);
  });
  if (!read || !sure) return std::nullopt;
  auto before = [](const Row& a, const Row& b) {
    if (a.has_key != b.has_key) return a.has_key;  // NULLS LAST
    if (a.has_key && a.key != b.key) return a.key > b.key;
    return a.id < b.id;
  };
  auto order = list_paging::sorted(rows, before);
  if (!order) return std::nullopt;

  // The ordered read stops at the first record whose fields it cannot read.
  for (const Row* r : *order)
    if (r->error) return fail(errors[r->error - 1]);
  Tally tally{view, offset, limit};
  for (const Row* r : *order) {
    if (!tally.add(r->classes)) continue;
    page_row->reset();
    page_row->bind(1, r->rowid);
    auto found = page_row->step();
    if (!found || !*found) return std::nullopt;
    auto parsed = parse_json(page_row->text(6));
    if (!parsed) return std::nullopt;
    tally.items.push_back(item(workspace_id, *page_row, page_row->text_or_null(2), *parsed));
  }
  return tally.answer();
}

}  // namespace

Result list(Db& db, const std::string& workspace_id, const json& input) {
  const json* criteria = member(input, "finance");
  static const json kNone = json::object();
  if (!criteria || !criteria->is_object()) criteria = &kNone;
  std::string view = text_member(*criteria, "view").value_or("overall");
  if (view != "overall" && view != "payable" && view != "receivable" && view != "overdue")
    return fail("Unknown money view");
  auto today_text = text_member(*criteria, "today");
  auto today = today_text ? gig_list::day(*today_text) : std::nullopt;
  if (!today) return fail("Money needs a valid local date");
  auto zone = tz::zone(text_member(*criteria, "timeZone").value_or("UTC"));
  if (!zone) return fail("Invalid money timezone");
  uint64_t limit = 20;
  if (const json* l = member(input, "limit"))
    if (auto value = as_unsigned(*l)) limit = std::clamp<uint64_t>(*value, 1, 50);
  uint64_t offset = cursor_offset(input);

  auto scanned = list_scanned(db, workspace_id, view, *today, *zone, limit, offset);
  if (scanned) return std::move(*scanned);
  return list_ordered(db, workspace_id, view, *today, *zone, limit, offset);
}

}  // namespace vexa::finance_list
