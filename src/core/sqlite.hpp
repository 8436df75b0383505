#pragma once
// RAII over SQLite: a connection, its statements and a transaction guard
// that rolls back on every early return and commits only when told.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <sqlite3.h>

namespace vexa {

class Stmt;

class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* handle) : handle_(handle) {}
  Db(Db&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {}
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens a connection; the error is the library's message text. With
  // SQLITE_OPEN_NOFOLLOW and an absolute path, the folder of the file is
  // guarded from then on: every file that SQLite opens or removes in or
  // below it is reached with no link anywhere on its path, and a journal,
  // log or shared memory that is not a regular file of one link is refused
  // as it is opened ("vexa.sqlite-wal has more than one link").
  static std::expected<Db, std::string> open(const std::string& path,
                                             int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);

  sqlite3* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Runs a batch of statements; the error is the library's message text.
  std::expected<void, std::string> exec(std::string_view sql);
  std::expected<Stmt, std::string> prepare(std::string_view sql);
  // The same statement as prepare, but prepared once per connection: for a
  // statement run once per row of another. The statement is reset and its
  // bindings cleared when the returned Stmt goes; while one is out, the same
  // text is prepared afresh. Every Stmt must go before its Db.
  std::expected<Stmt, std::string> cached(std::string_view sql);
  std::string error() const;
  bool in_transaction() const { return handle_ && !sqlite3_get_autocommit(handle_); }
  int64_t changes() const { return sqlite3_changes64(handle_); }

 private:
  struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    bool out = false;
  };
  void close();

  sqlite3* handle_ = nullptr;
  // Node-based, so a lent statement's flag stays put while others are added.
  std::unique_ptr<std::map<std::string, Prepared, std::less<>>> cache_;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool* lent = nullptr) : db_(db), stmt_(stmt), lent_(lent) {}
  Stmt(Stmt&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        stmt_(std::exchange(other.stmt_, nullptr)),
        lent_(std::exchange(other.lent_, nullptr)) {}
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding by 1-based parameter number. Binding never fails for valid
  // indexes, so these return the statement for chaining.
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::nullptr_t);
  Stmt& bind(int index, const std::optional<std::string>& text);
  Stmt& bind(int index, const std::optional<int64_t>& value);
  Stmt& bind(int index, const std::optional<double>& value);
  Stmt& bind_blob(int index, std::string_view bytes);

  template <typename... Args>
  Stmt& bind_all(Args&&... args) {
    int index = 1;
    (bind(index++, std::forward<Args>(args)), ...);
    return *this;
  }

  // true: a row is ready; false: done. The error is the library's text.
  std::expected<bool, std::string> step();
  // Steps to the end (for writes).
  std::expected<void, std::string> run();
  // Calls `row()` for each row, reading the current row through this
  // statement. `row` returns void, or std::expected<void, std::string> to stop
  // at the first error; the answer is that error or the library's text.
  template <typename F>
  std::expected<void, std::string> each(F&& row) {
    for (;;) {
      auto more = step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        row();
      } else if (auto ok = row(); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
  }
  void reset();

  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::string text(int col) const;
  std::optional<std::string> text_or_null(int col) const;
  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string blob(int col) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  friend class Db;
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* lent_ = nullptr;  // set for a statement lent by Db::cached
};

// A transaction that rolls back unless committed.
class Tx {
 public:
  enum class Kind { Deferred, Immediate };
  static std::expected<Tx, std::string> begin(Db& db, Kind kind = Kind::Immediate);
  Tx(Tx&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();
  std::expected<void, std::string> commit();
  // Ends the transaction now without committing.
  void rollback();

 private:
  explicit Tx(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

// Whether a column of a main-database table is declared TEXT with the
// BINARY collation, so equal values are equal bytes: what a reader needs
// before it matches such a column's values itself instead of in SQL.
bool binary_text_column(Db& db, const char* table, const char* column);
// Whether the main database has a table (not a view) of this name, looked up
// in the schema the connection has read, without preparing a statement.
bool has_table(Db& db, const char* table);
// Whether the main database has an index of this name, from the schema the
// connection has read (loaded on first use, not read again while it lives).
bool has_index(Db& db, const char* index);
// Makes an index that only speeds reads up, when the write lock can be had at
// once: a read must never wait on, or fail for, another process's write just
// to build one. Answers whether the index is there now; when it is not, the
// caller runs statements that do not name it, and a later open makes it.
// `busy_ms` is the connection's busy timeout, restored afterwards.
std::expected<bool, std::string> speed_index(Db& db, const char* index, std::string_view create_sql, int busy_ms);

}  // namespace vexa
