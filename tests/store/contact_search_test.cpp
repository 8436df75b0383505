// Contact search reads rows in table order and sorts the matches itself,
// falling back to SQLite's ordered statement whenever it cannot be sure of
// the answer. Every case here compares the two paths byte for byte: clean
// rows, ties, pages, fields JSON of every shape, and broken rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "e2e.hpp"
#include "store/domain.hpp"

namespace vexa {
namespace {

using testing::TempDir;

// One contacts row; every member is an SQL expression, so that a test can
// store what a save never would (a blob title, a null id, broken JSON).
struct Row {
  // Each member is SQL text spliced into an INSERT as it stands. Only fields and status have
  // defaults, the empty object literal and NULL, so id, title and updated_at must always be given.
  std::string id, title, updated_at, fields = "'{}'", status = "NULL";
};

// Quotes text as an SQL string literal by doubling each single quote: O'Neil becomes 'O''Neil'.
// Every other byte passes through unchanged, including invalid UTF-8.
std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

class Contacts {
 public:
  explicit Contacts(const std::string& dir) : db_(std::move(*domain::open(dir))) {
    // Rows a save could not write need the key checks off.
    exec("PRAGMA foreign_keys=OFF");
  }

  // A fresh workspace holding exactly these rows; ids are unique across the
  // table, so the rows of earlier cases go.
  std::string workspace(const std::vector<Row>& rows) {
    // Relations go before companies and contacts, so no relation row is left pointing at a deleted
    // record.
    exec("DELETE FROM relations; DELETE FROM companies; DELETE FROM contacts");
    // Workspace ids count up from ws-1, so each case gets a workspace no earlier case used.
    std::string ws = "ws-" + std::to_string(++workspaces_);
    exec("INSERT INTO workspaces(id,name) VALUES(" + sql_text(ws) + ",'Test')");
    for (const Row& r : rows)
      exec("INSERT INTO contacts(id,workspace_id,title,fields_json,source_json,status,updated_at) VALUES(" + r.id +
           "," + sql_text(ws) + "," + r.title + "," + r.fields + ",'{}'," + r.status + "," + r.updated_at + ")");
    return ws;
  }
  // Adds a company and a "Company" relation between it and the contact. from_contact picks the
  // direction, contact to company or company to contact; the ties test links one company each way.
  void link_company(const std::string& ws, const std::string& contact, const std::string& company,
                    const std::string& title, bool from_contact) {
    exec("INSERT INTO companies(id,workspace_id,title,fields_json,source_json) VALUES(" + sql_text(company) + "," +
         sql_text(ws) + "," + sql_text(title) + ",'{}','{}')");
    std::string from = from_contact ? "'contacts'," + sql_text(contact) : "'companies'," + sql_text(company);
    std::string to = from_contact ? "'companies'," + sql_text(company) : "'contacts'," + sql_text(contact);
    exec("INSERT INTO relations(workspace_id,from_entity,from_id,role,to_entity,to_id) VALUES(" + sql_text(ws) + "," +
         from + ",'Company'," + to + ")");
  }

  // fast chooses search_contacts, otherwise search_contacts_ordered. Either result is flattened to
  // its JSON text or to "error: " plus the message, so that same also compares failures byte for
  // byte.
  std::string answer(const std::string& ws, const std::string& query, int64_t offset, int64_t limit, bool fast) {
    auto found = fast ? domain::search_contacts(db_, ws, query, offset, limit)
                      : domain::search_contacts_ordered(db_, ws, query, offset, limit);
    return found ? json_text(*found) : "error: " + found.error();
  }
  // The fast answer, checked against the ordered one.
  std::string same(const std::string& ws, const std::string& query, int64_t offset = 0, int64_t limit = 20) {
    std::string fast = answer(ws, query, offset, limit, true);
    EXPECT_EQ(fast, answer(ws, query, offset, limit, false))
        << "query " << query << " offset " << offset << " limit " << limit;
    return fast;
  }

 private:
  // ASSERT_TRUE returns only from this helper on failure; the calling test carries on.
  void exec(const std::string& sql) {
    auto done = db_.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error();
  }

