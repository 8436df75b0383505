#include "views/list_paging.hpp"

#include <algorithm>
#include <cstring>

#include "core/text.hpp"

namespace vexa::list_paging {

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
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool contains_all(const std::string& haystack, const std::vector<std::string>& terms) {
  for (const auto& term : terms)
    if (haystack.find(term) == std::string::npos) return false;
  return true;
}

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
  if (text.size() > 512) return fail(messages.invalid);
  auto parsed = parse_json(text);
  if (!parsed) return fail(messages.invalid);
  auto same = [&](const char* key, const std::string& expected) {
    auto value = text_member(*parsed, key);
    return value && *value == expected;
  };
  if (!same("scope", scope) || !same("revision", revision)) return fail(messages.changed);
  const json* offset = member(*parsed, "offset");
  auto value = offset ? as_unsigned(*offset) : std::nullopt;
  if (!value || *value > 100000) return fail(messages.invalid);
  return *value;
}

void ArrayDigest::add(const json& element) {
  hash_.update(empty_ ? "[" : ",");
  empty_ = false;
  hash_.update(json_text(element));
}

void ArrayDigest::add_text(std::string_view element_text) {
  hash_.update(empty_ ? "[" : ",");
  empty_ = false;
  hash_.update(element_text);
}

Sha256& ArrayDigest::close() { return hash_.update(empty_ ? "[]" : "]"); }

void ArrayText::separate() {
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
  if (!open_) buffer_ = "[";
  buffer_ += ']';
  open_ = false;
  return buffer_;
}

FieldsScan::FieldsScan(std::initializer_list<std::string_view> keys) {
  for (auto key : keys) members_.push_back({key, Kind::Absent, {}});
}

void FieldsScan::reset() {
  for (auto& m : members_) m.kind = Kind::Absent;
  depth_ = 0;
  pending_ = nullptr;
  object_ = false;
}

bool FieldsScan::read(std::string_view text) {
  reset();
  if (quick(text)) return true;
  reset();
  return scan_json(text, *this);
}

