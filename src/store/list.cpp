// records.list: the generic paged list of one entity, and the door to the
// gigs, tasks and money lists and to the contact search.
#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "store/domain.hpp"

namespace vexa::domain {

namespace {

constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 50;
// Requested offsets above this are clamped down to it, and a next cursor is never issued beyond
// it.
constexpr int64_t kMaxOffset = 100000;
constexpr std::size_t kMaxQuery = 160;

// The column positions are fixed and generic_page reads them by index. Columns 6 to 8 are pulled
// out of fields_json for the dated and gig extras.
constexpr const char* kColumns =
    "SELECT id,title,status,occurred_at,money_cents,updated_at,json_extract(fields_json,'$.\"All Day\"'),"
    "json_extract(fields_json,'$.\"Call Time\"'),json_extract(fields_json,'$.\"Set Time\"') FROM ";

// Newest valid money date first; dates that are not real days (or carry a
// malformed time) sort last instead of wherever julianday would put them.
constexpr const char* kFinanceOrder =
    "CASE WHEN substr(occurred_at,1,10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'\n"
    "      AND substr(occurred_at,1,4) != '0000'\n"
    "      AND date(julianday(substr(occurred_at,1,10))) = substr(occurred_at,1,10)\n"
    "      AND (length(occurred_at)=10 OR (substr(occurred_at,11,1) IN ('T',' ')\n"
    "        AND substr(occurred_at,12,5) GLOB '[0-9][0-9]:[0-9][0-9]'\n"
    "        AND substr(occurred_at,12,2) BETWEEN '00' AND '23'\n"
    "        AND substr(occurred_at,15,2) BETWEEN '00' AND '59'))\n"
    "    THEN julianday(occurred_at) ELSE NULL END DESC NULLS LAST,id ASC";

// The id tie-break keeps rows with equal updated_at in a stable order across pages.
constexpr const char* kRecentOrder = "updated_at DESC,id";

// Only a non-negative JSON integer yields a value. Negatives, fractions, strings and null give
// nullopt, so the caller's default applies.
std::optional<uint64_t> unsigned_member(const json& input, std::string_view key) {
  const json* v = member(input, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

// The value is capped at kMaxLimit before the signed cast, so a huge unsigned value cannot wrap
// negative. For example, absent gives 20, 1000 gives 50, and 0 becomes 1.
int64_t page_size(const json& input) {
  uint64_t limit = unsigned_member(input, "limit").value_or(kDefaultLimit);
  return std::clamp<int64_t>(static_cast<int64_t>(std::min<uint64_t>(limit, kMaxLimit)), 1, kMaxLimit);
}

// Decimal digits only: a sign, blank or anything else is no cursor.
std::optional<uint64_t> cursor_offset(const json& input) {
  auto text = text_member(input, "cursor");
  if (!text || text->empty()) return std::nullopt;
  for (char c : *text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

int64_t start_offset(const json& input) {
  // A usable cursor wins over offset, an unusable one falls back to offset, and then 0 applies.
  // For example, cursor "40" with offset 10 gives 40, cursor "-4" with offset 10 gives 10, and
  // offset 250000 gives 100000.
  uint64_t offset = cursor_offset(input).or_else([&] { return unsigned_member(input, "offset"); }).value_or(0);
  return static_cast<int64_t>(std::min<uint64_t>(offset, kMaxOffset));
}

Result generic_page(Db& db, const std::string& workspace_id, const std::string& entity, int64_t offset,
                    int64_t limit) {
  // Only schedule and gigs read the All Day column, and only gigs read Call Time and Set Time. For
  // other entities allDay stays false and both times stay null.
  const bool dated = entity == "schedule" || entity == "gigs";
  const bool gig = entity == "gigs";
  // The table name comes from the fixed entity list (checked by table()).
  std::string sql = std::string(kColumns) + entity + " WHERE workspace_id=?1 ORDER BY " +
                    (entity == "finances" ? kFinanceOrder : kRecentOrder) + " LIMIT ?2 OFFSET ?3";
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(workspace_id, limit, offset);
  json items = json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Each column read can fail on its own, so every column goes through the checked accessors and
    // aborts the page on error.
    std::array<std::optional<std::string>, 4> text;  // id, title, status, occurred_at
    for (int col = 0; col < 4; ++col) {
      auto value = column_text(*stmt, col);
      if (!value) return fail(value.error());
      text[col] = std::move(*value);
    }
    auto money = column_integer(*stmt, 4);
    if (!money) return fail(money.error());
    auto updated = column_text(*stmt, 5);
    if (!updated) return fail(updated.error());
    bool all_day = false;
    if (dated) {
      auto flag = column_integer(*stmt, 6);
      if (!flag) return fail(flag.error());
      // SQLite's json_extract returns a JSON true as integer 1, so only a stored true or a literal
      // 1 counts as all day.
      all_day = *flag == 1;
    }
    json call_time = nullptr, set_time = nullptr;
    if (gig) {
      for (auto [col, out] : {std::pair{7, &call_time}, std::pair{8, &set_time}}) {
        auto value = column_text(*stmt, col);
        if (!value) return fail(value.error());
        if (*value) *out = **value;
      }
    }
    // A missing title becomes "". The title is cut to 120 characters, and titleTruncated tells the
    // client that the full text is longer.
    std::string title = text[1].value_or("");
    items.push_back({{"id", text[0].value_or("")},
                     {"workspaceId", workspace_id},
                     {"entity", entity},
                     {"title", scalar_prefix(title, 120)},
                     {"titleTruncated", scalar_count(title) > 120},
                     {"status", text[2] ? json(*text[2]) : json(nullptr)},
                     {"date", text[3] ? json(*text[3]) : json(nullptr)},
                     {"moneyCents", *money ? json(**money) : json(nullptr)},
                     {"updatedAt", updated->value_or("")},
                     {"allDay", all_day},
                     {"callTime", std::move(call_time)},
                     {"setTime", std::move(set_time)}});
  }

  // The count covers the whole workspace table, not just this page, and is used to decide whether
  // another page exists.
  auto counted = db.prepare("SELECT count(*) FROM " + entity + " WHERE workspace_id=?1");
  if (!counted) return fail(counted.error());
  counted->bind(1, workspace_id);
  auto row = counted->step();
  if (!row) return fail(row.error());
  int64_t count = *row ? counted->int64(0) : 0;
  // For example, offset 40 with limit 20 gives next 60. With count 70 the cursor is "60", and with
  // count 60 it is null.
  int64_t next = offset + limit;
  // Past the offset cap the next page would be clamped back onto this one:
  // a client following cursors until null would loop forever.
  json cursor = next < count && next <= kMaxOffset ? json(std::to_string(next)) : json(nullptr);
  return json{{"items", std::move(items)}, {"count", count}, {"limit", limit}, {"nextCursor", std::move(cursor)}};
}

}  // namespace

Result records_list(Db& db, const json& input, const ListViews& views) {
  auto ws = need(input, "workspaceId");
  if (!ws) return fail(ws.error());
  auto entity = table(input, "entity");
  if (!entity) return fail(entity.error());
  if (auto ok = workspace(db, *ws); !ok) return fail(ok.error());

  // The gigs and tasks views take over only when the input carries their own filter member.
  // Otherwise these entities use the generic page.
  if (*entity == "gigs" && member(input, "gigs")) return views.gigs(db, *ws, input);
  if (*entity == "tasks" && member(input, "tasks")) return views.tasks(db, *ws, input);

  int64_t limit = page_size(input);
  int64_t offset = start_offset(input);
  // The query is trimmed and lowercased, and its length is checked for every entity, even ones
  // that ignore it. Only contacts use it, and only when it is non-empty.
  std::string query = lower_case(trim(text_member(input, "query").value_or("")));
  if (scalar_count(query) > kMaxQuery) return fail("search query is too long");

  if (*entity == "contacts" && !query.empty()) return search_contacts(db, *ws, query, offset, limit);
  if (*entity == "finances" && member(input, "finance")) return views.finances(db, *ws, input);
  return generic_page(db, *ws, *entity, offset, limit);
}

}  // namespace vexa::domain