  Db db_;
  int workspaces_ = 0;
};

// Lists the ids of the page's items, each followed by a space, for example "a B ". An error answer
// is not JSON, so json::parse throws on it.
std::string ids(const std::string& answer) {
  json page = json::parse(answer);
  std::string out;
  for (const auto& item : page.at("items")) out += item.at("id").get<std::string>() + " ";
  return out;
}

TEST(ContactSearch, TiesAndPagesComeInTheOrderedStatementsOrder) {
  TempDir dir;
  Contacts contacts(dir.path());
  // Equal update times order by id bytes, "c\u00e9" (a lead byte above every
  // ASCII one) after "c~"; a longer time text that starts with a shorter one
  // is the newer.
  const char* times[] = {"2024-01-01 10:00:00", "2024-01-01 10:00:00.5", "2024-01-01", "2024-01-02"};
  const char* names[] = {"c9", "c10", "c1", "c1a", "C1", "c~", "c\u00e9", "c2", "c30", "c3", "c-", "c"};
  std::vector<Row> rows;
  // Three rounds give 36 rows. Round 0 keeps the bare names, and rounds 1 and 2 add "-1" and "-2".
  // The time index (i + round) % 4 rotates, so the same name gets a different time in each round.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 12; ++i) {
      std::string id = std::string(names[i]) + (round ? "-" + std::to_string(round) : "");
      // i % 3 == 2 gives "Someone", otherwise "Pat", and a nonzero i % 4 appends " Ökter". For
      // example, i = 4 gives "Pat 4" and i = 5 gives "Someone 5 Ökter".
      std::string title = (i % 3 == 2 ? "Someone " : "Pat ") + std::to_string(i) + (i % 4 ? " Ökter" : "");
      // The email is p<i>@x.org, and status is NULL when i % 5 == 0, otherwise Active.
      rows.push_back({sql_text(id), sql_text(title), sql_text(times[(i + round) % 4]),
                      sql_text(json_text({{"Email", "p" + std::to_string(i) + "@x.org"}})),
                      i % 5 ? sql_text("Active") : "NULL"});
    }
  }
  // A 37th row with only three members, so its fields are '{}' and its status is NULL.
  rows.push_back({sql_text("long"), sql_text(std::string(130, 'p') + "\u00e9at"), sql_text(times[0])});
  std::string ws = contacts.workspace(rows);
  contacts.link_company(ws, "c3", "co1", "Pattern Records", true);
  contacts.link_company(ws, "c9-1", "co2", "Okter Pat Agency", false);

  // The newest time is "2024-01-02"; "c\u00e9-1" shares it but sorts last.
  EXPECT_EQ(ids(contacts.same(ws, "pat", 0, 5)), "c--1 c10-2 c1a c2 c3-2 ");
  EXPECT_EQ(ids(contacts.same(ws, "pat", 5, 2)), "c\u00e9-1 C1-1 ");  // then "...10:00:00.5"
  // Offsets step by the limit up to 40, past the 37 rows, so the sweep also reaches pages beyond
  // the last match.
  for (const char* query : {"pat", "ökter pat", "okter", "someone", "pattern", "x.org 1", "nobody", "\u00e9"})
    for (int64_t limit : {1, 3, 7, 50})
      for (int64_t offset = 0; offset <= 40; offset += limit) contacts.same(ws, query, offset, limit);
}

