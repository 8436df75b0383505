// The Today view: due and weekly tasks, expected money, pinned notes and one
// week of the agenda, read for the caller's local day.
#include "views/today.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "views/agenda.hpp"
#include "core/text.hpp"
#include "views/finance_list.hpp"
#include "views/gig_list.hpp"
#include "views/task_list.hpp"

namespace vexa::today {

namespace {

// Each section keeps at most this many items but reports its full count.
constexpr std::size_t kSectionLimit = 500;

// The days one call works with; only the calendar follows a requested week.
struct Days {
  // monday and sunday bound today's own week; week_start and week_end bound the calendar week,
  // which defaults to the same one.
  tz::Day today, tomorrow, monday, sunday, week_start, week_end;
};

// The days of one call, with the zone checked between today and the week as
// the messages are ordered.
std::expected<Days, std::string> days_of(const std::string& today_text, const std::string& zone_name,
                                         const std::optional<std::string>& week_text) {
  Days d;
  auto today = gig_list::day(today_text);
  if (!today) return fail("Today needs a valid local date");
  d.today = *today;
  if (!tz::zone(zone_name)) return fail("Today timezone is not recognized");
  // Weekday 1 is Monday, as the week check below also requires. A day with weekday 3 steps back 2
  // days to its Monday.
  auto monday = tz::add_days(d.today, -static_cast<int64_t>(tz::weekday(d.today) - 1));
  if (!monday) return fail("Today is out of range");
  d.monday = *monday;
  if (week_text) {
    auto start = gig_list::day(*week_text);
    if (!start) return fail("Week needs a valid local date");
    d.week_start = *start;
  } else {
    d.week_start = d.monday;
  }
  // A given week start must itself be a Monday; it is never moved to one.
  if (tz::weekday(d.week_start) != 1) return fail("Week must begin on Monday");
  auto week_end = tz::add_days(d.week_start, 6);
  if (!week_end) return fail("Week is out of range");
  d.week_end = *week_end;
  auto tomorrow = tz::add_days(d.today, 1);
  auto sunday = tz::add_days(d.monday, 6);
  if (!tomorrow || !sunday) return fail("Today is out of range");
  d.tomorrow = *tomorrow;
  d.sunday = *sunday;
  return d;
}

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json day_or_null(const std::optional<tz::Day>& day) { return day ? json(tz::text(*day)) : json(nullptr); }

// Lists gathered from tasks and finances.
struct Lists {
  std::vector<json> tasks, weekly, undated, waiting, payable, receivable;
};

// Reads tasks and then finances in id order, filling the lists in place. The first statement or
// parse failure stops the whole read, leaving the lists partly filled.
Status read_records(Db& db, const std::string& workspace_id, const Days& d, tz::Zone zone, Lists& lists) {
  for (std::string_view table : {std::string_view("tasks"), std::string_view("finances")}) {
    const bool is_task = table == "tasks";
    auto stmt = db.prepare("SELECT id,title,status,money_cents,fields_json FROM " + std::string(table) +
                           " WHERE workspace_id=?1 ORDER BY id");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, workspace_id);
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      std::string id = stmt->text(0);
      std::string title = scalar_prefix(stmt->text(1), 240);
      std::optional<std::string> status = stmt->text_or_null(2);
      json money = stmt->is_null(3) ? json(nullptr) : json(stmt->int64(3));
      auto fields = parse_json(stmt->text(4));
      if (!fields) return fail(fields.error());
      // The normalized status feeds the finished and open tests and the waiting substring check.
      std::string normal = finance_list::normalized(status.value_or(""));
      // Returned by field for absent members, so every lookup yields a reference.
      const json null_value;
      auto field = [&](std::string_view key) -> const json& {
        const json* v = member(*fields, key);
        return v ? *v : null_value;
      };
      // Finances use only Due Date; tasks fall back to Do Date when Due Date gives no day.
      std::optional<tz::Day> due = calendar_day(field("Due Date"), zone);
      std::optional<tz::Day> day = due;
      if (!day && is_task) day = calendar_day(field("Do Date"), zone);

      bool open = is_task ? !task_list::finished(normal) : finance_list::open_status(normal);
      // Open tasks feed the undated, weekly and waiting lists whatever their date. weekly covers
      // today's own Monday through Sunday, not the requested calendar week.
      if (is_task && open) {
        json item = json::object();
        item["id"] = id;
        item["entity"] = "tasks";
        item["title"] = title;
        item["date"] = day_or_null(day);
        item["status"] = text_or_null(status);
        item["fields"] = json{{"Priority", field("Priority")}};
        if (!day) lists.undated.push_back(item);
        if (day && *day >= d.monday && *day <= d.sunday) lists.weekly.push_back(item);
        // A count query is prepared for each open task. A task is waiting when its normalized
        // status contains "waiting" or it has a Waiting On relation.
        auto waits = db.prepare(
            "SELECT count(*) FROM relations WHERE workspace_id=?1 AND from_entity='tasks' AND from_id=?2 AND "
            "role='Waiting On'");
        if (!waits) return fail(waits.error());
        waits->bind_all(workspace_id, id);
        auto counted = waits->step();
        if (!counted) return fail(counted.error());
        int64_t relations = *counted ? waits->int64(0) : 0;
        if (normal.find("waiting") != std::string::npos || relations > 0) lists.waiting.push_back(item);
      }
      // Only dated open records go further. Tasks must be due by tomorrow and finances by this
      // Sunday, so overdue entries stay in.
      if (!day || !open) continue;
      if (*day > (is_task ? d.tomorrow : d.sunday)) continue;
      std::string direction;
      if (!is_task) {
        // Finance entries whose direction is neither income nor expense are dropped; expense goes
        // to payable and income to receivable.
        direction = finance_list::direction(*fields);
        if (direction != "income" && direction != "expense") continue;
      }
      auto priority = text_member(*fields, "Priority");
      json item = json::object();
      item["id"] = id;
      item["entity"] = std::string(table);
      item["title"] = title;
      item["date"] = tz::text(*day);
      item["status"] = status ? json(scalar_prefix(*status, 160)) : json(nullptr);
      item["moneyCents"] = money;
      // Due Date repeats only the due day, so it is null for a task dated by Do Date alone even
      // though date is set.
      item["fields"] = json{{"Priority", priority ? json(scalar_prefix(*priority, 160)) : json(nullptr)},
                            {"Direction", is_task ? json(nullptr) : json(direction)},
                            {"Due Date", day_or_null(due)}};
      if (is_task) lists.tasks.push_back(std::move(item));
      else if (direction == "expense") lists.payable.push_back(std::move(item));
      else lists.receivable.push_back(std::move(item));
    }
  }
  return {};
}

