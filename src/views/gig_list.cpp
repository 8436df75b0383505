/*
 * Lists one page of a workspace's gigs. It checks the "gigs" criteria in the input, then reads
 * every gig row with its linked contact and location names inside one deferred transaction. It
 * tries plain table scans sorted here first and falls back to indexed reads in id order. A scope
 * digest over the criteria and a revision digest over all rows and names tie each paging cursor to
 * the same query and data. Rows then pass the status, type, search and date filters, are counted
 * per view and sorted by date or update time, and only the page's slice is built into items.
 */
#include "views/gig_list.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "store/domain.hpp"
#include "store/event_identity.hpp"
#include "views/list_paging.hpp"

namespace vexa::gig_list {

namespace {

// The only keys the criteria object may hold; any other key fails the call with "Unknown Gigs
// criterion".
constexpr std::array<std::string_view, 9> kCriteria = {"view", "sort",  "query",   "status",  "type",
                                                       "from", "to",    "today",   "timeZone"};

struct Criteria {
  // Defaults for absent keys: view "upcoming", sort "date", zone "UTC". An empty from or to means
  // no bound.
  std::string view = "upcoming", sort = "date", query, today, zone_name = "UTC", from, to;
  // Points into the input: null when the key is absent, otherwise a JSON string or null that
  // criterion() tests each row against.
  const json* status = nullptr;
  const json* type = nullptr;
};

// One gig as read, its texts kept in the call's arena.
struct Row {
  std::string_view id, title;
  // nullopt for SQL NULL; a gig with no date, or one timing() rejects, falls in the needs_date
  // view.
  std::optional<std::string_view> status, date;
  std::string_view fields_json, updated_at;
  // nullopt for a NULL column, emitted as a null moneyCents.
  std::optional<int64_t> money_cents;
};

// A linked contact or location name of a gig.
struct Link {
  std::string_view gig, name;
  // Comparison goes by gig, then name. name_ends' sort and unique and names_of's binary search
  // depend on this order.
  auto operator<=>(const Link&) const = default;
};

// The linked names by gig id and then name, each pair once: the order of the
// map of sets it stands for.
struct Links {
  // names holds contact and location names and feeds the search text; location_names holds only
  // locations and feeds locationNames.
  std::vector<Link> names, location_names;
};

// One link from a gig to a contact or location, before it is named.
struct End {
  std::string_view gig;
  // True when the other end's entity is "locations", false for contacts. It also indexes
  // kTitleTables and the scan's title maps.
  bool location;
  std::string_view other;
};

// A gig that passed the filters; its item is built only if it lands on the page.
struct Kept {
  // Points into the rows deque, whose elements stay in place as rows are appended.
  const Row* row;
  bool all_day;
  // nullopt for an undated gig; the date sort places such gigs after all dated ones.
  std::optional<Timing> timing;
};

json nullable(const std::optional<std::string_view>& v) { return v ? json(*v) : json(nullptr); }

// The fallback read; its id order is taken as the answer when the scan cannot be shown to match
// it.
constexpr const char* kOrderedRows =
    "SELECT id,title,status,occurred_at,fields_json,updated_at,money_cents FROM gigs WHERE workspace_id=?1 "
    "ORDER BY id";
// The same rows in table order: every row is read anyway, and a plain scan
// reads them several times faster than the walk in id order through the
// index, which also needs a sorter.
constexpr const char* kScannedRows =
    "SELECT id,title,status,occurred_at,fields_json,updated_at,money_cents FROM gigs NOT INDEXED WHERE "
    "workspace_id=?1";
// Puts each relation in gig-first form, whichever way it was stored: the gig id, the other entity,
// then the other id. A contacts-to-gigs row and a gigs-to-contacts row both come out as (gig,
// contacts, contact id).
constexpr const char* kLinkedRecords =
    "SELECT CASE WHEN from_entity='gigs' THEN from_id ELSE to_id END, CASE WHEN from_entity='gigs' THEN "
    "to_entity ELSE from_entity END, CASE WHEN from_entity='gigs' THEN to_id ELSE from_id END FROM relations "
    "WHERE workspace_id=?1 AND ((from_entity='gigs' AND to_entity IN ('contacts','locations')) OR "
    "(to_entity='gigs' AND from_entity IN ('contacts','locations')))";
// Index 0 is contacts and index 1 is locations, matching End::location converted to an index.
constexpr const char* kTitleTables[2] = {"contacts", "locations"};

// Column positions match both row queries: id, title, status, occurred_at, fields_json,
// updated_at, money_cents.
Row read_row(list_paging::TextArena& arena, const Stmt& stmt) {
  using list_paging::keep_text, list_paging::keep_text_or_null;
  return {keep_text(arena, stmt, 0),
          keep_text(arena, stmt, 1),
          keep_text_or_null(arena, stmt, 2),
          keep_text_or_null(arena, stmt, 3),
          keep_text(arena, stmt, 4),
          keep_text(arena, stmt, 5),
          stmt.is_null(6) ? std::nullopt : std::optional<int64_t>(stmt.int64(6))};
}

// Appends to ends. The prepare or step error comes back as the Status, so callers can stop on it.
Status read_ends(Db& db, const std::string& workspace_id, list_paging::TextArena& arena, std::vector<End>& ends) {
  auto stmt = db.prepare(kLinkedRecords);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  return stmt->each([&] {
    ends.push_back({list_paging::keep_text(arena, *stmt, 0), stmt->text(1) == "locations",
                    list_paging::keep_text(arena, *stmt, 2)});
  });
}

// Names each end by `title(location, id)` (nullopt: no such record).
template <typename Title>
Links name_ends(const std::vector<End>& ends, list_paging::TextArena& arena, Title&& title) {
  Links links;
  for (const auto& end : ends) {
    std::optional<std::string_view> name = title(end.location, end.other);
    // An end whose record has no title row is dropped, so it adds no name to search or to
    // locationNames.
    if (!name) continue;
    // Kept once in the arena, so the entry in names and the one in location_names share the same
    // text.
    std::string_view kept = arena.keep(*name);
    links.names.push_back({end.gig, kept});
    if (end.location) links.location_names.push_back({end.gig, kept});
  }
  // Sorting then unique leaves each (gig, name) pair once. Two locations both titled "Hall" linked
  // to one gig give a single "Hall".
  for (auto* list : {&links.names, &links.location_names}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return links;
}

// Rows in id order and the linked names, read through the ordered statements.
Status read_ordered(Db& db, const std::string& workspace_id, list_paging::TextArena& arena, std::deque<Row>& rows,
                    std::vector<const Row*>& order, Links& links) {
  {
    auto stmt = db.prepare(kOrderedRows);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, workspace_id);
    auto read = stmt->each([&] { rows.push_back(read_row(arena, *stmt)); });
    if (!read) return fail(read.error());
    // order is built only after every row has been read into the deque.
    order = list_paging::read_order(rows);
  }
  // Keyed by (table, id). It holds every title of both tables, linked or not; a repeated key keeps
  // the last title read.
  std::map<std::pair<std::string, std::string>, std::string> titles;
  for (const char* table : kTitleTables) {
    auto stmt = db.prepare(std::string("SELECT id,title FROM ") + table + " WHERE workspace_id=?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, workspace_id);
    auto read = stmt->each([&] { titles[{table, stmt->text(0)}] = stmt->text(1); });
    if (!read) return fail(read.error());
  }
  std::vector<End> ends;
  if (auto read = read_ends(db, workspace_id, arena, ends); !read) return read;
  // Looks up the table chosen by the end's location flag; an id not in that table gives nullopt
  // and the end is dropped.
  links = name_ends(ends, arena, [&](bool location, std::string_view id) -> std::optional<std::string_view> {
    auto found = titles.find({kTitleTables[location], std::string(id)});
    if (found == titles.end()) return std::nullopt;
    return found->second;
  });
  return {};
}

// The same rows and names from plain table scans, ordered here, with only
// the linked titles kept. False when that cannot be shown to give the same
// answer (an id that is not text, two equal ids, text not kept as UTF-8) or
// a read failed: the caller then reads with read_ordered, whose answer stands.
bool read_scanned(Db& db, const std::string& workspace_id, list_paging::TextArena& arena, std::deque<Row>& rows,
                  std::vector<const Row*>& order, Links& links) {
  // A database whose text is not stored as UTF-8 skips the scan path at once.
  if (!list_paging::utf8_text(db)) return false;
  {
    auto stmt = db.prepare(kScannedRows);
    if (!stmt) return false;
    stmt->bind(1, workspace_id);
    bool text_ids = true;
    auto read = stmt->each([&] {
      // One non-text id anywhere sends the whole read back to read_ordered.
      text_ids = text_ids && stmt->type(0) == SQLITE_TEXT;
      rows.push_back(read_row(arena, *stmt));
    });
    if (!read || !text_ids) return false;
    auto by_id = list_paging::sorted_by_id(rows);
    // nullopt, for example when two rows share an id; the ordered read is used instead.
    if (!by_id) return false;
    order = std::move(*by_id);
  }
  std::vector<End> ends;
  if (!read_ends(db, workspace_id, arena, ends)) return false;
  // Every title row is still read; text ids are unique, so which rows come
  // first does not matter.
  std::unordered_map<std::string_view, std::optional<std::string_view>> titles[2];
  // Seeds each table's map with only the ids some link names, all set to nullopt. Ids with no
  // title row stay nullopt, and name_ends drops those ends.
  for (const auto& end : ends) titles[end.location].emplace(end.other, std::nullopt);
  for (int t = 0; t < 2; ++t) {
    auto stmt =
        db.prepare(std::string("SELECT id,title FROM ") + kTitleTables[t] + " NOT INDEXED WHERE workspace_id=?1");
    if (!stmt) return false;
    stmt->bind(1, workspace_id);
    bool text_ids = true;
    auto read = stmt->each([&] {
      text_ids = text_ids && stmt->type(0) == SQLITE_TEXT;
      // The key views SQLite's column buffer and is used only for the lookup in this step, before
      // the statement moves on.
      const unsigned char* id = sqlite3_column_text(stmt->get(), 0);
      std::string_view key(reinterpret_cast<const char*>(id), id ? sqlite3_column_bytes(stmt->get(), 0) : 0);
      auto wanted = titles[t].find(key);
      // Only titles of linked records are copied into the arena.
      if (wanted != titles[t].end()) wanted->second = list_paging::keep_text(arena, *stmt, 1);
    });
    if (!read || !text_ids) return false;
  }
  // at() finds every id, because each end's id was seeded into its table's map above.
  links = name_ends(ends, arena, [&](bool location, std::string_view id) { return titles[location].at(id); });
  return true;
}

// The compact text of the names as a JSON object of arrays.
std::string name_map_text(const std::vector<Link>& links) {
  // Needs links sorted by gig so each gig's names are adjacent. (g1,"A"), (g1,"B"), (g2,"C") gives
  // {"g1":["A","B"],"g2":["C"]}; no links gives {}.
  std::string out = "{";
  for (std::size_t i = 0; i < links.size(); ++i) {
    bool first = i == 0 || links[i].gig != links[i - 1].gig;
    if (first) {
      if (i > 0) out += "],";
      append_json_string(out, links[i].gig);
      out += ":[";
    } else {
      out += ',';
    }
    append_json_string(out, links[i].name);
  }
  if (!links.empty()) out += ']';
  return out += '}';
}

// The names linked to one gig, in order.
std::span<const Link> names_of(const std::vector<Link>& links, std::string_view gig) {
  // Binary search needs the gig order that name_ends leaves; a gig with no names gets an empty
  // span.
  auto first =
      std::lower_bound(links.begin(), links.end(), gig, [](const Link& l, std::string_view g) { return l.gig < g; });
  auto last = first;
  while (last != links.end() && last->gig == gig) ++last;
  return {first, last};
}

}  // namespace

Result list(Db& db, const std::string& workspace_id, const json& input) {
  // The criteria are the object under "gigs"; a missing key or a non-object fails before anything
  // is read.
  const json* criteria = member(input, "gigs");
  if (!criteria || !criteria->is_object()) return fail("Invalid Gigs criteria");
  for (auto it = criteria->begin(); it != criteria->end(); ++it)
    if (std::find(kCriteria.begin(), kCriteria.end(), it.key()) == kCriteria.end())
      return fail("Unknown Gigs criterion");
  // An absent key keeps out's default; a present non-string fails with that key's name.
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
    // A JSON null is stored as the pointer too, so criterion() decides what a null status or type
    // matches.
    if (v && !v->is_string() && !v->is_null()) return fail(std::string("Invalid Gigs ") + key);
    (std::string_view(key) == "status" ? c.status : c.type) = v;
  }
  if (auto ok = text("query", c.query); !ok) return fail(ok.error());
  // The limit counts characters by scalar_count, not bytes, and is checked before trimming.
  if (scalar_count(c.query) > 160) return fail("Gigs search must be at most 160 characters");
  std::string folded_query = domain::search_fold(trim(c.query));
  std::vector<std::string> terms = list_paging::terms(folded_query);
  if (auto ok = text("today", c.today); !ok) return fail(ok.error());
  auto today = day(c.today);
  // today is required; an empty or unparseable value fails the call.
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
  // Equal from and to are allowed and select gigs that touch that one day.
  if (from && to && *from > *to) return fail("Start date must be on or before end date");
  uint64_t limit = list_paging::page_size(input);
  // Binds cursors to this workspace, the raw criteria and the page size, so a cursor from a
  // different query or page size is refused.
  std::string scope = digest(json_text(json::array({workspace_id, *criteria, limit})));

