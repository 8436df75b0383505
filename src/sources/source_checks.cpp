/*
 * Validates source-import request arguments and the pages the companion sends back, answering a
 * value or one message the caller passes on. The argument checks (keys, need, limit, provider,
 * selection) read only the request object. Date bounds are first checked for shape locally, then
 * given to SQLite's julianday on a throwaway in-memory database, which decides whether each bound
 * parses and how two bounds are ordered. validate_page checks the page as a whole against the
 * preview scope, then checks each record through record_ok, so one bad record fails the whole
 * page.
 */
#include "sources/source_checks.hpp"

#include <algorithm>

#include "core/sqlite.hpp"
#include "core/text.hpp"

namespace vexa::source_jobs {

namespace {

// Byte bounds on raw or serialized text. kPageBytes is 512 KiB, which matches the message in
// validate_page, and kPageRecords caps the number of records on one page.
constexpr std::size_t kTextBytes = 512;
constexpr std::size_t kPageBytes = 524288;
constexpr std::size_t kPageRecords = 25;
constexpr std::size_t kCursorBytes = 2048;
constexpr std::size_t kTitleBytes = 2000;
constexpr std::size_t kFieldsBytes = 32000;
constexpr std::size_t kSourceBytes = 2000;
constexpr std::size_t kExternalIdBytes = 320;

// A missing member and a null one compare equal here, so a page that omits a member still matches
// a scope where that member is null.
bool same(const json& a, const json& b, std::string_view key) {
  return json_equal(or_null(a, key), or_null(b, key));
}

// Runs one single-value query on a fresh in-memory database and answers
// whether the value is true (`truth`) or present (a number).
std::expected<bool, std::string> sql_test(std::string_view sql, const std::string& a, const std::string* b,
                                          bool truth) {
  // A fresh in-memory database needs no data directory. If opening it fails, that error is
  // returned as the message.
  auto conn = Db::open(":memory:");
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, a);
  if (b) stmt->bind(2, *b);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No row, or a NULL value, answers false. julianday yields NULL for text it cannot read, and
  // comparing with NULL also yields NULL.
  if (!*row || stmt->is_null(0)) return false;
  // In the validity test any non-null number means the bound parsed. In the comparison test the 0
  // or 1 result decides.
  return truth ? stmt->int64(0) != 0 : true;
}

bool utc_instant_shape(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // The length is checked before s[10] is read, so the index is always in range. Requiring a final
  // Z refuses offset forms such as +02:00.
  if (s.size() < 20 || s.size() > 30 || s.back() != 'Z' || s[10] != 'T') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool record_ok(const json& scope, const json& record) {
  auto provider = text_member(scope, "provider");
  auto entity = text_member(record, "entity");
  if (!entity || *entity != (provider == "gmail" ? "interactions" : "schedule")) return false;
  // A record may omit workspaceId. If it has one, it must equal the scope's, with a missing scope
  // member compared as null.
  if (const json* ws = member(record, "workspaceId"); ws && !json_equal(*ws, or_null(scope, "workspaceId")))
    return false;
  auto title = text_member(record, "title");
  if (!title || is_blank(*title) || title->size() > kTitleBytes) return false;
  const json* fields = member(record, "fields");
  // The limit applies to the serialized fields object, not to any single value inside it.
  if (!fields || !fields->is_object() || json_text(*fields).size() > kFieldsBytes) return false;
  const json* source = member(record, "source");
  if (!source || !source->is_object()) return false;
  if (text_member(*source, "kind") != "import") return false;
  // Provenance ties the record to the previewed account: its provider and connectedAccountId must
  // match the scope's.
  if (!same(*source, scope, "provider") || !same(*source, scope, "connectedAccountId")) return false;
  auto external = text_member(*source, "externalId");
  if (!external || external->empty() || external->size() > kExternalIdBytes) return false;
  // The whole serialized source object is bounded, not just externalId.
  return json_text(*source).size() <= kSourceBytes;
}

}  // namespace

json or_null(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v ? *v : json(nullptr);
}

Status keys(const json& args, std::initializer_list<std::string_view> allowed) {
  // An empty object passes. Any member not in the list fails, so a misspelled field is refused
  // rather than ignored.
  if (!args.is_object()) return fail("Expected an object");
  for (auto it = args.begin(); it != args.end(); ++it)
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
      return fail("Unknown source request field");
  return {};
}

Text need(const json& object, std::string_view name) {
  auto text = text_member(object, name);
  // The view is given length 3 so that the NUL is part of the searched set; a plain literal would
  // end at it.
  if (!text || is_blank(*text) || text->size() > kTextBytes ||
      text->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return fail(std::string(name) + " is required and bounded");
  return *text;
}

std::expected<uint64_t, std::string> limit(const json& object, std::string_view name, uint64_t fallback,
                                           uint64_t maximum) {
  const json* v = member(object, name);
  if (!v) return fallback;
  auto n = v->is_number_integer() ? as_unsigned(*v) : std::nullopt;
  // Zero is refused, and so is anything above maximum. For example, with maximum 25 a given 26
  // fails. An absent member yields fallback, which is not checked against maximum.
  if (!n || *n < 1 || *n > maximum) return fail("Invalid " + std::string(name) + " bound");
  return *n;
}

Text provider(const json& args) {
  auto name = need(args, "provider");
  if (!name) return name;
  if (*name != "gmail" && *name != "googlecalendar") return fail("Unsupported source provider");
  return name;
}

Result selection(const json& args) {
  const json* given = member(args, "selection");
  // An absent selection becomes an empty object, which passes every check below.
  json chosen = given ? *given : json::object();
  // This runs before keys(), so Gmail gets its own message for calendarId instead of the generic
  // one.
  if (text_member(args, "provider") == "gmail" && member(chosen, "calendarId"))
    return fail("Gmail does not accept calendar selection");
  if (auto ok = keys(chosen, {"from", "to", "calendarId"}); !ok) return fail(ok.error());
  for (const char* bound : {"from", "to"}) {
    const json* v = member(chosen, bound);
    if (!v) continue;
    if (!utc_instant_shape(*v)) return fail("Date bounds must be UTC instants");
    auto valid = sql_test("SELECT julianday(?1)", v->get<std::string>(), nullptr, false);
    if (!valid) return fail(valid.error());
    if (!*valid) return fail("Invalid date bound");
  }
  auto from = text_member(chosen, "from");
  auto to = text_member(chosen, "to");
  if (from && to) {
    // The order is strict: equal from and to fail, so a window with both bounds always has
    // positive length.
    auto ordered = sql_test("SELECT julianday(?1)<julianday(?2)", *from, &*to, true);
    if (!ordered) return fail(ordered.error());
    if (!*ordered) return fail("Date window must end after it starts");
  }
  // The value is compared as JSON, so only the string "primary" passes.
  if (const json* calendar = member(chosen, "calendarId"); calendar && *calendar != "primary")
    return fail("Only the primary calendar is supported");
  return chosen;
}

Status validate_page(const json& scope, const json& page) {
  // Size is measured on the serialized page first, so an oversized page is refused before its
  // records are walked.
  if (json_text(page).size() > kPageBytes) return fail("Source page exceeds the 512 KiB preview limit");
  if (!same(page, scope, "provider") || !same(page, scope, "connectedAccountId"))
    return fail("Source account readback mismatch");
  const json* records = member(page, "records");
  if (!records || !records->is_array() || records->size() > kPageRecords) return fail("Invalid source page");
  // nextCursor may be absent or null, meaning no further page. Otherwise it must be a nonempty
  // string of at most 2048 bytes.
  const json next = or_null(page, "nextCursor");
  if (!next.is_null() &&
      (!next.is_string() || next.get_ref<const std::string&>().empty() ||
       next.get_ref<const std::string&>().size() > kCursorBytes))
    return fail("Invalid source cursor");
  for (const auto& record : *records)
    if (!record_ok(scope, record)) return fail("Invalid source record or provenance");
  return {};
}

}  // namespace vexa::source_jobs
