/*
 * Implements the paging helpers the list views share: reading `limit` and the opaque `cursor`,
 * splitting a folded search into terms, and writing the compact JSON text of an array, or its
 * SHA-256, one element at a time. A list computes its scope and revision. cursor_offset checks an
 * incoming cursor against both, and cursor_text writes the next cursor with the same two values,
 * so a cursor only works for the same question over unchanged rows. Row texts read from SQLite are
 * copied into a TextArena so they outlive the statement step that produced them.
 */
#include "views/list_paging.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vexa::list_paging {

// Walks the text one scalar at a time; next_scalar advances pos, so the bytes from at to pos are
// exactly one whole scalar. Any white-space scalar ends the current term, so runs of spaces and
// leading or trailing spaces give no empty terms: "  a  bc " yields ["a","bc"], and all-space text
// yields none.
std::vector<std::string> terms(const std::string& folded) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t pos = 0; pos < folded.size();) {
    std::size_t at = pos;
    if (is_white_space(next_scalar(folded, pos))) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(folded, at, pos - at);
    }
  }
  // The last term has no white space after it to flush it.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// A plain byte substring search with no word bounds, so "ca" matches inside "vacation"; an empty
// term list gives true.
bool contains_all(const std::string& haystack, const std::vector<std::string>& terms) {
  for (const auto& term : terms)
    if (haystack.find(term) == std::string::npos) return false;
  return true;
}

// A missing limit, or one as_unsigned refuses, gives 20; otherwise clamp keeps it in 1..50, so 0
// becomes 1 and 200 becomes 50.
uint64_t page_size(const json& input) {
  const json* limit = member(input, "limit");
  auto value = limit ? as_unsigned(*limit) : std::nullopt;
  if (!value) return 20;
  return std::clamp<uint64_t>(*value, 1, 50);
}

std::expected<uint64_t, std::string> cursor_offset(const json& input, const std::string& scope,
                                                   const std::string& revision, const CursorMessages& messages) {
  const json* cursor = member(input, "cursor");
  if (!cursor || cursor->is_null()) return 0;
  if (!cursor->is_string()) return fail(messages.invalid);
  const std::string& text = cursor->get_ref<const std::string&>();
  // Texts over 512 bytes are refused before any parsing.
  if (text.size() > 512) return fail(messages.invalid);
  auto parsed = parse_json(text);
  if (!parsed) return fail(messages.invalid);
  auto same = [&](const char* key, const std::string& expected) {
    auto value = text_member(*parsed, key);
    return value && *value == expected;
  };
  // A cursor from another filter or page size (scope), or from rows that have since changed
  // (revision), gets the changed message rather than the invalid one.
  if (!same("scope", scope) || !same("revision", revision)) return fail(messages.changed);
  const json* offset = member(*parsed, "offset");
  auto value = offset ? as_unsigned(*offset) : std::nullopt;
  if (!value || *value > 100000) return fail(messages.invalid);
  return *value;
}

void ArrayDigest::add(const json& element) {
  // The first element writes the opening bracket and each later one a comma. For elements a then b
  // the hashed stream is "[", a, ",", b, and close adds "]", the same bytes json_text gives for
  // the whole array.
  hash_.update(empty_ ? "[" : ",");
  empty_ = false;
  hash_.update(json_text(element));
}

void ArrayDigest::add_text(std::string_view element_text) {
  hash_.update(empty_ ? "[" : ",");
  empty_ = false;
  hash_.update(element_text);
}

// An array with no elements hashes as "[]"; the hash is returned so the caller can feed more bytes
// or take hex().
Sha256& ArrayDigest::close() { return hash_.update(empty_ ? "[]" : "]"); }

void ArrayText::separate() {
  // Clearing happens only when no array is open, so one buffer is reused across rows; close leaves
  // open_ false, so the next element starts a fresh array.
  if (!open_) buffer_.clear();
  buffer_ += open_ ? ',' : '[';
  open_ = true;
}

ArrayText& ArrayText::text(std::string_view v) {
  separate();
  append_json_string(buffer_, v);
  return *this;
}

