// Search folding and contact search. Every text search of the workspace folds
// both sides with search_fold, so that "Ecole" finds "École" everywhere.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json_scan.hpp"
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
  // Plain ASCII has nothing to decompose and no marks, and its lower case is
  // A-Z to a-z: the same answer without ICU, which most stored texts need.
  if (is_ascii(text)) return ascii_lower(text);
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

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
// Eight ASCII bytes lowered at once: no byte has its high bit, so adding
// at most 0x3F to each carries into no other byte.
uint64_t lower8(uint64_t w) {
  uint64_t from_a = w + kOnes * (0x80 - 'A'), past_z = w + kOnes * (0x80 - 'Z' - 1);
  return w | ((from_a & ~past_z & kHighs) >> 2);
}

}  // namespace

void SearchFolder::fold(std::string_view text, std::string& out) {
  out.resize(text.size());
  std::size_t k = 0;
  for (uint64_t w; k + 8 <= text.size(); k += 8) {
    std::memcpy(&w, text.data() + k, 8);
    if (w & kHighs) break;
    w = lower8(w);
    std::memcpy(out.data() + k, &w, 8);
  }
  for (; k < text.size() && static_cast<unsigned char>(text[k]) < 0x80; ++k) out[k] = lower(text[k]);
  if (k == text.size()) return;
  out.clear();
  // Folding a text is folding its pieces between spaces: a space starts no
  // decomposition, is no mark, and is neither cased nor case-ignorable, so
  // no final-sigma context reaches across it. Texts repeat words from row
  // to row, so each piece with a non-ASCII letter goes through ICU once.
  for (std::size_t from = 0;;) {
    std::size_t space = std::min(text.find(' ', from), text.size());
    std::string_view piece = text.substr(from, space - from);
    if (is_ascii(piece)) {
      for (char c : piece) out.push_back(lower(c));
    } else {
      auto known = pieces_.find(piece);
      if (known == pieces_.end()) known = pieces_.emplace(std::string(piece), search_fold(piece)).first;
      out += known->second;
    }
    if (space == text.size()) break;
    out.push_back(' ');
    from = space + 1;
  }
}

namespace {

// Email, Phone and Contact read out of a contact's fields JSON with the same
// answers as json_extract(fields_json,'$.Email') and so on, in one pass and
// without SQLite's JSON parser. It reads only strict JSON with nothing in it
// whose reading could differ between SQLite versions: a top-level object,
// top-level keys without escapes, each of the three keys at most once with a
// string or null value, no \u escape in those strings. Everything else,
// malformed text included, answers false and the caller asks SQLite instead.
class ContactFieldsReader {
 public:
  static constexpr std::array<std::string_view, 3> kKeys = {"Email", "Phone", "Contact"};
  // A value absent or null is nullopt, as json_extract gives SQL NULL.
  using Values = std::array<std::optional<std::string_view>, 3>;

  // Views in `out` point into `json` or into this reader, valid until the next read.
  bool read(std::string_view json, Values& out) {
    text_ = json;
    at_ = 0;
    out = {};
    std::array<bool, 3> seen{};
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return end();
    for (;;) {
      std::string_view key;
      if (string(key) != Escapes::None) return false;
      space();
      if (!take(':')) return false;
      space();
      std::size_t i = key_slot(key);
      if (i == kKeys.size()) {
        if (!value(1)) return false;
      } else {
        if (seen[i]) return false;
        seen[i] = true;
        if (peek() == '"') {
          std::string_view raw;
          Escapes escapes = string(raw);
          if (escapes == Escapes::Bad || escapes == Escapes::Unicode) return false;
          out[i] = escapes == Escapes::Simple ? std::string_view(decode(raw, decoded_[i])) : raw;
        } else if (!literal("null")) {
          return false;
        }
      }
      space();
      if (take('}')) return end();
      if (!take(',')) return false;
      space();
    }
  }

 private:
  // SQLite's own nesting limit differs between versions; deeper fields are
  // left to it.
  static constexpr int kMaxDepth = 64;
  // What a string holds: Bad is no string at all.
  enum class Escapes { None, Simple, Unicode, Bad };

