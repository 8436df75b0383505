// Search folding and contact search. Every text search of the workspace folds
// both sides with search_fold, so that "Ecole" finds "École" everywhere.
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <map>
#include <vector>

#include "core/text.hpp"
#include "store/domain.hpp"

namespace vexa::domain {

namespace {

// Offsets of every records list stop here; a page never points past it.
constexpr int64_t kMaxOffset = 100000;

constexpr const char* kContactRows =
    "SELECT id,title,status,updated_at,json_extract(fields_json,'$.Email'),json_extract(fields_json,'$.Phone'),"
    "json_extract(fields_json,'$.Contact') FROM contacts WHERE workspace_id=?1 ORDER BY updated_at DESC,id";

constexpr const char* kCompanyLinks =
    "SELECT r.from_id,co.title FROM relations r JOIN companies co ON co.id=r.to_id AND "
    "co.workspace_id=r.workspace_id WHERE r.workspace_id=?1 AND r.from_entity='contacts' AND "
    "r.to_entity='companies'\n"
    "    UNION ALL SELECT r.to_id,co.title FROM relations r JOIN companies co ON co.id=r.from_id AND "
    "co.workspace_id=r.workspace_id WHERE r.workspace_id=?1 AND r.from_entity='companies' AND "
    "r.to_entity='contacts'";

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Folded text split at Unicode white space, empty pieces dropped.
std::vector<std::string> terms_of(const std::string& folded) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(folded);
  std::vector<std::string> terms;
  icu::UnicodeString piece;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      if (!piece.isEmpty()) terms.push_back(utf8(piece));
      piece.remove();
    } else {
      piece.append(c);
    }
  }
  if (!piece.isEmpty()) terms.push_back(utf8(piece));
  return terms;
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Text";
  }
}

std::unexpected<std::string> column_type_error(const Stmt& stmt, int col) {
  return fail(std::string("Invalid column type ") + type_name(stmt.type(col)) + " at index: " +
              std::to_string(col) + ", name: " + sqlite3_column_name(stmt.get(), col));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> column_text(const Stmt& stmt, int col) {
  int type = stmt.type(col);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return column_type_error(stmt, col);
  return std::optional<std::string>(stmt.text(col));
}

std::expected<std::optional<int64_t>, std::string> column_integer(const Stmt& stmt, int col) {
  int type = stmt.type(col);
  if (type == SQLITE_NULL) return std::optional<int64_t>();
  if (type != SQLITE_INTEGER) return column_type_error(stmt, col);
  return std::optional<int64_t>(stmt.int64(col));
}

std::string search_fold(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(source, status) : source;
  if (U_FAILURE(status)) decomposed = source;
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) bare.append(c);
  }
  // The root locale, never the process one: a Turkish LANG must not turn
  // "I" into a dotless i. Final sigma comes from ICU's context rules.
  bare.toLower(icu::Locale::getRoot());
  return utf8(bare);
}

Result search_contacts(Db& db, const std::string& workspace_id, const std::string& query, int64_t offset,
                       int64_t limit) {
  auto tx = Tx::begin(db, Tx::Kind::Deferred);
  if (!tx) return fail(tx.error());
  // Nothing is written; the guard rolls back whatever the outcome.
  std::vector<std::string> terms = terms_of(search_fold(query));
  if (terms.empty()) return json{{"items", json::array()}, {"count", 0}, {"limit", limit}, {"nextCursor", nullptr}};

  std::map<std::string, std::vector<bool>> company_hits;
  {
    auto stmt = db.prepare(kCompanyLinks);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, workspace_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto contact_id = column_text(*stmt, 0);
      if (!contact_id) return fail(contact_id.error());
      auto title = column_text(*stmt, 1);
      if (!title) return fail(title.error());
      std::string folded = search_fold(title->value_or(""));
      std::vector<bool> flags(terms.size());
      bool any = false;
      for (std::size_t i = 0; i < terms.size(); ++i) {
        flags[i] = folded.find(terms[i]) != std::string::npos;
        any = any || flags[i];
      }
      if (!any) continue;
      auto& entry = company_hits.try_emplace(contact_id->value_or(""), terms.size(), false).first->second;
      for (std::size_t i = 0; i < terms.size(); ++i) entry[i] = entry[i] || flags[i];
    }
  }

  auto stmt = db.prepare(kContactRows);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  json items = json::array();
  int64_t count = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Columns: 0 id, 1 title, 2 status, 3 updated_at, 4 Email, 5 Phone, 6 Contact.
    std::array<std::optional<std::string>, 7> cols;
    for (int col = 0; col < 7; ++col) {
      auto value = column_text(*stmt, col);
      if (!value) return fail(value.error());
      cols[col] = std::move(*value);
    }
    std::string id = cols[0].value_or(""), title = cols[1].value_or("");
    std::array<std::string, 4> folded = {search_fold(title), search_fold(cols[4].value_or("")),
                                         search_fold(cols[5].value_or("")), search_fold(cols[6].value_or(""))};

    auto hits = company_hits.find(id);
    bool matches = true;
    for (std::size_t i = 0; i < terms.size() && matches; ++i) {
      bool found = hits != company_hits.end() && hits->second[i];
      for (const auto& text : folded) found = found || text.find(terms[i]) != std::string::npos;
      matches = found;
    }
    if (!matches) continue;
    if (count >= offset && count < offset + limit) {
      items.push_back({{"entity", "contacts"},
                       {"id", id},
                       {"status", cols[2] ? json(*cols[2]) : json(nullptr)},
                       {"title", scalar_prefix(title, 120)},
                       {"titleTruncated", scalar_count(title) > 120},
                       {"updatedAt", cols[3].value_or("")},
                       {"workspaceId", workspace_id}});
    }
    ++count;
  }
  int64_t next = offset + limit;
  // A cursor past the offset cap would be clamped back onto the same page,
  // and a client following cursors until null would never stop.
  json cursor = next < count && next <= kMaxOffset ? json(std::to_string(next)) : json(nullptr);
  return json{{"items", std::move(items)}, {"count", count}, {"limit", limit}, {"nextCursor", std::move(cursor)}};
}

}  // namespace vexa::domain