  // One snapshot for rows, titles and links; never committed.
  list_paging::TextArena arena;
  std::deque<Row> rows;
  std::vector<const Row*> order;  // the rows in id order
  Links links;
  bool scanned = false;
  {
    // The transaction ends with its block and is never committed, so the scan's reads share one
    // snapshot.
    auto tx = Tx::begin(db, Tx::Kind::Deferred);
    if (!tx) return fail(tx.error());
    scanned = read_scanned(db, workspace_id, arena, rows, order, links);
  }
  // Throws away partial scan results so the ordered read starts empty; text already in the arena
  // stays there unused.
  if (!scanned) {
    rows.clear();
    order.clear();
    links = {};
    auto tx = Tx::begin(db, Tx::Kind::Deferred);
    if (!tx) return fail(tx.error());
    if (auto read = read_ordered(db, workspace_id, arena, rows, order, links); !read) return fail(read.error());
  }
  const auto& names = links.names;
  const auto& location_names = links.location_names;

  // The revision covers every listed column and every linked name, so any
  // change a page could show invalidates older cursors.
  list_paging::ArrayDigest row_texts;
  list_paging::ArrayText row;
  // Each row becomes one array text in id order, so the digest does not depend on scan order.
  for (const Row* r : order)
    row_texts.add_text(row.text(r->id)
                           .text(r->title)
                           .text_or_null(r->status)
                           .text_or_null(r->date)
                           .text(r->fields_json)
                           .text(r->updated_at)
                           .integer(r->money_cents)
                           .close());
  std::string revision =
      row_texts.close().update(name_map_text(names)).update(name_map_text(location_names)).hex();
  auto offset = list_paging::cursor_offset(input, scope, revision,
                                           {"Invalid Gigs cursor", "Gigs results changed. Refresh results to continue."});
  if (!offset) return fail(offset.error());