ArrayText& ArrayText::integer(const std::optional<int64_t>& v) {
  if (!v) return null();
  separate();
  buffer_ += std::to_string(*v);
  return *this;
}

ArrayText& ArrayText::null() {
  separate();
  buffer_ += "null";
  return *this;
}

std::string_view ArrayText::close() {
  // Closing with no elements yields "[]". The returned view points into buffer_ and is overwritten
  // once the next element is written.
  if (!open_) buffer_ = "[";
  buffer_ += ']';
  open_ = false;
  return buffer_;
}

FieldsScan::FieldsScan(std::initializer_list<std::string_view> keys) : keys_(keys), values_(keys.size()) {}

bool FieldsScan::read(std::string_view text) {
  // When scan_json declines, parse_json decides, and its members are copied into the same slots
  // through scanned, so slot i holds keys_[i] whichever path read the text.
  if (scan_json(text, keys_, values_)) {
    // A text the scan vouches for is one JSON value; its first byte says which kind.
    std::size_t first = text.find_first_not_of(" \t\n\r");
    object_ = first != std::string_view::npos && text[first] == '{';
    return true;
  }
  auto parsed = parse_json(text);
  if (!parsed) return false;
  object_ = parsed->is_object();
  for (std::size_t i = 0; i < keys_.size(); ++i) values_[i] = scanned(member(*parsed, keys_[i]));
  return true;
}

const std::string* FieldsScan::text_at(std::size_t i) const {
  // values_ follows the order of the constructor's keys, so i must be below that count.
  return values_[i].is_string() ? &values_[i].text : nullptr;
}

std::optional<bool> FieldsScan::bool_at(std::size_t i) const {
  if (values_[i].kind == ScannedValue::Kind::True) return true;
  if (values_[i].kind == ScannedValue::Kind::False) return false;
  return std::nullopt;
}

std::string_view TextArena::keep(std::string_view text) {
  // When the current block lacks room, a new block of at least 64 KiB is allocated and the old
  // block's tail is left unused. A 100 KiB text gets its own 100 KiB block. Blocks are never freed
  // before the arena, so earlier views stay valid.
  if (text.empty()) return {};
  if (text.size() > left_) {
    std::size_t size = std::max<std::size_t>(text.size(), 64 * 1024);
    blocks_.push_back(std::make_unique<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  std::copy(text.begin(), text.end(), free_);
  std::string_view kept(free_, text.size());
  free_ += text.size();
  left_ -= text.size();
  return kept;
}

std::string_view column_text(const Stmt& stmt, int col) {
  const unsigned char* p = sqlite3_column_text(stmt.get(), col);
  // column_text is called before column_bytes, so the length counts the text just produced.
  int n = sqlite3_column_bytes(stmt.get(), col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string_view keep_text(TextArena& arena, const Stmt& stmt, int col) {
  return arena.keep(column_text(stmt, col));
}

std::optional<std::string_view> keep_text_or_null(TextArena& arena, const Stmt& stmt, int col) {
  // NULL is tested first, since keep_text would turn it into an empty view that cannot be told
  // apart from ''.
  if (stmt.is_null(col)) return std::nullopt;
  return keep_text(arena, stmt, col);
}

bool utf8_text(Db& db) {
  // A prepare or step failure is treated as not UTF-8.
  auto stmt = db.prepare("PRAGMA encoding");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row && stmt->text(0) == "UTF-8";
}

std::string cursor_text(const std::string& scope, const std::string& revision, uint64_t offset) {
  // Keys are written in alphabetical order as compact JSON; cursor_offset reads the members by
  // name.
  return json_text(json{{"offset", offset}, {"revision", revision}, {"scope", scope}});
}

json decimal_next_cursor(uint64_t offset, uint64_t limit, uint64_t count) {
  // With offset 40, limit 20 and count 70, the next cursor is "60"; with count 60, 60 < 60 fails
  // and null is returned.
  return offset + limit < count ? json(std::to_string(offset + limit)) : json(nullptr);
}

}  // namespace vexa::list_paging