namespace {

// A strict reader of the JSON that records are saved as: objects, arrays,
// strings with short escapes, short numbers without exponent, literals.
// It never refuses a text, it only says whether it is sure the text is
// valid; anything else (\u escapes, long or exponent numbers, bad bytes,
// deep nesting) is left to the full reader, so a text is accepted exactly
// when parse_json accepts it.
class Quick {
 public:
  explicit Quick(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool at_end() const { return p_ == end_; }
  void skip(std::size_t n = 1) { p_ += n; }
  void white_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // A string at the cursor: its raw contents and whether they hold escapes.
  bool string(std::string_view& raw, bool& escaped) {
    if (!at('"')) return false;
    const char* start = ++p_;
    escaped = false;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (++p_ == end_ || !std::string_view("\"\\/bfnrt").contains(*p_)) return false;
        escaped = true;
        ++p_;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else {
        std::size_t n = utf8_sequence(text_, static_cast<std::size_t>(p_ - text_.data()));
        if (n == 0) return false;
        p_ += n;
      }
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  // Short numbers only: their value is always finite and in range.
  bool number() {
    const char* start = p_;
    if (at('-')) ++p_;
    if (at('0')) {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (at('.')) {
      ++p_;
      if (!(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (at('e') || at('E')) return false;
    return p_ - start <= 18;
  }
  // Any value; containers opened here are `depth` deep.
  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view raw;
        bool escaped;
        return string(raw, escaped);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '{':
      case '[': {
        if (depth > 128) return false;
        bool object = *p_++ == '{';
        char close = object ? '}' : ']';
        white_space();
        if (at(close)) return ++p_, true;
        for (;;) {
          if (object) {
            std::string_view raw;
            bool escaped;
            if (!string(raw, escaped)) return false;
            white_space();
            if (!at(':')) return false;
            ++p_;
            white_space();
          }
          if (!value(depth + 1)) return false;
          white_space();
          if (at(',')) {
            ++p_;
            white_space();
            continue;
          }
          if (at(close)) return ++p_, true;
          return false;
        }
      }
      default: return number();
    }
  }

 private:
  std::string_view text_;
  const char* p_;
  const char* end_;
};

// The text of a string read by Quick (only the short escapes occur).
void unescape(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    switch (raw[++i]) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += raw[i];  // " \ /
    }
  }
}

}  // namespace

bool FieldsScan::quick(std::string_view text) {
  Quick q(text);
  q.white_space();
  if (!q.at('{')) return false;  // the reader handles every other shape
  object_ = true;
  q.skip();
  q.white_space();
  if (q.at('}')) {
    q.skip();
  } else {
    std::string key;
    for (;;) {
      std::string_view raw;
      bool escaped;
      if (!q.string(raw, escaped)) return false;
      if (escaped) {
        unescape(raw, key);
        raw = key;
      }
      Member* member = nullptr;
      for (auto& m : members_)
        if (m.key == raw) member = &m;
      q.white_space();
      if (!q.at(':')) return false;
      q.skip();
      q.white_space();
      Kind kind = Kind::Other;
      if (q.at('"')) {
        if (!q.string(raw, escaped)) return false;
        kind = Kind::Text;
        if (member) {
          if (escaped) unescape(raw, member->text);
          else member->text.assign(raw);
        }
      } else if (q.at('t') || q.at('f')) {
        kind = q.at('t') ? Kind::True : Kind::False;
        if (!q.literal(kind == Kind::True ? "true" : "false")) return false;
      } else if (!q.value(2)) {
        return false;
      }
      if (member) member->kind = kind;
      q.white_space();
      if (q.at(',')) {
        q.skip();
        q.white_space();
        continue;
      }
      if (!q.at('}')) return false;
      q.skip();
      break;
    }
  }
  q.white_space();
  return q.at_end();
}

const std::string* FieldsScan::text_at(std::size_t i) const {
  return members_[i].kind == Kind::Text ? &members_[i].text : nullptr;
}

std::optional<bool> FieldsScan::bool_at(std::size_t i) const {
  if (members_[i].kind == Kind::True) return true;
  if (members_[i].kind == Kind::False) return false;
  return std::nullopt;
}

bool FieldsScan::value(Kind kind) {
  if (depth_ == 1 && pending_) pending_->kind = kind;
  pending_ = nullptr;
  return true;
}

bool FieldsScan::string(string_t& v) {
  if (depth_ == 1 && pending_) pending_->text = v;
  return value(Kind::Text);
}

bool FieldsScan::start_object(std::size_t) {
  if (depth_ == 0) object_ = true;
  value(Kind::Other);
  ++depth_;
  return true;
}

bool FieldsScan::start_array(std::size_t) {
  value(Kind::Other);
  ++depth_;
  return true;
}

bool FieldsScan::key(string_t& k) {
  pending_ = nullptr;
  if (depth_ == 1)
    for (auto& m : members_)
      if (m.key == k) pending_ = &m;
  return true;
}

std::string_view TextArena::keep(std::string_view text) {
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
  int n = sqlite3_column_bytes(stmt.get(), col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string_view keep_text(TextArena& arena, const Stmt& stmt, int col) {
  return arena.keep(column_text(stmt, col));
}

std::optional<std::string_view> keep_text_or_null(TextArena& arena, const Stmt& stmt, int col) {
  if (stmt.is_null(col)) return std::nullopt;
  return keep_text(arena, stmt, col);
}

bool utf8_text(Db& db) {
  auto stmt = db.prepare("PRAGMA encoding");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row && stmt->text(0) == "UTF-8";
}

std::string cursor_text(const std::string& scope, const std::string& revision, uint64_t offset) {
  return json_text(json{{"offset", offset}, {"revision", revision}, {"scope", scope}});
}

json decimal_next_cursor(uint64_t offset, uint64_t limit, uint64_t count) {
  return offset + limit < count ? json(std::to_string(offset + limit)) : json(nullptr);
}

}  // namespace vexa::list_paging