  // Transparent comparison lets contains() take a string_view without building a string.
  std::set<std::string, std::less<>> status_options, type_options;
  int64_t upcoming_count = 0, past_count = 0, all_count = 0, needs_date_view_count = 0;
  int64_t needs_date_count = 0;
  std::vector<Kept> kept;
  kept.reserve(order.size());
  // Index 0 is the Type text and index 1 is the All Day flag for each row's fields.
  list_paging::FieldsScan fields({"Type", "All Day"});
  std::string haystack;
  for (const Row* row : order) {
    const Row& r = *row;
    // One unreadable or non-object fields_json fails the whole list.
    if (!fields.read(r.fields_json) || !fields.is_object()) return fail("Gigs fields could not be read");
    std::string_view status = r.status.value_or("");
    std::string_view type = fields.text_at(0) ? std::string_view(*fields.text_at(0)) : "";
    // The sets hold no blank text, so a text found there needs no test.
    if (!status_options.contains(status) && !is_blank(status)) status_options.emplace(status);
    if (!type_options.contains(type) && !is_blank(type)) type_options.emplace(type);
    // Rows that fail the status or type filter are left out of every count.
    if (!criterion(c.status, status) || !criterion(c.type, type)) continue;
    if (!is_blank(c.query)) {
      // The haystack is the title plus every linked contact and location name, folded the same way
      // as the query.
      haystack = r.title;
      haystack += " ";
      bool first = true;
      for (const auto& link : names_of(names, r.id)) {
        if (!first) haystack += " ";
        haystack += link.name;
        first = false;
      }
      // A non-blank query that folds to no terms matches no gig.
      if (terms.empty() || !list_paging::contains_all(domain::search_fold(haystack), terms)) continue;
    }
    bool all_day = fields.bool_at(1).value_or(false);
    std::optional<Timing> when = r.date ? timing(*r.date, all_day, *zone) : std::nullopt;
    // Counted before the date range; a from or to bound drops undated gigs, so
    // needs_date_view_count is then 0 while this count is not.
    if (!when) ++needs_date_count;
    // Overlap test: a gig running from the 3rd to the 5th stays for from = 5th, because its last
    // day is not before the bound.
    if (from && (!when || when->last_day < *from)) continue;
    if (to && (!when || when->start > *to)) continue;
    // A gig is past only when its last day is before today; one ending today is still upcoming.
    std::string_view row_view = !when ? "needs_date" : when->last_day < *today ? "past" : "upcoming";
    ++all_count;
    // Counted after all filters but before the view filter, so every view's count reflects the
    // same filters.
    ++(!when ? needs_date_view_count : when->last_day < *today ? past_count : upcoming_count);
    if (c.view != "all" && c.view != row_view) continue;

    kept.push_back({&r, all_day, when});
  }
  json view_counts{
      {"upcoming", upcoming_count}, {"past", past_count}, {"all", all_count}, {"needs_date", needs_date_view_count}};