// Only notes whose Pinned member is JSON true are kept; a string "true" or a missing member is
// skipped. Note items carry no date, so section orders them by id alone.
std::expected<std::vector<json>, std::string> pinned_notes(Db& db, const std::string& workspace_id) {
  auto stmt = db.prepare("SELECT id,title,fields_json FROM notes WHERE workspace_id=?1 ORDER BY updated_at DESC,id");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  std::vector<json> notes;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return notes;
    auto fields = parse_json(stmt->text(2));
    if (!fields) return fail(fields.error());
    const json* pinned = member(*fields, "Pinned");
    if (!pinned || !pinned->is_boolean() || !pinned->get<bool>()) continue;
    notes.push_back(json{{"id", stmt->text(0)}, {"entity", "notes"}, {"title", scalar_prefix(stmt->text(1), 240)}});
  }
}

}  // namespace

std::optional<tz::Day> calendar_day(const json& value, tz::Zone zone) { return task_list::day(value, zone); }

// The count is taken before the cut to kSectionLimit: 620 items give count 620 with 500 items.
json section(std::vector<json> items) {
  // Missing or non-text members sort before every text.
  auto text_of = [](const json& item, std::string_view key) -> std::optional<std::string_view> {
    const json* v = member(item, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
  };
  std::stable_sort(items.begin(), items.end(), [&](const json& a, const json& b) {
    return std::pair(text_of(a, "date"), text_of(a, "id")) < std::pair(text_of(b, "date"), text_of(b, "id"));
  });
  const std::size_t count = items.size();
  if (items.size() > kSectionLimit) items.resize(kSectionLimit);
  json out = json::object();
  out["count"] = count;
  out["items"] = json(std::move(items));
  return out;
}

Result read(Db& db, const std::string& workspace_id, const std::string& today, const std::string& time_zone,
            const std::optional<std::string>& week_start) {
  auto days = days_of(today, time_zone, week_start);
  if (!days) return fail(days.error());
  // days_of has already refused an unknown zone name, so this lookup has a value.
  tz::Zone zone = *tz::zone(time_zone);
  Lists lists;
  if (auto ok = read_records(db, workspace_id, *days, zone, lists); !ok) return fail(ok.error());
  auto notes = pinned_notes(db, workspace_id);
  if (!notes) return fail(notes.error());
  // Read last, inside the agenda's own snapshot.
  auto page = agenda::week(db, workspace_id, tz::text(days->week_start), days->week_end, time_zone);
  if (!page) return page;

  json calendar = json::object();
  calendar["weekStart"] = tz::text(days->week_start);
  calendar["weekEnd"] = tz::text(days->week_end);
  // Only these three members are taken from the agenda page.
  for (const char* key : {"items", "count", "undatedCount"}) calendar[key] = std::move((*page)[key]);
  json answer = json::object();
  answer["today"] = tz::text(days->today);
  answer["calendar"] = std::move(calendar);
  answer["tasks"] = section(std::move(lists.tasks));
  answer["pinnedNotes"] = section(std::move(*notes));
  answer["weeklyTasks"] = section(std::move(lists.weekly));
  answer["undatedTasks"] = section(std::move(lists.undated));
  answer["waitingTasks"] = section(std::move(lists.waiting));
  answer["payable"] = section(std::move(lists.payable));
  answer["receivable"] = section(std::move(lists.receivable));
  // The money sections run through this Sunday, and this date is returned alongside them.
  answer["financialThrough"] = tz::text(days->sunday);
  return answer;
}

}  // namespace vexa::today
