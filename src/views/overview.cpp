// workspace.overview: upcoming gigs, open tasks, money still expected, the
// counts of the four main kinds and the open gigs without a usable date.
#include "views/overview.hpp"

#include "core/text.hpp"
#include "store/agenda_sources.hpp"
#include "store/domain.hpp"

namespace vexa::domain {

namespace {

// A status counts as open unless, trimmed and lowercased, it is one of the finished words; NULL
// becomes '' and so counts as open.
constexpr const char* kOpenStatus =
    "lower(trim(coalesce(status,''))) NOT IN ('done','complete','completed','cancelled','canceled')";

// Four scalar subqueries share the one ?1 binding, so a single step yields every count.
constexpr const char* kCounts =
    "SELECT (SELECT count(*) FROM gigs WHERE workspace_id=?1),(SELECT count(*) FROM tasks WHERE "
    "workspace_id=?1),(SELECT count(*) FROM contacts WHERE workspace_id=?1),(SELECT count(*) FROM finances WHERE "
    "workspace_id=?1)";

// True only for a YYYY-MM-DD text that is a real calendar day: SQLite's date()
// moves an impossible day such as 02-30 elsewhere, so the equality fails.
std::string day_test(const std::string& col) {
  // For a NULL col both tests give NULL rather than false, which undated_gigs turns into 0 with
  // coalesce.
  return col + " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND date(julianday(" + col + "))=" + col;
}

// The day is bound as ?2 rather than written into the text, so the
// statement stays fixed whatever the caller passed.
std::string gigs_cte() {
  // Only the first ten characters of occurred_at are used as the day, so a timestamp counts by its
  // date part. eligible keeps open gigs whose day is ?2 or later.
  return "WITH source AS (SELECT id,title,status,substr(occurred_at,1,10) AS day,money_cents,fields_json,source_json "
         "FROM gigs WHERE workspace_id=?1), eligible AS (SELECT * FROM source WHERE " +
         std::string(kOpenStatus) + " AND " + day_test("day") + " AND day>=?2)";
}

// A task's day is its Due Date when that is a real day, else its Do Date, else NULL. Undated open
// tasks stay eligible, and the ORDER BY given by overview puts them last.
std::string tasks_cte() {
  return "WITH source AS (SELECT id,title,status,substr(json_extract(fields_json,'$.\"Due Date\"'),1,10) AS "
         "due_day,substr(json_extract(fields_json,'$.\"Do Date\"'),1,10) AS do_day,money_cents,fields_json,"
         "source_json FROM tasks WHERE workspace_id=?1), resolved AS (SELECT *,CASE WHEN " +
         day_test("due_day") + " THEN due_day WHEN " + day_test("do_day") +
         " THEN do_day ELSE NULL END AS day FROM source), eligible AS (SELECT * FROM resolved WHERE " +
         std::string(kOpenStatus) + ")";
}

std::string finances_cte() {
  // Finances prefer Due Date over occurred_at, and only expected, invoiced and overdue count. No
  // day bound applies, so past-due entries stay in the section.
  return "WITH source AS (SELECT id,title,status,substr(json_extract(fields_json,'$.\"Due Date\"'),1,10) AS "
         "due_day,substr(occurred_at,1,10) AS occurred_day,money_cents,fields_json,source_json FROM finances WHERE "
         "workspace_id=?1), resolved AS (SELECT *,CASE WHEN " +
         day_test("due_day") + " THEN due_day WHEN " + day_test("occurred_day") +
         " THEN occurred_day ELSE NULL END AS day FROM source), eligible AS (SELECT * FROM resolved WHERE "
         "lower(trim(coalesce(status,''))) IN ('expected','invoiced','overdue'))";
}

std::string undated_gigs() {
  // coalesce maps the NULL that day_test gives for a NULL day to 0, so gigs with no occurred_at
  // are counted together with malformed or impossible dates.
  return "WITH source AS (SELECT status,substr(occurred_at,1,10) AS day FROM gigs WHERE workspace_id=?1) SELECT "
         "count(*) FROM source WHERE " +
         std::string(kOpenStatus) + " AND coalesce((" + day_test("day") + "),0)=0";
}

json optional_text(const Stmt& row, int col, std::size_t limit) {
  // NULL stays null; any other text is cut to limit scalars.
  if (row.is_null(col)) return nullptr;
  return scalar_prefix(row.text(col), limit);
}

json item(const Stmt& row, const std::string& workspace_id, const std::string& entity,
          const std::vector<std::string>& shown, const json& fields, const json& source) {
  // Only null and string members named in shown are copied, strings cut to 160 scalars; missing
  // names and other types are left out. Columns are read by position, matching the select in
  // overview_section: 0 id, 1 title, 2 status, 3 day, 4 money_cents.
  json picked = json::object();
  for (const auto& name : shown) {
    const json* v = member(fields, name);
    if (!v) continue;
    if (v->is_null()) picked[name] = nullptr;
    else if (v->is_string()) picked[name] = scalar_prefix(v->get<std::string>(), 160);
  }
  std::string title = row.text(1);
  // The date is kept whole (SIZE_MAX). moneyCents is a number only when the column is stored as an
  // integer, and null for any other storage class.
  return json{{"date", optional_text(row, 3, SIZE_MAX)},
              {"entity", entity},
              {"fields", std::move(picked)},
              {"id", row.text(0)},
              {"moneyCents", row.type(4) == SQLITE_INTEGER ? json(row.int64(4)) : json(nullptr)},
              {"source", agenda::source_summary(source)},
              {"status", optional_text(row, 2, 160)},
              {"title", scalar_prefix(title, 120)},
              {"titleTruncated", scalar_count(title) > 120},
              {"workspaceId", workspace_id}};
}

}  // namespace

// The CTE runs twice: once for the full eligible count, and once for at most five rows in order_by
// order, so count can exceed the number of items.
Result overview_section(Db& db, const std::string& workspace_id, const std::string& entity, const std::string& cte,
                        const std::string& order_by, const std::vector<std::string>& shown,
                        const std::optional<std::string>& day) {
  // ?2 is bound only when day is given; the tasks and finances CTEs never read it.
  auto bind = [&](Stmt& stmt) {
    stmt.bind(1, workspace_id);
    if (day) stmt.bind(2, *day);
  };
  int64_t count = 0;
  {
    auto stmt = db.prepare(cte + " SELECT count(*) FROM eligible");
    if (!stmt) return fail(stmt.error());
    bind(*stmt);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) count = stmt->int64(0);
  }
  auto stmt = db.prepare(cte + " SELECT id,title,status,day,money_cents,fields_json,source_json FROM eligible ORDER BY " +
                         order_by + " LIMIT 5");
  if (!stmt) return fail(stmt.error());
  bind(*stmt);
  json items = json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // A stored fields or source text that does not parse fails the whole overview rather than
    // skipping the row.
    auto fields = parse_json(stmt->text(5));
    if (!fields) return fail(fields.error());
    auto source = parse_json(stmt->text(6));
    if (!source) return fail(source.error());
    items.push_back(item(*stmt, workspace_id, entity, shown, *fields, *source));
  }
  return json{{"count", count}, {"items", std::move(items)}};
}

