#include "views/finance_list.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/text.hpp"
#include "views/gig_list.hpp"
#include "views/list_paging.hpp"
#include "views/task_list.hpp"

namespace vexa::finance_list {

namespace {

constexpr const char* kFinanceRows =
    "SELECT id,title,status,occurred_at,money_cents,updated_at,fields_json FROM finances WHERE workspace_id=?1 "
    "ORDER BY CASE WHEN substr(occurred_at,1,10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND "
    "substr(occurred_at,1,4) != '0000' AND date(julianday(substr(occurred_at,1,10))) = substr(occurred_at,1,10) AND "
    "(length(occurred_at)=10 OR (substr(occurred_at,11,1) IN ('T',' ') AND substr(occurred_at,12,5) GLOB "
    "'[0-9][0-9]:[0-9][0-9]' AND substr(occurred_at,12,2) BETWEEN '00' AND '23' AND substr(occurred_at,15,2) "
    "BETWEEN '00' AND '59')) THEN julianday(occurred_at) ELSE NULL END DESC NULLS LAST,id ASC";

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

Classes classify(const std::optional<std::string>& status, const json& fields, tz::Day today, tz::Zone zone) {
  std::string s = status ? normalized(*status) : std::string();
  std::string way = direction(fields);
  Classes c;
  c.open = open_status(s);
  c.payable = c.open && way == "expense";
  c.receivable = c.open && way == "income";
  const json* due_field = member(fields, "Due Date");
  auto due = due_field ? task_list::day(*due_field, zone) : std::nullopt;
  c.overdue = c.open && (s == "overdue" || (due && *due < today));
  return c;
}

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

  auto stmt = db.prepare(kFinanceRows);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  int64_t total = 0, payable = 0, receivable = 0, overdue = 0;
  uint64_t count = 0;
  json items = json::array();
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(step.error());
    if (!*step) break;
    auto fields = parse_json(stmt->text(6));
    if (!fields) return fail(fields.error());
    auto status = stmt->text_or_null(2);
    Classes c = classify(status, *fields, *today, *zone);
    ++total;
    payable += c.payable;
    receivable += c.receivable;
    overdue += c.overdue;
    bool selected = view == "overall" || (view == "payable" && c.payable) ||
                    (view == "receivable" && c.receivable) || (view == "overdue" && c.overdue);
    if (!selected) continue;
    if (count >= offset && count < offset + limit) {
      std::string title = stmt->text(1);
      const json* direction = member(*fields, "Direction");
      const json* due = member(*fields, "Due Date");
      items.push_back({{"id", stmt->text(0)},
                       {"workspaceId", workspace_id},
                       {"entity", "finances"},
                       {"title", scalar_prefix(title, 120)},
                       {"titleTruncated", scalar_count(title) > 120},
                       {"status", status ? json(*status) : json(nullptr)},
                       {"date", stmt->is_null(3) ? json(nullptr) : json(stmt->text(3))},
                       {"moneyCents", stmt->is_null(4) ? json(nullptr) : json(stmt->int64(4))},
                       {"updatedAt", stmt->text(5)},
                       {"fields",
                        {{"Direction", direction ? *direction : json(nullptr)},
                         {"Due Date", due ? *due : json(nullptr)}}}});
    }
    ++count;
  }
  return json{{"count", count},
              {"items", std::move(items)},
              {"nextCursor", list_paging::decimal_next_cursor(offset, limit, count)},
              {"total", total},
              {"viewCounts",
               {{"overall", total}, {"payable", payable}, {"receivable", receivable}, {"overdue", overdue}}}};
}

}  // namespace vexa::finance_list