  bool past = c.view == "past";
  if (c.sort == "updated") {
    // Newest updated_at first, compared as text; equal times fall back to ascending id.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      if (a.row->updated_at != b.row->updated_at) return a.row->updated_at > b.row->updated_at;
      return a.row->id < b.row->id;
    });
  } else {
    std::stable_sort(kept.begin(), kept.end(), [past](const Kept& a, const Kept& b) {
      // Dated gigs come before undated ones. Dated gigs order by start, then sort_key, and the
      // past view reverses this; ties fall back to id.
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
    // Full parsing is done only for gigs on the page.
    auto fields = parse_json(r.fields_json);
    if (!fields) return fail("Gigs fields could not be read");
    auto locations = names_of(location_names, r.id);
    json location_list = json::array();
    for (const auto& link : locations) {
      // At most four location names, each cut to 160 characters; locationCount still gives the
      // full count.
      if (location_list.size() == 4) break;
      location_list.push_back(scalar_prefix(link.name, 160));
    }
    const json* call_time = member(*fields, "Call Time");
    const json* set_time = member(*fields, "Set Time");
    items.push_back(json{{"id", r.id},
                         {"workspaceId", workspace_id},
                         {"entity", "gigs"},
                         {"title", scalar_prefix(r.title, 120)},
                         {"titleTruncated", scalar_count(r.title) > 120},
                         {"status", r.status.value_or("")},
                         {"type", text_member(*fields, "Type").value_or("")},
                         {"identity", event_identity::project("gigs", *fields, nullptr)},
                         {"date", nullable(r.date)},
                         {"allDay", k.all_day},
                         {"callTime", call_time ? *call_time : json(nullptr)},
                         {"setTime", set_time ? *set_time : json(nullptr)},
                         {"updatedAt", r.updated_at},
                         {"moneyCents", r.money_cents ? json(*r.money_cents) : json(nullptr)},
                         {"locationNames", std::move(location_list)},
                         {"locationCount", locations.size()}});
  }
  // A cursor is given only when kept gigs remain past this page. With 45 kept and limit 20, offset
  // 0 gives a cursor at 20 and offset 40 gives null.
  json next = *offset + limit < kept.size() ? json(list_paging::cursor_text(scope, revision, *offset + limit))
                                            : json(nullptr);
  // count is the number of filtered gigs in the chosen view; total is every gig in the workspace.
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
