#pragma once
// Pieces shared by the gigs, tasks and money lists: the page size, the
// opaque cursor bound to the question (scope) and to the data (revision),
// and the reading of every row of a table in one call (texts kept in an
// arena, rows put in their statement's order, fields read without a value).
#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_scan.hpp"
#include "core/json_text.hpp"
#include "core/sha256.hpp"
#include "core/sqlite.hpp"

namespace vexa::list_paging {

// Search terms: folded text split at runs of Unicode white space.
std::vector<std::string> terms(const std::string& folded);
// True when every term occurs in the folded haystack.
bool contains_all(const std::string& folded_haystack, const std::vector<std::string>& terms);

// The top-level `limit`: an unsigned integer clamped to 1..50, else 20.
uint64_t page_size(const json& input);

struct CursorMessages {
  const char* invalid;  // not a text, too long, not JSON, or a bad offset
  const char* changed;  // scope or revision differ
};

// The offset a `cursor` member names (0 when absent or null).
std::expected<uint64_t, std::string> cursor_offset(const json& input, const std::string& scope,
                                                   const std::string& revision, const CursorMessages& messages);

// The SHA-256 of the compact JSON text of an array, written into the hash one
// element at a time: the same bytes as json_text of the whole array, without
// building the array or its text.
class ArrayDigest {
 public:
  void add(const json& element);
  // An element given as its compact text.
  void add_text(std::string_view element_text);
  // Closes the array; more bytes may follow before the digest is taken.
  Sha256& close();

 private:
  Sha256 hash_;
  bool empty_ = true;
};

// The compact text of a JSON array of texts, nulls and integers, the bytes
// json_text gives for it, written into a buffer kept from row to row.
class ArrayText {
 public:
  ArrayText& text(std::string_view v);
  ArrayText& text_or_null(const std::optional<std::string_view>& v) { return v ? text(*v) : null(); }
  ArrayText& integer(const std::optional<int64_t>& v);
  ArrayText& null();
  // The array so far, closed; the next element starts a new one.
  std::string_view close();

 private:
  void separate();
  std::string buffer_;
  bool open_ = false;
};

// What a list reads of a record's fields text: whether parse_json accepts
// it, whether it is an object, and a few of its top-level members. The quick
// scan reads the usual texts without building a value; parse_json reads the
// rest. One reader serves every row of a call.
class FieldsScan {
 public:
  explicit FieldsScan(std::initializer_list<std::string_view> keys);
  // False when parse_json refuses the text.
  bool read(std::string_view text);
  bool is_object() const { return object_; }
  // The member `keys[i]` when it is a JSON string, else nullptr.
  const std::string* text_at(std::size_t i) const;
  // The member `keys[i]` when it is a JSON boolean.
  std::optional<bool> bool_at(std::size_t i) const;

 private:
  std::vector<std::string_view> keys_;
  std::vector<ScannedValue> values_;
  bool object_ = false;
};

// Keeps the texts of many rows in a few large blocks instead of one
// allocation each; a kept view stays valid as long as the arena.
class TextArena {
 public:
  std::string_view keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// The column's text as Stmt::text reads it, valid until the statement moves
// on or the column is read as another type.
std::string_view column_text(const Stmt& stmt, int col);
// The same, kept in the arena.
std::string_view keep_text(TextArena& arena, const Stmt& stmt, int col);
// The same, or nullopt for NULL, as Stmt::text_or_null reads it.
std::optional<std::string_view> keep_text_or_null(TextArena& arena, const Stmt& stmt, int col);

// True when the connection keeps text as UTF-8, where the byte order of
// std::string is SQLite's BINARY collation.
bool utf8_text(Db& db);

// The rows of one call in the order they were read. A deque never moves
// its rows as it grows, so the pointers of an order stay valid.
template <typename Row>
std::vector<const Row*> read_order(const std::deque<Row>& rows) {
  std::vector<const Row*> order;
  order.reserve(rows.size());
  for (const auto& r : rows) order.push_back(&r);
  return order;
}

// The rows sorted by `before`, a strict order meant to be the one an ORDER BY
// gives. nullopt when two rows are alike under it: their order would be
// SQLite's own choice, so the caller reads with ORDER BY instead.
template <typename Row, typename Before>
std::optional<std::vector<const Row*>> sorted(const std::deque<Row>& rows, Before before) {
  auto order = read_order(rows);
  std::sort(order.begin(), order.end(), [&](const Row* a, const Row* b) { return before(*a, *b); });
  for (std::size_t i = 1; i < order.size(); ++i)
    if (!before(*order[i - 1], *order[i])) return std::nullopt;
  return order;
}

// The rows in SQLite's BINARY order of their text ids, as ORDER BY id gives
// them (see sorted).
template <typename Row>
std::optional<std::vector<const Row*>> sorted_by_id(const std::deque<Row>& rows) {
  return sorted(rows, [](const Row& a, const Row& b) { return a.id < b.id; });
}

// The cursor text of the page that starts at `offset`.
std::string cursor_text(const std::string& scope, const std::string& revision, uint64_t offset);

// The plain decimal cursor of the page after [offset, offset + limit) out of
// `count` items (money and workspace search), or null on the last page.
json decimal_next_cursor(uint64_t offset, uint64_t limit, uint64_t count);

}  // namespace vexa::list_paging