TEST(ContactSearch, FieldsReadAsJsonExtractReadsThem) {
  // Builds a Notes member nested depth empty arrays deep, followed by an Email member.
  auto nested = [](int depth) {
    return sql_text("{\"Notes\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"Email\":\"deep\"}");
  };
  const std::vector<std::string> fields = {
      sql_text("{}"),
      sql_text(R"({"Email":"a@zeta.io","Phone":"555 1","Contact":"Zeta Person"})"),
      sql_text(R"({"Email":null,"Phone":null,"Contact":null})"),
      sql_text(R"({"Email":"","Phone":"","Contact":""})"),
      sql_text(R"({"Email":"q \" b \\ s \/ n \n t \t r \r b \b f \f end"})"),
      sql_text(R"({"Email":"\\u0041 kept"})"),
      sql_text(R"({"Email":"w\nv\tu\bs\fr\rq\"p\/o\\m"})"),
      sql_text(R"({"Email":"abcdefghij\"klmnopqrstuvw\\xyz0123456789\/end","Phone":"0123456\t89"})"),
      sql_text(R"({"Email":"\u00e9t\u00e9"})"),
      sql_text(R"({"Email":"\ud83d\ude00 \ud800 x"})"),
      sql_text(R"({"Email":"nul \u0000 cut"})"),
      sql_text(" \t\r\n{ \"Email\" : \"spaced\" ,\n\"Phone\"\t:\"1\" } \n"),
      sql_text(R"({"Notes":{"a":[1,2.5,-3e+2,0,-0.0,1E-7,true,false,null,{"b":"c","\u0041\n":[]}]},"Email":"nested"})"),
      nested(60),
      nested(3000),
      sql_text(R"({"Email":5})"),
      sql_text(R"({"Phone":1.5})"),
      sql_text(R"({"Contact":true})"),
      sql_text(R"({"Email":{"x":"zeta"}})"),
      sql_text(R"({"Email":["zeta", 1]})"),
      sql_text(R"({"Email":"first zeta","Email":"second"})"),
      sql_text(R"({"Em\u0061il":"escaped key zeta"})"),
      sql_text(R"({"E\"mail":"zeta"})"),
      sql_text(R"({"Email":"zeta")"),
      sql_text(R"({"Email":"zeta"} x)"),
      sql_text(R"({"Email":"zeta",})"),
      sql_text(R"({'Email':'zeta'})"),
      sql_text(R"({Email:"zeta"})"),
      sql_text(R"([{"Email":"zeta"}])"),
      sql_text(R"("zeta")"),
      sql_text(""),
      sql_text("{\"Email\":\"raw\ttab zeta\"}"),
      sql_text(R"({"Email":"bad \x zeta"})"),
      sql_text(R"({"Notes":01,"Email":"zeta"})"),
      sql_text(R"({"Notes":1.,"Email":"zeta"})"),
      sql_text(R"({"Notes":.5,"Email":"zeta"})"),
      sql_text(R"({"Notes":-,"Email":"zeta"})"),
      sql_text(R"({"Notes":1e,"Email":"zeta"})"),
      sql_text(R"({"Notes":+1,"Email":"zeta"})"),
      sql_text(R"({"Notes":tru,"Email":"zeta"})"),
      sql_text(R"({"Notes":nulll,"Email":"zeta"})"),
      sql_text(R"({"Notes":0x1F,"Email":"zeta"})"),
      sql_text(R"({"Email":"zeta"/*c*/})"),
      sql_text(R"({"Email":"zeta"})") + "||char(0)||'junk'",
      "CAST(" + sql_text(R"({"Email":"zeta"})") + " AS BLOB)",
      "5",
      sql_text("{\"Email\":\"\u00fcn\u00efc\u00f6d\u00e9 ΟΔΟΣ zeta\",\"Contact\":\"Probe\"}"),
      sql_text(R"({"Notes":"caf\u00e9 \u00", "Email":"zeta"})"),
      sql_text(R"({"Notes":"caf\u00E9 \ud800","Email":"zeta"})"),
  };
  TempDir dir;
  Contacts contacts(dir.path());
  // Each field shape gets a fresh workspace: an older probe row holding that shape, beside a newer
  // clean row whose Email also holds "zeta".
  for (const std::string& f : fields) {
    std::string ws = contacts.workspace({{sql_text("probe"), sql_text("Probe"), sql_text("2024-01-01"), f},
                                         {sql_text("other"), sql_text("Other"), sql_text("2024-01-02"),
                                          sql_text(R"({"Email":"other@zeta.io"})")}});
    // Several queries fall across escape sequences, such as "wnv" against "w\nv" or q"p. Matching
    // the raw JSON text instead of the decoded value would change their answers.
    for (const char* query : {"probe", "zeta", "zeta probe", "\"", "\\", "/", "end", "\\u0041", "x", "e", "1",
                              "{\"x\"", "[\"zeta\"", "nested", "spaced", "second", "ς", "σ", "οδος", "deep", "nul",
                              "wnv", "vtu", "ubs", "sfr", "rrq", "u\bs", "s\fr", "q\"p", "p/o", "o\\m", "j\"k",
                              "w\\x", "9/e", "56", "89"})
      contacts.same(ws, query);
  }
}