  // The index of a wanted key, or kKeys.size(): every key of every row comes
  // here, so the lengths tell most of them apart before any bytes are compared.
  static std::size_t key_slot(std::string_view key) {
    switch (key.size()) {
      case 5:
        if (key == kKeys[0]) return 0;
        if (key == kKeys[1]) return 1;
        break;
      case 7:
        if (key == kKeys[2]) return 2;
        break;
      default: break;
    }
    return kKeys.size();
  }
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool end() {
    space();
    return at_ == text_.size();
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool digits() {
    std::size_t from = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > from;
  }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    take('-');
    if (!take('0')) {
      if (peek() < '1' || peek() > '9') return false;
      digits();
    }
    if (take('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return false;
    }
    return true;
  }
  static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  // Moves to the first byte that ends or escapes a string or is a control
  // character, or to within the last few bytes of the text.
  void skip_plain() {
#if defined(__SSE2__)
    // Sixteen bytes at a time: most strings end within the first load.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    for (; at_ + 16 <= text_.size(); at_ += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + at_));
      // A byte of at most 0x1F is its own unsigned maximum with 0x1F.
      __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                  _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
      if (int mask = _mm_movemask_epi8(hits)) {
        at_ += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        return;
      }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      for (uint64_t w; at_ + 8 <= text_.size(); at_ += 8) {
        std::memcpy(&w, text_.data() + at_, 8);
        if (uint64_t found = json_string_stops(w)) {
          at_ += static_cast<std::size_t>(std::countr_zero(found) / 8);
          return;
        }
      }
    }
  }
  // `raw` is the bytes between the quotes.
  Escapes string(std::string_view& raw) {
    if (!take('"')) return Escapes::Bad;
    std::size_t from = at_;
    Escapes escapes = Escapes::None;
    for (;;) {
      skip_plain();
      if (at_ >= text_.size()) return Escapes::Bad;
      auto c = static_cast<unsigned char>(text_[at_++]);
      if (c < 0x20) return Escapes::Bad;
      if (c == '"') {
        raw = text_.substr(from, at_ - 1 - from);
        return escapes;
      }
      if (c != '\\') continue;
      char e = at_ < text_.size() ? text_[at_++] : '\0';
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++at_)
          if (at_ >= text_.size() || !hex(text_[at_])) return Escapes::Bad;
        escapes = Escapes::Unicode;
      } else if (e != '\0' && std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        if (escapes == Escapes::None) escapes = Escapes::Simple;
      } else {
        return Escapes::Bad;
      }
    }
  }
  static const std::string& decode(std::string_view raw, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '\\') {
        switch (raw[++i]) {
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          default: c = raw[i];  // " \ /
        }
      }
      out.push_back(c);
    }
    return out;
  }
  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    std::string_view raw;
    switch (peek()) {
      case '"': return string(raw) != Escapes::Bad;
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[':
      case '{': {
        char close = peek() == '[' ? ']' : '}';
        ++at_;
        space();
        if (take(close)) return true;
        for (;;) {
          if (close == '}') {
            if (string(raw) == Escapes::Bad) return false;
            space();
            if (!take(':')) return false;
            space();
          }
          if (!value(depth + 1)) return false;
          space();
          if (take(close)) return true;
          if (!take(',')) return false;
          space();
        }
      }
      default: return number();
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::array<std::string, 3> decoded_;
};

// The folded texts of one contact row, each folded only once it is needed
// and into buffers reused from row to row.
class RowFolds {
 public:
  static constexpr std::size_t kTexts = 4;

  void reset(const std::array<std::string_view, kTexts>& texts) {
    texts_ = texts;
    done_ = {};
  }
  bool contains(std::size_t i, const std::string& term) { return folded(i).find(term) != std::string::npos; }

 private:
  const std::string& folded(std::size_t i) {
    if (done_[i]) return *done_[i];
    // The name field often repeats the title: fold equal texts once.
    for (std::size_t j = 0; j < i; ++j)
      if (texts_[j] == texts_[i]) return *(done_[i] = &folded(j));
    folder_.fold(texts_[i], buffers_[i]);
    return *(done_[i] = &buffers_[i]);
  }

  std::array<std::string_view, kTexts> texts_;
  std::array<const std::string*, kTexts> done_{};
  std::array<std::string, kTexts> buffers_;
  SearchFolder folder_;  // for this search only
};

using CompanyHits = std::map<std::string, std::vector<bool>, std::less<>>;

// Whether a contact row meets every term, through its own texts or a linked company.
bool row_matches(RowFolds& folds, const std::vector<std::string>& terms, const std::vector<bool>* company) {
  for (std::size_t i = 0; i < terms.size(); ++i) {
    bool found = company && (*company)[i];
    for (std::size_t t = 0; t < RowFolds::kTexts && !found; ++t) found = folds.contains(t, terms[i]);
    if (!found) return false;
  }
  return true;
}

const std::vector<bool>* company_of(const CompanyHits& hits, std::string_view id) {
  if (hits.empty()) return nullptr;
  auto found = hits.find(id);
  return found == hits.end() ? nullptr : &found->second;
}

json contact_item(const std::string& workspace_id, const std::string& id, const std::string& title,
                  const std::optional<std::string>& status, const std::string& updated_at) {
  return {{"entity", "contacts"},
          {"id", id},
          {"status", status ? json(*status) : json(nullptr)},
          {"title", scalar_prefix(title, 120)},
          {"titleTruncated", scalar_count(title) > 120},
          {"updatedAt", updated_at},
          {"workspaceId", workspace_id}};
}

json contact_page(json items, int64_t count, int64_t offset, int64_t limit) {
  int64_t next = offset + limit;
  // A cursor past the offset cap would be clamped back onto the same page,
  // and a client following cursors until null would never stop.
  json cursor = next < count && next <= kMaxOffset ? json(std::to_string(next)) : json(nullptr);
  return json{{"items", std::move(items)}, {"count", count}, {"limit", limit}, {"nextCursor", std::move(cursor)}};
}

// The three fields of one fields text, read as kContactRows reads them.
constexpr const char* kFieldValues =
    "SELECT json_extract(?1,'$.Email'),json_extract(?1,'$.Phone'),json_extract(?1,'$.Contact')";

// The same rows as kContactRows, in table order and with the fields unparsed.
constexpr const char* kContactScan =
    "SELECT id,title,status,updated_at,fields_json FROM contacts NOT INDEXED WHERE workspace_id=?1";

// The contact search without SQLite's sort and JSON functions: one scan in
// table order, matching in place, and only the matching rows sorted here by
// updated_at DESC, id in SQLite's binary order (bytes, then length). Answers
// nullopt where it cannot be sure to give kContactRows' answer: a failing
// step, a value of another storage type (whose error names the first such
// row in the sorted order), or fields it does not read itself.
std::optional<json> scan_contacts(Db& db, const std::string& workspace_id, const std::vector<std::string>& terms,
                                  const CompanyHits& company_hits, int64_t offset, int64_t limit) {
  // The sort below is the binary one; columns declared with another
  // collation would sort otherwise.
  for (const char* column : {"id", "updated_at"})
    if (!binary_text_column(db, "contacts", column)) return std::nullopt;
  auto stmt = db.prepare(kContactScan);
  if (!stmt) return std::nullopt;
  stmt->bind(1, workspace_id);
  // A match's texts live in one buffer, so a broad query does not allocate
  // four strings per matching row.
  std::string texts;
  struct Match {
    std::size_t at;
    std::array<uint32_t, 4> sizes;  // updated_at, id, title, status
    bool has_status;
  };
  auto text_of = [&texts](const Match& m, std::size_t k) {
    std::size_t at = m.at;
    for (std::size_t j = 0; j < k; ++j) at += m.sizes[j];
    return std::string_view(texts).substr(at, m.sizes[k]);
  };
  std::vector<Match> matches;
  ContactFieldsReader reader;
  ContactFieldsReader::Values fields;
  std::array<std::string, 3> asked;  // fields read by SQLite, for the row at hand
  RowFolds folds;
  // Each column is fetched once as a value and read from there: one lock of
  // the connection per column instead of three (type, text, bytes). The
  // connection is this operation's own, so no other thread touches it.
  std::array<sqlite3_value*, 5> cols{};
  auto view = [&](int col) {
    return std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(cols[col])),
                            static_cast<std::size_t>(sqlite3_value_bytes(cols[col])));
  };
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    for (int c = 0; c < 5; ++c) cols[c] = sqlite3_column_value(stmt->get(), c);
    // Columns: 0 id, 1 title, 2 status, 3 updated_at, 4 fields_json.
    int status_type = sqlite3_value_type(cols[2]);
    if (sqlite3_value_type(cols[0]) != SQLITE_TEXT || sqlite3_value_type(cols[1]) != SQLITE_TEXT ||
        sqlite3_value_type(cols[3]) != SQLITE_TEXT || sqlite3_value_type(cols[4]) != SQLITE_TEXT ||
        (status_type != SQLITE_TEXT && status_type != SQLITE_NULL))
      return std::nullopt;
    if (!reader.read(view(4), fields)) {
      // Fields the reader leaves alone (escapes, deep nesting, repeated
      // keys, malformed text) are read by SQLite's own function, as the
      // ordered statement reads them, so one such contact does not send the
      // whole search down the slow path. A failure or a value other than
      // text or null there is still left to that statement, which reports
      // the first such row in its own order.
      auto ask = db.cached(kFieldValues);
      if (!ask) return std::nullopt;
      ask->bind(1, view(4));
      auto got = ask->step();
      if (!got || !*got) return std::nullopt;
      for (int k = 0; k < 3; ++k) {
        auto value = column_text(*ask, k);
        if (!value) return std::nullopt;
        auto slot = static_cast<std::size_t>(k);
        asked[slot] = value->value_or("");
        fields[slot] = value->has_value() ? std::optional<std::string_view>(asked[slot]) : std::nullopt;
      }
    }
    std::string_view id = view(0), title = view(1);
    folds.reset({title, fields[0].value_or(""), fields[1].value_or(""), fields[2].value_or("")});
    if (!row_matches(folds, terms, company_of(company_hits, id))) continue;
    Match m{texts.size(), {}, status_type == SQLITE_TEXT};
    std::array<std::string_view, 4> parts = {view(3), id, title, m.has_status ? view(2) : std::string_view()};
    for (std::size_t k = 0; k < parts.size(); ++k) {
      m.sizes[k] = static_cast<uint32_t>(parts[k].size());
      texts += parts[k];
    }
    matches.push_back(m);
  }
  auto before = [&](const Match& a, const Match& b) {
    if (int order = text_of(a, 0).compare(text_of(b, 0))) return order > 0;
    return text_of(a, 1) < text_of(b, 1);
  };
  // Only the page is put in order: the matches before it are merely counted.
  auto count = static_cast<int64_t>(matches.size());
  auto first = static_cast<std::size_t>(std::clamp<int64_t>(offset, 0, count));
  auto last = static_cast<std::size_t>(std::clamp<int64_t>(offset + limit, 0, count));
  json items = json::array();
  if (first < last) {
    std::nth_element(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(first), matches.end(), before);
    std::partial_sort(matches.begin() + static_cast<std::ptrdiff_t>(first),
                      matches.begin() + static_cast<std::ptrdiff_t>(last), matches.end(), before);
  }
  for (std::size_t i = first; i < last; ++i) {
    const Match& m = matches[i];
    std::optional<std::string> status;
    if (m.has_status) status = std::string(text_of(m, 3));
    items.push_back(
        contact_item(workspace_id, std::string(text_of(m, 1)), std::string(text_of(m, 2)), status,
                     std::string(text_of(m, 0))));
  }
  return contact_page(std::move(items), count, offset, limit);
}