Result overview(Db& db, const std::string& workspace_id, const std::string& today) {
  // The workspace check runs first, so a missing workspace fails before any section is read.
  // Sections are then read in order, and the first failure is returned as it is.
  if (auto ok = workspace(db, workspace_id); !ok) return fail(ok.error());
  // Only gigs are bound to today. Sorting by day then id yields the five soonest upcoming open
  // gigs.
  auto gigs = overview_section(db, workspace_id, "gigs", gigs_cte(), "day ASC,id ASC", {"Date"}, today);
  if (!gigs) return gigs;
  // day IS NULL is 0 for dated rows, so undated tasks and finances sort after every dated one,
  // then by day and id.
  auto tasks = overview_section(db, workspace_id, "tasks", tasks_cte(), "day IS NULL,day ASC,id ASC",
                                {"Due Date", "Do Date", "Priority"});
  if (!tasks) return tasks;
  auto finances = overview_section(db, workspace_id, "finances", finances_cte(), "day IS NULL,day ASC,id ASC",
                                   {"Date", "Due Date", "Direction"});
  if (!finances) return finances;

  json counts;
  {
    auto stmt = db.prepare(kCounts);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, workspace_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    counts = json{{"gigs", stmt->int64(0)},
                  {"tasks", stmt->int64(1)},
                  {"contacts", stmt->int64(2)},
                  {"finances", stmt->int64(3)}};
  }
  // Counts open gigs without a real YYYY-MM-DD day, which never enter the gigs section.
  int64_t undated = 0;
  {
    auto stmt = db.prepare(undated_gigs());
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, workspace_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    undated = stmt->int64(0);
  }
  return json{{"gigs", std::move(*gigs)},
              {"tasks", std::move(*tasks)},
              {"finances", std::move(*finances)},
              {"counts", std::move(counts)},
              {"undatedGigsCount", undated}};
}

}  // namespace vexa::domain