TEST(ContactSearch, FoldingPieceByPieceFoldsAsTheWholeText) {
  // The fast path folds texts between spaces separately: final sigma,
  // combining marks and case must come out as a whole-text fold gives them.
  const char* titles[] = {"ΟΔΟΣ ΣΑΣ", "Σ Σ", "ΑΣ", "ΑΣ.Α ΑΣ", "Cafe\u0301 Crème", "x \u0301y", "\u0130stanbul Ωmega",
                          " \u00c9mile  Zola ", "\u00c9\t\u00c9X", "Stra\u00dfe \uFB01ne", "\xff\xfe bad \xc3",
                          "\u00c9 \xc3 \u00e9"};
  TempDir dir;
  Contacts contacts(dir.path());
  // Every printable ASCII byte, eight at a time through the plain path.
  std::string ascii;
  // The 94 printable ASCII characters from '!' to '~', stored twice in one title with a space
  // between them.
  for (char c = '!'; c <= '~'; ++c) ascii.push_back(c);
  {
    std::string ws = contacts.workspace({{sql_text("t"), sql_text(ascii + " " + ascii), sql_text("2024-01-01")}});
    // Windows of up to nine characters starting every seven, so neighbouring windows overlap by
    // two and the last window is clipped short by substr.
    for (std::size_t from = 0; from < ascii.size(); from += 7) contacts.same(ws, ascii.substr(from, 9));
    contacts.same(ws, ascii);
  }
  // Several titles hold bytes that are not valid UTF-8. Queries include U+FFFD, written as its
  // three UTF-8 bytes.
  for (const char* title : titles) {
    std::string ws = contacts.workspace({{sql_text("t"), sql_text(title), sql_text("2024-01-01")}});
    for (const char* query : {"ς", "σ", "σας", "οδος", "ας.α", "σς", "σ σ", "cafe creme", "x y", "xy", "istanbul",
                              "ωmega", "emile zola", "e\te", "ex", "strasse", "straße", "\uFB01ne", "bad",
                              "\xef\xbf\xbd", "e \xef\xbf\xbd"})
      contacts.same(ws, query);
  }
}