Result find_contacts(Db& db, const std::string& workspace_id, const std::string& query, int64_t offset,
                     int64_t limit, bool scan) {
  auto tx = Tx::begin(db, Tx::Kind::Deferred);
  if (!tx) return fail(tx.error());
  // Nothing is written; the guard rolls back whatever the outcome.
  std::vector<std::string> terms = terms_of(search_fold(query));
  if (terms.empty()) return json{{"items", json::array()}, {"count", 0}, {"limit", limit}, {"nextCursor", nullptr}};

  CompanyHits company_hits;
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

  // Both reads are in the one read transaction, so falling back to the
  // ordered statement sees the same rows.
  if (scan) {
    if (auto page = scan_contacts(db, workspace_id, terms, company_hits, offset, limit)) return std::move(*page);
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
    if (count >= offset && count < offset + limit)
      items.push_back(contact_item(workspace_id, id, title, cols[2], cols[3].value_or("")));
    ++count;
  }
  return contact_page(std::move(items), count, offset, limit);
}

}  // namespace

Result search_contacts(Db& db, const std::string& workspace_id, const std::string& query, int64_t offset,
                       int64_t limit) {
  return find_contacts(db, workspace_id, query, offset, limit, true);
}

Result search_contacts_ordered(Db& db, const std::string& workspace_id, const std::string& query, int64_t offset,
                               int64_t limit) {
  return find_contacts(db, workspace_id, query, offset, limit, false);
}

}  // namespace vexa::domain
