// The library operations: list and read entries with their availability
// and covers, hand the desktop app a playable path, re-point a moved
// original, and forget an entry. Only preview ever reveals a path.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "music/music.hpp"
#include "store/covers.hpp"

namespace vexa::music {

namespace {

constexpr int64_t kMaxOffset = 10000;
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 100;

// The query matches anywhere in the stored metadata text with only the ASCII
// letters folded: what instr(lower(metadata),?2)>0 answers, without SQLite
// making a lowered copy of every row and testing it one place at a time.
constexpr const char* kFilter =
    "FROM music_items WHERE workspace_id=?1 AND (?2='' OR music_query_match(metadata,?2)) AND (?3='' OR "
    "json_extract(metadata,'$.kind')=?3)";
// The same filter and order, read straight through the table: a query tests
// every row anyway, and then only the matches are sorted (and no more of
// them than the page needs) instead of every row being sought one by one
// through the index.
constexpr const char* kScan =
    "SELECT rowid FROM music_items NOT INDEXED WHERE workspace_id=?1 AND (?2='' OR music_query_match(metadata,?2)) "
    "AND (?3='' OR json_extract(metadata,'$.kind')=?3) ORDER BY updated_at DESC,id LIMIT ?4";
// With a kind as well, each tested row also costs a JSON read, and a scan in
// page order through the index stops at the page's last row.
constexpr const char* kScanInOrder =
    "SELECT rowid FROM music_items WHERE workspace_id=?1 AND (?2='' OR music_query_match(metadata,?2)) AND (?3='' "
    "OR json_extract(metadata,'$.kind')=?3) ORDER BY updated_at DESC,id LIMIT ?4";
constexpr const char* kScanCount =
    "SELECT count(*) FROM music_items NOT INDEXED WHERE workspace_id=?1 AND (?2='' OR "
    "music_query_match(metadata,?2)) AND (?3='' OR json_extract(metadata,'$.kind')=?3)";

// Eight bytes with A to Z lowered at once: bit 7 of each byte tells, for its
// low seven bits, at least 'A' and past 'Z'; bytes from 0x80 up stay.
uint64_t fold_ascii(uint64_t bytes) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  uint64_t low = bytes & (0x7F * kOnes);
  uint64_t from_a = low + (0x80 - 'A') * kOnes;
  uint64_t past_z = low + (0x7F - 'Z') * kOnes;
  uint64_t upper = from_a & ~past_z & ~bytes & (0x80 * kOnes);
  return bytes | (upper >> 2);
}

// music_query_match(text, query): 1 when the query's bytes occur in the text
// with A to Z lowered (SQLite's lower folds nothing else), else 0; NULL for
// a NULL argument. A match by bytes is a match of instr, which tries every
// place where a character starts: the query is UTF-8, so its first byte
// starts a character, and so does every byte of the text that equals it.
void query_match(sqlite3_context* context, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  auto text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  auto text_size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  auto query = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  auto query_size = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
  if (!text || !query) {
    sqlite3_result_error_nomem(context);
    return;
  }
  thread_local std::string folded;
  folded.resize(text_size);
  std::size_t i = 0;
  for (; i + 8 <= text_size; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    word = fold_ascii(word);
    std::memcpy(folded.data() + i, &word, 8);
  }
  for (; i < text_size; ++i) folded[i] = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] | 0x20) : text[i];
  sqlite3_result_int(context, ::memmem(folded.data(), text_size, query, query_size) != nullptr);
}

Status add_query_match(Db& db) {
  int rc = sqlite3_create_function_v2(db.get(), "music_query_match", 2,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, query_match,
                                      nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db.error());
  return {};
}

std::optional<int64_t> nonnegative(const json* value) {
  if (!value) return std::nullopt;
  auto n = as_unsigned(*value);
  if (!n) return std::nullopt;
  return static_cast<int64_t>(std::min<uint64_t>(*n, static_cast<uint64_t>(INT64_MAX)));
}