TEST(ContactSearch, BrokenRowsFailAsTheOrderedStatementFails) {
  TempDir dir;
  Contacts contacts(dir.path());
  // By the indexes in these messages, the selected columns are id at 0, title at 1, status at 2,
  // updated_at at 3 and the extracted Email at 4.
  const std::string blob_title = "Invalid column type Blob at index: 1, name: title";
  const std::string number_email = "Invalid column type Integer at index: 4, name: json_extract(fields_json,'$.Email')";
  const struct {
    const char* name;
    std::vector<Row> rows;
    std::string error;  // empty: the same answer as the ordered path, whatever it is
  } cases[] = {
      {"blob title",
       {{"'a'", "x'50617420'", "'2024-01-01'"}, {"'b'", "'Pat'", "'2024-01-02'"}},
       "error: " + blob_title},
      {"number email",
       {{"'a'", "'Pat'", "'2024-01-01'", R"('{"Email":5}')"}, {"'b'", "'Pat'", "'2024-01-02'"}},
       "error: " + number_email},
      {"a broken row that does not match still fails",
       {{"'a'", "x'00'", "'2024-01-01'"}, {"'b'", "'Pat'", "'2024-01-02'"}, {"'c'", "'Other'", "'2024-01-03'"}},
       "error: " + blob_title},
      {"the newer broken row fails first (title)",
       {{"'a'", "x'00'", "'2024-01-02'"}, {"'b'", "'Pat'", "'2024-01-01'", R"('{"Email":5}')"}},
       "error: " + blob_title},
      {"the newer broken row fails first (email)",
       {{"'a'", "x'00'", "'2024-01-01'"}, {"'b'", "'Pat'", "'2024-01-02'", R"('{"Email":5}')"}},
       "error: " + number_email},
      {"equal times: the smaller id fails first",
       {{"'b'", "x'00'", "'2024-01-01'"}, {"'a'", "'Pat'", "'2024-01-01'", R"('{"Email":5}')"}},
       "error: " + number_email},
      {"within a row the first column fails first",
       {{"'a'", "x'00'", "'2024-01-01'", R"('{"Email":5}')"}},
       "error: " + blob_title},
      {"a blob update time sorts first",
       {{"'a'", "'Pat'", "x'00'"}, {"'b'", "'Pat'", "'2024-01-02'", R"('{"Email":5}')"}},
       "error: Invalid column type Blob at index: 3, name: updated_at"},
      {"a blob status", {{"'a'", "'Pat'", "'2024-01-01'", "'{}'", "x'00'"}},
       "error: Invalid column type Blob at index: 2, name: status"},
      {"a blob id",
       {{"x'00'", "'Pat'", "'2024-01-01'"}, {"'b'", "'Pat'", "'2024-01-02'"}},
       "error: Invalid column type Blob at index: 0, name: id"},
      {"a null id is an empty id", {{"NULL", "'Pat'", "'2024-01-01'"}, {"'b'", "'Pat'", "'2024-01-01'"}}, ""},
      {"malformed fields and a blob title",
       {{"'a'", "x'00'", "'2024-01-02'"}, {"'b'", "'Pat'", "'2024-01-01'", "'{'"}},
       ""},
      {"a blob title and malformed fields",
       {{"'a'", "x'00'", "'2024-01-01'"}, {"'b'", "'Pat'", "'2024-01-02'", "'{'"}},
       ""},
      {"malformed fields", {{"'a'", "'Pat'", "'2024-01-01'", "'{'"}}, "error: malformed JSON"},
  };
  // Each case is searched for "pat" and for "nobody". A query with no matches must still fail or
  // succeed exactly as the ordered statement does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ws = contacts.workspace(c.rows);
    std::string answer = contacts.same(ws, "pat");
    // An empty expected error checks only that the two paths agree, which same has already done.
    if (!c.error.empty()) {
      EXPECT_EQ(answer, c.error);
    }
    contacts.same(ws, "nobody");
  }
}

TEST(ContactSearch, AnotherCollationSortsAsTheOrderedStatement) {
  TempDir dir;
  {
    // This Db goes out of scope at the end of the block, before Contacts opens the same directory
    // again.
    Db db = std::move(*domain::open(dir.path()));
    // Recreates contacts with COLLATE NOCASE on id, so the ordered statement sorts ids
    // case-insensitively.
    auto made = db.exec(
        "PRAGMA foreign_keys=OFF; DROP TABLE contacts; CREATE TABLE contacts(id TEXT PRIMARY KEY COLLATE NOCASE,"
        "workspace_id TEXT NOT NULL,entity_name TEXT NOT NULL DEFAULT 'contacts',title TEXT NOT NULL,fields_json TEXT "
        "NOT NULL,source_json TEXT NOT NULL,source_key TEXT,money_cents INTEGER,status TEXT,occurred_at TEXT,rate_type "
        "TEXT,hours REAL,created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,updated_at TEXT NOT NULL DEFAULT "
        "CURRENT_TIMESTAMP)");
    ASSERT_TRUE(made) << made.error();
  }
  Contacts contacts(dir.path());
  std::string ws = contacts.workspace({{sql_text("a"), sql_text("Pat"), sql_text("2024-01-01")},
                                       {sql_text("B"), sql_text("Pat"), sql_text("2024-01-01")}});
  // In byte order "B" (0x42) would come before "a" (0x61). Under NOCASE "a" comes first, and the
  // fast path must follow the column's collation.
  EXPECT_EQ(ids(contacts.same(ws, "pat")), "a B ");
}

}  // namespace
}  // namespace vexa