// Stored metadata that is JSON but not an object never comes from us; its
// view starts from an empty object.
json as_object(json metadata) { return metadata.is_object() ? std::move(metadata) : json::object(); }

Status add_cover(Db& db, const std::string& workspace_id, const std::string& id, json& view) {
  auto cover = artwork::cover(db, workspace_id, "music", id);
  if (!cover) return fail(cover.error());
  auto revision = artwork::revision(db, workspace_id, "music", id);
  if (!revision) return fail(revision.error());
  view["cover"] = std::move(*cover);
  view["coverRevision"] = *revision;
  return {};
}

}  // namespace

Result list(Db& db, const std::string& workspace_id, const json& arguments) {
  std::string query = lower_case(trim(text_member(arguments, "query").value_or("")));
  std::string kind_filter = text_member(arguments, "kind").value_or("");
  int64_t offset = std::min(nonnegative(member(arguments, "offset")).value_or(0), kMaxOffset);
  int64_t limit = std::clamp<int64_t>(nonnegative(member(arguments, "limit")).value_or(kDefaultLimit), 1, kMaxLimit);

  if (auto ok = add_query_match(db); !ok) return fail(ok.error());
  json items = json::array();
  auto add_view = [&](const Stmt& stmt) -> Status {
    auto metadata = parse_json(stmt.text(3));
    if (!metadata) return fail(metadata.error());
    std::string id = stmt.text(0), path = stmt.text(1);
    json view = as_object(std::move(*metadata));
    std::string revision = organization_revision(view);
    view["id"] = id;
    if (auto covered = add_cover(db, workspace_id, id, view); !covered) return covered;
    view["previewable"] = previewable(path);
    view["organizationRevision"] = revision;
    view["availability"] = availability(path, stmt.text(2));
    items.push_back(std::move(view));
    return {};
  };
  // The page's statements sort row ids, not whole rows (entries of one
  // import share their second, and were sorted with all their metadata);
  // the page rows are read afterwards in the same snapshot.
  auto tx = Tx::begin(db, Tx::Kind::Deferred);
  if (!tx) return fail(tx.error());
  int64_t total = 0;
  std::vector<int64_t> page;
  if (query.empty()) {
    // Without a query the index counts the entries (reading no row unless
    // the kind is asked for), and the page stops at its last row.
    auto count = db.prepare(std::string("SELECT count(*) ") + kFilter);
    if (!count) return fail(count.error());
    auto row = count->bind_all(workspace_id, query, kind_filter).step();
    if (!row) return fail(row.error());
    total = *row ? count->int64(0) : 0;
    auto stmt = db.prepare(std::string("SELECT rowid ") + kFilter + " ORDER BY updated_at DESC,id LIMIT ?5 OFFSET ?4");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(workspace_id, query, kind_filter, offset, limit);
    if (auto ok = stmt->each([&] { page.push_back(stmt->int64(0)); }); !ok) return fail(ok.error());
  } else {
    // A query reads every row's metadata. One pass finds the matches up to
    // the end of the page; when there are no more than that, it has counted
    // them all, and only a page that fills up needs them counted.
    auto scan = db.prepare(kind_filter.empty() ? kScan : kScanInOrder);
    if (!scan) return fail(scan.error());
    scan->bind_all(workspace_id, query, kind_filter, offset + limit);
    auto ok = scan->each([&] {
      if (total >= offset) page.push_back(scan->int64(0));
      ++total;
    });
    if (!ok) return fail(ok.error());
    if (total == offset + limit) {
      auto count = db.prepare(kScanCount);
      if (!count) return fail(count.error());
      auto row = count->bind_all(workspace_id, query, kind_filter).step();
      if (!row) return fail(row.error());
      total = *row ? count->int64(0) : 0;
    }
  }
  auto read = db.prepare("SELECT id,path,fingerprint,metadata FROM music_items WHERE rowid=?1");
  if (!read) return fail(read.error());
  for (int64_t rowid : page) {
    read->reset();
    auto row = read->bind(1, rowid).step();
    if (!row) return fail(row.error());
    if (!*row) continue;
    if (auto added = add_view(*read); !added) return fail(added.error());
  }
  return json{{"items", std::move(items)},
              {"total", total},
              {"offset", offset},
              {"limit", limit},
              {"hasMore", offset + limit < total}};
}

Result view(Db& db, const std::string& workspace_id, const json& arguments) {
  auto id = need(arguments, "id");
  if (!id) return fail(id.error());
  auto entry = get(db, workspace_id, *id);
  if (!entry) return fail(entry.error());
  json view = as_object(std::move(entry->metadata));
  std::string revision = organization_revision(view);
  view["id"] = *id;
  view["previewable"] = previewable(entry->path);
  view["organizationRevision"] = revision;
  if (auto covered = add_cover(db, workspace_id, *id, view); !covered) return fail(covered.error());
  view["availability"] = availability(entry->path, entry->fingerprint);
  return view;
}

Result preview(Db& db, const std::string& workspace_id, const json& arguments) {
  auto id = need(arguments, "id");
  if (!id) return fail(id.error());
  auto entry = get(db, workspace_id, *id);
  if (!entry) return fail(entry.error());
  if (!previewable(entry->path)) return fail("Project files and unsupported formats have no in-app preview.");
  auto now = fingerprint(entry->path);
  if (!now) return fail(now.error());
  if (*now != entry->fingerprint)
    return fail(
        "File reference no longer matches its saved metadata. Reconnect to verify; add actual content changes as a "
        "new version.");
  int fd = ::open(entry->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail("The original cannot be read. Reconnect it or check access.");
  ::close(fd);
  auto field = [&](const char* key) {
    const json* v = member(entry->metadata, key);
    return v ? *v : json(nullptr);
  };
  return json{{"path", entry->path}, {"kind", field("kind")}, {"title", field("title")}};
}

Result reconnect(Db& db, const std::string& workspace_id, const json& arguments, const Picker& picker) {
  auto id = need(arguments, "id");
  if (!id) return fail(id.error());
  auto entry = get(db, workspace_id, *id);
  if (!entry) return fail(entry.error());
  bool bundle = bundle_entry(entry->metadata, entry->path, entry->fingerprint);
  std::string title = bundle ? "Select the folder containing " +
                                   text_member(entry->metadata, "filename").value_or("the original project bundle")
                             : "Reconnect the original file (changed versions must be added separately)";
  if (!picker.reconnect) return fail("Native file picker is unavailable on this system");
  auto chosen = picker.reconnect(bundle, title);
  if (!chosen) return fail(chosen.error());
  if (chosen->empty()) return json{{"cancelled", true}};
  std::string candidate = chosen->front();
  if (bundle) {
    auto found = bundle_reconnect_candidate(candidate, entry->metadata);
    if (!found) return fail(found.error());
    candidate = std::move(*found);
  }
  return reconnect_path(db, workspace_id, *id, candidate);
}

Result remove(Db& db, const std::string& workspace_id, const json& arguments) {
  auto id = need(arguments, "id");
  if (!id) return fail(id.error());
  if (auto entry = get(db, workspace_id, *id); !entry) return fail(entry.error());
  // The cover row goes with the entry; the image itself stays in the workspace.
  auto tx = Tx::begin(db, Tx::Kind::Deferred);
  if (!tx) return fail(tx.error());
  for (const char* sql : {"DELETE FROM image_covers WHERE workspace_id=?1 AND entity='music' AND record_id=?2",
                          "DELETE FROM music_items WHERE workspace_id=?1 AND id=?2"}) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind_all(workspace_id, *id).run(); !ok) return fail(ok.error());
  }
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return json{{"originalUnchanged", true}, {"removed", true}};
}

}  // namespace vexa::music
