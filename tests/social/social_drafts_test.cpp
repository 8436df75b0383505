// The draft store and the six draft operations, on a real database with a
// scripted companion.
#include <cctype>
#include <string>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "store/domain.hpp"
#include "social_fixture.hpp"

namespace vexa::testing {
namespace {

// Tests the social draft operations (save, get, list, saveStatus, validateMedia and
// connectionStatus) against a real database and a scripted companion. Each test calls them through
// the SocialTest fixture: run returns the outcome, while ok and error unwrap the answer or the
// message. Companion replies are queued with companion.on and used up one per call, and every call
// is recorded in companion.calls. The Drafts fixture gives each save a fresh request id. Tests
// also write rows straight into the tables with exec to set up damaged, stale or unusual states,
// then compare answers and row counts. repeat builds inputs of exact sizes for the boundary cases.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Thirty-two copies of "ab" make 64 lower-case hex characters, the digest shape that save and
// validateMedia accept.
const std::string kDigest = repeat("ab", 32);

// Adds helpers on top of SocialTest so that each test can create and edit drafts in one line.
class Drafts : public SocialTest {
 protected:
  // A fresh request id on every call makes each create a new save rather than a replay of an
  // earlier receipt.
  json create(json input) {
    input["requestId"] = uuid_v4();
    return ok("social.save", std::move(input));
  }
  // Copies the id and revision from the given view, so the edit passes the revision check only
  // while that view is current; an older view gets the stale-draft error.
  json edit(const json& view, json input) {
    input["requestId"] = uuid_v4();
    input["id"] = view["id"];
    input["expectedRevision"] = view["revision"];
    return ok("social.save", std::move(input));
  }
  // The stored digest is 63 'c' characters followed by the first character of id, so "a1" gives
  // the digest that the snapshot test expects; zeroblob(1234) becomes the snapshot's byte count.
  void add_image(const std::string& id, const std::string& provenance = R"({"kind":"import"})") {
    exec("INSERT INTO image_assets VALUES(?1,?2,?3,'image/png',640,480,zeroblob(1234),x'00',?4)",
         {ws, id, repeat("c", 63) + id.substr(0, 1), provenance});
  }
};

// A new draft starts at revision 1 in state draft. The title is trimmed but the caption is kept as
// given, and fields that were not sent come back as empty strings. The id is a UUID whose
// character 14 is '4'.
TEST_F(Drafts, CreateReplayAndConflict) {
  json input{{"requestId", uuid_v4()}, {"title", "  Spring tour  "}, {"caption", " Out now "}};
  json first = ok("social.save", input);
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["state"], "draft");
  EXPECT_TRUE(first["requestId"].is_null());
  EXPECT_TRUE(first["receipt"].is_null());
  EXPECT_TRUE(first["approvalRequest"].is_null());
  EXPECT_FALSE(first.contains("imageSnapshot"));
  EXPECT_EQ(first["body"], (json{{"title", "Spring tour"}, {"caption", " Out now "}, {"imageUrl", ""},
                                 {"connectedAccountId", ""}, {"expectedImageSha256", ""}}));
  std::string id = first["id"];
  EXPECT_EQ(parse_uuid(id), id);
  EXPECT_EQ(id[14], '4');

  // Edited in between: the replay still answers the view stored with the receipt.
  edit(first, {{"title", "Summer tour"}});
  // The same fields in another key order, with workspaceId spelled out, still count as the same
  // request and replay the original view.
  auto same_text = parse_json(R"({"caption":" Out now ","title":"  Spring tour  ","requestId":")" +
                              input["requestId"].get<std::string>() + R"(","workspaceId":")" + ws + "\"}");
  EXPECT_EQ(ok("social.save", *same_text), first);
  // The replay added no row.
  EXPECT_EQ(count("SELECT count(*) FROM instagram_drafts"), 1);

  const std::string changed = "Save request changed; check the saved draft before trying again";
  // Each alteration (a changed caption, an added expectedRevision, an unknown key) makes the
  // reused request id a mismatch, not a new save.
  for (auto& [key, value] : std::map<std::string, json>{{"caption", "other"}, {"expectedRevision", 1}, {"extra", true}}) {
    json altered = input;
    altered[key] = value;
    EXPECT_EQ(error("social.save", altered), changed) << key;
  }
  // Two receipts exist, one for the create and one for the edit; replays and rejected requests add
  // none.
  EXPECT_EQ(count("SELECT count(*) FROM mutation_receipts WHERE operation='social.save'"), 2);
}

// Cases run one at a time. Where a case breaks several rules, the message shows which check runs
// first; for example, a bad title is reported before an unknown id or stale revision.
TEST_F(Drafts, SaveChecksInOrderAndAFailedSaveWritesNothing) {
  add_image("a1");
  // One input and the message it must produce.
  struct Case {
    const char* name;
    json input;
    std::string message;  // empty: accepted
  };
  // The title limit counts characters, not bytes: 200 two-byte letters pass and 201 fail.
  const std::string title_msg = "Use a draft title of 1\u2013200 characters";
  std::vector<Case> cases = {
      {"request id not a string", {{"requestId", nullptr}, {"title", "t"}}, "requestId is required"},
      {"blank request id", {{"requestId", " "}, {"title", "t"}}, "requestId is required"},
      {"request id not a uuid", {{"requestId", "draft-1"}, {"title", "t"}}, "Invalid save request ID"},
      {"request id 35 hex", {{"requestId", repeat("a", 35)}, {"title", "t"}}, "Invalid save request ID"},
      {"braced upper-case id", {{"requestId", "{" + repeat("A", 8) + "-AAAA-4AAA-8AAA-" + repeat("A", 12) + "}"}, {"title", "t"}}, ""},
      {"urn id", {{"requestId", "urn:uuid:" + uuid_v4()}, {"title", "t"}}, ""},
      {"bare id", {{"requestId", repeat("b", 32)}, {"title", "t"}}, ""},
      {"title of spaces", {{"title", "   "}}, title_msg},
      {"title not a string", {{"title", 5}}, title_msg},
      {"title 200 two-byte letters", {{"title", repeat("\u00e9", 200)}}, ""},
      {"title 201 letters", {{"title", repeat("\u00e9", 201)}}, title_msg},
      {"caption 1100 astral", {{"title", "t"}, {"caption", repeat("\U0001F3B8", 1100)}}, ""},
      {"caption 1101 astral", {{"title", "t"}, {"caption", repeat("\U0001F3B8", 1100) + "a"}}, "Caption exceeds 2,200 characters"},
      {"url 2048 bytes trimmed", {{"title", "t"}, {"imageUrl", "  https://" + repeat("x", 2040) + " "}}, ""},
      {"url 2049 bytes", {{"title", "t"}, {"imageUrl", "https://" + repeat("x", 2041)}}, "Image URL is too long"},
      {"account 201 bytes", {{"title", "t"}, {"connectedAccountId", repeat("a", 201)}}, "Invalid account"},
      {"digest upper case", {{"title", "t"}, {"expectedImageSha256", repeat("AB", 32)}}, "Invalid image verification"},
      {"digest 63", {{"title", "t"}, {"expectedImageSha256", repeat("a", 63)}}, "Invalid image verification"},
      {"digest 65", {{"title", "t"}, {"expectedImageSha256", repeat("a", 65)}}, "Invalid image verification"},
      {"digest lower case", {{"title", "t"}, {"expectedImageSha256", kDigest}}, ""},
      {"empty asset id ignored", {{"title", "t"}, {"imageAssetId", ""}, {"imageUrl", "https://x"}}, ""},
      {"asset and url", {{"title", "t"}, {"imageAssetId", "a1"}, {"imageUrl", "https://x"}, {"imageAlt", "a"}},
       "Choose local artwork or a public JPEG URL for this draft"},
      {"asset and digest", {{"title", "t"}, {"imageAssetId", "a1"}, {"expectedImageSha256", kDigest}, {"imageAlt", "a"}},
       "Choose local artwork or a public JPEG URL for this draft"},
      {"asset without alt", {{"title", "t"}, {"imageAssetId", "a1"}}, "imageAlt is required"},
      {"alt 501", {{"title", "t"}, {"imageAssetId", "a1"}, {"imageAlt", repeat("\u00e9", 501)}},
       "Describe local artwork in at most 500 characters"},
      {"unknown asset", {{"title", "t"}, {"imageAssetId", "zz"}, {"imageAlt", "a"}}, "Image is unavailable in this workspace"},
      {"body error before stale revision", {{"title", ""}, {"id", "x"}, {"expectedRevision", 9}}, title_msg},
      {"unknown draft id", {{"title", "t"}, {"id", "x"}}, "Draft not found in this workspace"},
      {"no workspace", {{"workspaceId", "  "}, {"title", "t"}}, "workspaceId is required"},
      {"unknown workspace", {{"workspaceId", "nope"}, {"title", "t"}}, "Select an existing workspace"},
  };
  // Counts the cases that must save, for the row checks after the loop.
  int accepted = 0;
  for (auto& c : cases) {
    json input = c.input;
    // Cases about the request id bring their own; the others get a fresh valid one, so only the
    // field under test decides the outcome.
    if (!input.contains("requestId")) input["requestId"] = uuid_v4();
    auto out = run("social.save", input);
    if (c.message.empty()) {
      EXPECT_TRUE(out.has_value()) << c.name << ": " << (out ? "" : out.error());
      ++accepted;
    } else {
      // A save that should have failed shows up as "(saved)" in the failure message.
      EXPECT_EQ(out ? "(saved)" : out.error(), c.message) << c.name;
    }
  }
  // Rows and receipts equal the accepted cases exactly, so no rejected save wrote either.
  EXPECT_EQ(count("SELECT count(*) FROM instagram_drafts"), accepted);
  EXPECT_EQ(count("SELECT count(*) FROM mutation_receipts WHERE operation='social.save'"), accepted);
}

// Saving with a local image stores a copy of the asset's details taken at save time.
TEST_F(Drafts, LocalArtworkIsStoredAsItsSnapshot) {
  add_image("a1");
  json view = create({{"title", "Poster"}, {"imageAssetId", "a1"}, {"imageAlt", "Band on stage"}});
  // A local image is marked as a preview only, not as uploaded media.
  EXPECT_EQ(view["mediaState"], "local_preview_only");
  // The digest comes from add_image("a1") (63 'c' followed by 'a'), and bytes is the 1234 of its
  // zeroblob.
  EXPECT_EQ(view["imageSnapshot"], (json{{"assetId", "a1"}, {"workspaceId", ws}, {"sha256", repeat("c", 63) + "a"},
                                         {"mime", "image/png"}, {"width", 640}, {"height", 480}, {"bytes", 1234},
                                         {"provenance", {{"kind", "import"}}}, {"uploaded", false},
                                         {"alt", "Band on stage"}}));
  EXPECT_EQ(view["body"]["imageAssetId"], "a1");
  EXPECT_EQ(view["body"]["imageAlt"], "Band on stage");
  EXPECT_FALSE(view["body"].contains("imageSnapshot"));
  // The media subsystem finds drafts that use an image by this top-level path.
  EXPECT_EQ(count("SELECT count(*) FROM instagram_drafts WHERE json_extract(body_json,'$.imageAssetId')='a1'"), 1);

  // The snapshot is not refreshed later; an edit that does not name the image drops it.
  exec("UPDATE image_assets SET width=1 WHERE id='a1'");
  // The asset's width was changed to 1, but get still shows 640, because the snapshot is never
  // reread from the asset.
  EXPECT_EQ(ok("social.get", {{"id", view["id"]}})["imageSnapshot"]["width"], 640);
  // The edit replaces the body, so leaving out imageAssetId drops the snapshot, the media state
  // and the asset id.
  json edited = edit(view, {{"title", "Poster"}});
  EXPECT_FALSE(edited.contains("imageSnapshot"));
  EXPECT_FALSE(edited.contains("mediaState"));
  EXPECT_FALSE(edited["body"].contains("imageAssetId"));
}

// Every edit must name the current revision; each successful edit raises it by one.
TEST_F(Drafts, EditsRunUnderRevisions) {
  json view = create({{"title", "One"}});
  json second = edit(view, {{"title", "Two"}, {"caption", "c"}});
  EXPECT_EQ(second["revision"], 2);
  EXPECT_EQ(second["body"]["title"], "Two");

  const std::string stale = "Draft changed. Reload before saving.";
  // Against current revision 2, each of these is rejected: a missing revision, 1, the float 2.0,
  // the text "2" and 3.
  for (json expected : {json(), json(1), json(2.0), json("2"), json(3)}) {
    json input{{"requestId", uuid_v4()}, {"id", view["id"]}, {"title", "Three"}};
    if (!expected.is_null()) input["expectedRevision"] = expected;
    EXPECT_EQ(error("social.save", input), stale) << json_text(expected);
  }
  // A non-string id creates a new draft.
  json other = ok("social.save", {{"requestId", uuid_v4()}, {"id", 7}, {"title", "New"}});
  EXPECT_NE(other["id"], view["id"]);
  EXPECT_EQ(other["revision"], 1);

  exec("UPDATE instagram_drafts SET state='publishing' WHERE id=?1", {view["id"]});
  EXPECT_EQ(error("social.save", {{"requestId", uuid_v4()}, {"id", view["id"]}, {"expectedRevision", 2},
                                  {"title", "Three"}}),
            "This draft has a publishing attempt. Duplicate it deliberately to create a new post.");
  EXPECT_EQ(ok("social.get", {{"id", view["id"]}})["revision"], 2);
}

// The approval summary on a draft view is built from its newest request row, plus the draft's
// state and revision.
TEST_F(Drafts, ApprovalRequestSummaryFollowsRevisionAndState) {
  json view = create({{"title", "One"}});
  view = edit(edit(view, {{"title", "Two"}}), {{"title", "Three"}});
  ASSERT_EQ(view["revision"], 3);
  std::string id = view["id"];
  // Inserts an approval request for this draft at the given revision and creation time.
  auto approve = [&](const std::string& request, int revision, const std::string& created) {
    exec("INSERT INTO instagram_approval_requests(id,workspace_id,draft_id,revision,body_json,"
         "instagram_account_id,created_at) VALUES(?1,?2,?3,?4,'{}','ig-1',?5)",
         {request, ws, id, std::to_string(revision), created});
  };
  approve("older", 2, "2030-01-01 00:00:00");
  approve("newest", 3, "2000-01-01 00:00:00");  // inserted last wins, whatever its time
  // The request matches revision 3 and the draft is still a draft, so the summary is pending user
  // approval.
  json summary = ok("social.get", {{"id", id}})["approvalRequest"];
  EXPECT_EQ(summary, (json{{"id", "newest"}, {"revision", 3}, {"instagramAccountId", "ig-1"},
                           {"state", "pending_user_approval"}}));
  // A draft state outside draft is reported as a publication attempt.
  exec("UPDATE instagram_drafts SET state='unknown' WHERE id=?1", {id});
  EXPECT_EQ(ok("social.get", {{"id", id}})["approvalRequest"]["state"], "publication_attempted");
  exec("UPDATE instagram_drafts SET state='draft' WHERE id=?1", {id});
  // The edit moves the draft to revision 4 while the request is still for 3, so the summary
  // becomes stale.
  EXPECT_EQ(edit(view, {{"title", "Four"}})["approvalRequest"]["state"], "stale");
}

// Invalid JSON in a stored body or receipt is shown as null rather than failing the read.
TEST_F(Drafts, DamagedRowsShowLeniently) {
  json good = create({{"title", "Good"}, {"caption", "kept"}});
  json bad = create({{"title", "Bad"}});
  exec("UPDATE instagram_drafts SET body_json='{broken',receipt_json='not json',state='unknown' WHERE id=?1",
       {bad["id"]});
  json view = ok("social.get", {{"id", bad["id"]}});
  EXPECT_TRUE(view["body"].is_null());
  EXPECT_TRUE(view["receipt"].is_null());
  // One damaged row hides no other draft from the list or its search.
  EXPECT_EQ(ok("social.list")["total"], 2);
  // The search skips the damaged body and still finds the good draft's caption.
  json found = ok("social.list", {{"query", "kept"}});
  ASSERT_EQ(found["total"], 1);
  EXPECT_EQ(found["items"][0]["id"], good["id"]);
}

// 51 posts plus one accented draft make 52 drafts, read in pages of 50.
TEST_F(Drafts, ListPagesAndFoldedSearch) {
  for (int i = 0; i < 51; ++i) create({{"title", "Post " + std::to_string(i)}});
  create({{"title", "Tour ete"}, {"caption", "Caf\u00e9 night"}});
  json first = ok("social.list");
  EXPECT_EQ(first["items"].size(), 50u);
  EXPECT_EQ(first["total"], 52);
  EXPECT_EQ(first["nextOffset"], 50);
  // From offset 50 only two are left, so there is no next offset.
  json last = ok("social.list", {{"offset", 50}});
  EXPECT_EQ(last["items"].size(), 2u);
  EXPECT_TRUE(last["nextOffset"].is_null());
  // Offsets at or past the end give an empty page, yet total still reports all 52.
  for (json offset : {json(52), json(500000)}) {
    json past = ok("social.list", {{"offset", offset}});
    EXPECT_TRUE(past["items"].empty());
    EXPECT_EQ(past["total"], 52);
    EXPECT_TRUE(past["nextOffset"].is_null());
  }
  // Only 50 matches: one full page, no next one.
  exec("UPDATE instagram_drafts SET body_json=json_set(body_json,'$.title','Other') WHERE "
       "json_extract(body_json,'$.title')='Post 0'");
  json page = ok("social.list", {{"query", "post"}});
  EXPECT_EQ(page["total"], 50);
  EXPECT_TRUE(page["nextOffset"].is_null());

  struct Case {
    std::string query;
    int total;
  };
  // Queries are trimmed and folded for case and accents, and title and caption are searched as one
  // text joined by a space, so "ete caf" matches. 160 characters after trimming is allowed and
  // matches nothing.
  for (const auto& c : std::vector<Case>{{"cafe", 1}, {"\u00c9T\u00c9", 1}, {"ete caf", 1}, {"  CAF\u00c9  ", 1},
                                         {"missing", 0}, {"  " + repeat("p", 160) + " ", 0}}) {
    EXPECT_EQ(ok("social.list", {{"query", c.query}})["total"], c.total) << c.query;
  }
  // 161 characters is rejected instead of searched.
  EXPECT_EQ(error("social.list", {{"query", repeat("p", 161)}}), "Search must be 160 characters or fewer");
}

// Drafts list and search answer exactly as one ordered statement with
// SQLite's JSON functions and a fold of every row would, whatever the rows
// hold: the quick paths must never change a page.
TEST_F(Drafts, ListAnswersAsTheOrderedStatement) {
  // One draft row inserted as is, with its own update time.
  struct Row {
    std::string id, updated_at, body;
  };
  // The rows mix ties in update time, ids that differ only in case, duplicate keys, titles that
  // are not strings, bodies that are not objects, broken JSON, escapes and control characters.
  const std::vector<Row> rows = {
      {"a", "2026-01-02 10:00:00", R"({"caption":"Night show","title":"Tour"})"},
      {"B", "2026-01-02 10:00:00", R"({"caption":"Caf\u00e9 \u00c9T\u00c9","title":"Z\u00fcrich"})"},
      {"ab", "2026-01-02 10:00:00", "{\"title\":\"Z\xc3\xbcrich caf\xc3\xa9\",\"caption\":\"\xce\xa3\xce\x9f\xce\xa3 \xc3\x89t\xc3\xa9\"}"},
      {"c", "2026-01-03 09:00:00", R"({"caption":"line\nbreak \"quoted\" tab\t","title":"Esc\\aped / slash\/"})"},
      {"d", "2026-01-01 08:00:00", R"({"title":"first","title":"second dup"})"},
      {"e", "2026-01-01 08:00:00", R"({"title":123,"caption":"numeric"})"},
      {"f", "2026-01-04 00:00:00", R"({"title":"obj","caption":{"a":"nested"}})"},
      {"g", "2026-01-01 08:00:00", R"({"title":true,"caption":null})"},
      {"h", "2026-01-01 07:00:00", R"(["title","array"])"},
      {"i", "2026-01-05 00:00:00", R"({broken tour)"},
      {"j", "2026-01-02 10:00:00", " \t{ \"title\" : \"Spaced tour\" ,\n \"extra\":[1,2.5,{\"x\":[]}] } "},
      {"k", "2026-01-02 10:00:01", R"({"title":"1e400","caption":12345678901234567890})"},
      {"l", "2026-01-02 10:00:01", "{\"title\":\"ctrl\x01 in text\"}"},
      {"m", "2026-01-06 00:00:00", R"("just a string tour")"},
  };
  // Written straight to the table, so none of save's checks apply.
  for (const Row& row : rows)
    exec("INSERT INTO instagram_drafts(id,workspace_id,revision,body_json,updated_at) VALUES(?1,?2,1,?3,?4)",
         {row.id, ws, row.body, row.updated_at});
  // This body is stored as a blob rather than text.
  exec("INSERT INTO instagram_drafts(id,workspace_id,revision,body_json,updated_at) VALUES('n',?1,1,x'7b7d',"
       "'2026-01-02 10:00:00')",
       {ws});
  // Another workspace's drafts never show.
  exec("INSERT INTO workspaces(id,name) VALUES('other','Other')");
  // Same title as row "a", but in another workspace; it must never appear.
  exec("INSERT INTO instagram_drafts(id,workspace_id,revision,body_json) VALUES('z','other',1,'{\"title\":\"Tour\"}')");

  // The list as the ordered statement gives it.
  auto expected = [&](const std::string& query, int64_t offset) {
    // The reference answer. Title and caption are taken only from valid JSON, empty otherwise,
    // then joined, folded and matched as a substring in update-time-descending, id-ascending
    // order. It keeps up to 50 ids from the offset and counts every match.
    Db conn = db();
    auto stmt = conn.prepare(
        "SELECT id,COALESCE(CASE WHEN json_valid(body_json) THEN json_extract(body_json,'$.title') END,'') || ' ' "
        "|| COALESCE(CASE WHEN json_valid(body_json) THEN json_extract(body_json,'$.caption') END,'') FROM "
        "instagram_drafts WHERE workspace_id=?1 ORDER BY updated_at DESC,id");
    if (!stmt) throw std::runtime_error(stmt.error());
    stmt->bind_all(ws);
    std::string folded = domain::search_fold(trim(query));
    json ids = json::array();
    int64_t total = 0;
    while (*stmt->step()) {
      // An empty folded query is found at position 0 of every text, so every row matches.
      if (domain::search_fold(stmt->text(1)).find(folded) == std::string::npos) continue;
      // total counts matches on both sides of the page, not only those returned.
      if (total >= offset && ids.size() < 50) ids.push_back(stmt->text(0));
      ++total;
    }
    return json{{"ids", ids}, {"total", total}};
  };
  // Reads one page from social.list and also checks its next offset: offset + 50 while that is
  // below the total, otherwise null. For example, offset 0 with 15 matches gives null.
  auto listed = [&](const std::string& query, int64_t offset) {
    json page = ok("social.list", {{"query", query}, {"offset", offset}});
    json ids = json::array();
    for (const auto& item : page["items"]) ids.push_back(item["id"]);
    EXPECT_EQ(page["nextOffset"], offset + 50 < page["total"].get<int64_t>() ? json(offset + 50) : json(nullptr));
    return json{{"ids", ids}, {"total", page["total"]}};
  };

  // The queries include empty and blank text, a lone combining mark, mixed case, Greek, escaped
  // characters, number-like text and text that only appears as a key.
  const std::vector<std::string> queries = {
      "",       " ",        "\u0301", "t",      "TOUR",   "tour night", "cafe",   "\u00e9t\u00e9", "\u03c3\u03bf\u03c2",
      "second", "first",    "123",    "numeric", "nested", "{",         "array",  "quoted",        "\\a",
      "/ slash/", "1e400",  "1234",   "ctrl",   "just",   "spaced tour", "missing"};
  // Compares every query at offsets 0, 1, 3 and 50 against the reference.
  auto check_all = [&](const std::string& scenario) {
    for (const auto& query : queries)
      for (int64_t offset : {0, 1, 3, 50})
        EXPECT_EQ(listed(query, offset), expected(query, offset)) << scenario << ": [" << query << "] at " << offset;
  };
  check_all("text ids and times");
  // Ids and update times of another storage type sort by SQLite's own rules.
  exec("INSERT INTO instagram_drafts(id,workspace_id,revision,body_json,updated_at) VALUES(7,?1,1,"
       "'{\"title\":\"Tour seven\"}','2026-01-02 10:00:00')",
       {ws});
  // SQLite sorts integers before text. An integer update time therefore comes after the text times
  // under DESC, and the integer id 7 comes before text ids in ties.
  exec("UPDATE instagram_drafts SET updated_at=20260102 WHERE id='a'");
  check_all("mixed storage types");
}

// The status answer carries the view saved with the receipt, not the current draft, which was
// edited afterwards.
TEST_F(Drafts, SaveStatusReadsTheReceiptOnly) {
  std::string request = uuid_v4();
  json view = ok("social.save", {{"requestId", request}, {"title", "One"}});
  edit(view, {{"title", "Two"}});
  EXPECT_EQ(ok("social.saveStatus", {{"requestId", request}}),
            (json{{"requestId", request}, {"state", "saved"}, {"draft", view}}));

  // Receipts are keyed by the exact request id text, so the upper-case form finds nothing.
  std::string upper = request;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json unknown = ok("social.saveStatus", {{"requestId", upper}});  // another text form is another request
  EXPECT_EQ(unknown["state"], "unknown");
  EXPECT_EQ(unknown["requestId"], upper);
  EXPECT_TRUE(unknown["draft"].is_null());
  // An unknown state warns against retrying with a new request id, because a missing receipt does
  // not prove the save did not run.
  EXPECT_EQ(unknown["instruction"],
            "No completed save receipt was found. This does not prove the save did not run; do not create a "
            "replacement or retry with a new request ID.");
  // Ids are validated before lookup; "x" is rejected and a missing id is required.
  EXPECT_EQ(error("social.saveStatus", {{"requestId", "x"}}), "Invalid save request ID");
  EXPECT_EQ(error("social.saveStatus"), "requestId is required");

  // With the receipt's result made unreadable, both status and replay report the receipt as
  // invalid, and the replay does not save again.
  exec("UPDATE mutation_receipts SET result_json='{' WHERE idempotency_key=?1", {request});
  EXPECT_EQ(error("social.saveStatus", {{"requestId", request}}), "Invalid saved receipt");
  EXPECT_EQ(error("social.save", {{"requestId", request}, {"title", "One"}}), "Invalid saved receipt");
}

// validateMedia accepts the companion's preview reply only if it carries a digest and names
// exactly the requested URL.
TEST_F(Drafts, ValidateMediaChecksTheCompanionReply) {
  const std::string url = "https://cdn.example/poster.jpg";
  struct Case {
    const char* name;
    Result reply;
    std::string message;
  };
  // A reply that is not an object counts as having no digest. An upper-case digest or a URL with a
  // trailing slash is a mismatch, and a companion error passes through unchanged.
  std::vector<Case> cases = {
      {"accepted", json{{"imageUrl", url}, {"expectedImageSha256", kDigest}, {"width", 1080}, {"height", 1350}}, ""},
      {"no digest", json{{"imageUrl", url}}, "expectedImageSha256 is required"},
      {"blank digest", json{{"imageUrl", url}, {"expectedImageSha256", " "}}, "expectedImageSha256 is required"},
      {"upper-case digest", json{{"imageUrl", url}, {"expectedImageSha256", repeat("AB", 32)}},
       "Image verification did not match this URL"},
      {"trailing slash", json{{"imageUrl", url + "/"}, {"expectedImageSha256", kDigest}},
       "Image verification did not match this URL"},
      {"not an object", json::array(), "expectedImageSha256 is required"},
      {"companion error", fail("media_host_not_allowed"), "media_host_not_allowed"},
  };
  for (auto& c : cases) {
    // Queues one reply for this case's single preview call.
    companion.on("instagram.preview", c.reply);
    auto out = run("social.validateMedia", {{"imageUrl", url}});
    if (c.message.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error();
      // The accepted answer keeps the digest and size and adds the state, a fixed JPEG format,
      // externalActionPerformed false and the approval instruction.
      EXPECT_EQ(*out, (json{{"imageUrl", url}, {"expectedImageSha256", kDigest}, {"width", 1080}, {"height", 1350},
                            {"state", "validated"}, {"format", "image/jpeg"}, {"externalActionPerformed", false},
                            {"instruction", "Save this digest with the draft. The user must load the exact preview "
                                            "and approve in Vexa before publication."}}));
    } else {
      EXPECT_EQ(out ? "(accepted)" : out.error(), c.message) << c.name;
    }
  }
  // Every case reached the companion, once each, and the call forwarded only the URL.
  ASSERT_EQ(companion.calls.size(), cases.size());
  EXPECT_EQ(companion.calls[0], (std::pair<std::string, json>{"instagram.preview", {{"imageUrl", url}}}));
  companion.on("instagram.preview", json{{"imageUrl", url}, {"expectedImageSha256", kDigest}});
  // A reply without a size gives a null width rather than an error.
  json bare = ok("social.validateMedia", {{"imageUrl", url}});
  EXPECT_TRUE(bare["width"].is_null());
  EXPECT_EQ(error("social.validateMedia", {{"imageUrl", " "}}), "imageUrl is required");
  EXPECT_EQ(companion.calls.size(), cases.size() + 1);
}

// The account is looked up only when the status says connected, using the status's account id.
TEST_F(Drafts, ConnectionStatusReadsTheAccountOnlyWhenConnected) {
  json connected{{"provider", "instagram"}, {"state", "connected"}, {"connectedAccountId", "conn-1"}};
  json account{{"connectedAccountId", "conn-1"}, {"instagramAccountId", "ig-1"}, {"accountType", "CREATOR"}};
  companion.on("connections.status", connected);
  companion.on("instagram.account", account);
  EXPECT_EQ(ok("social.connectionStatus"),
            (json{{"connection", connected}, {"account", account}, {"externalActionPerformed", false}}));
  // The first call asks for the provider's status; the second looks up the connected account.
  EXPECT_EQ(companion.calls[0].second, (json{{"provider", "instagram"}}));
  EXPECT_EQ(companion.calls[1].second, (json{{"connectedAccountId", "conn-1"}}));

  companion.calls.clear();
  json blocked{{"provider", "instagram"}, {"state", "blocked"}};
  companion.on("connections.status", blocked);
  EXPECT_EQ(ok("social.connectionStatus"),
            (json{{"connection", blocked}, {"account", nullptr}, {"externalActionPerformed", false}}));
  // A blocked connection makes one call and returns a null account.
  EXPECT_EQ(companion.calls.size(), 1u);

  companion.on("connections.status", json{{"state", "connected"}, {"connectedAccountId", ""}});
  // Connected with an empty account id fails before any account lookup.
  EXPECT_EQ(error("social.connectionStatus"), "connectedAccountId is required");
  // Nothing queued: the companion is missing, and its message comes through unchanged.
  EXPECT_EQ(error("social.connectionStatus"), "Integration companion unavailable. Reinstall the complete Vexa app.");
  // Only the status reply is queued, so the account lookup finds nothing and fails with the same
  // companion message.
  companion.on("connections.status", connected);
  EXPECT_EQ(error("social.connectionStatus"), "Integration companion unavailable. Reinstall the complete Vexa app.");
}

// The workspace is checked before the operation name, and the operation's own checks come after
// that. None of these requests calls the companion.
TEST_F(Drafts, WorkspaceComesBeforeRouting) {
  EXPECT_EQ(error("social.nothing", {{"workspaceId", nullptr}}), "workspaceId is required");
  EXPECT_EQ(error("social.nothing", {{"workspaceId", "other"}}), "Select an existing workspace");
  // A valid workspace lets an unknown operation reach routing, which rejects it.
  EXPECT_EQ(error("social.nothing"), "Unsupported social operation");
  EXPECT_EQ(error("social.get"), "id is required");
  EXPECT_EQ(error("social.get", {{"id", "missing"}}), "Draft not found in this workspace");
  EXPECT_TRUE(companion.calls.empty());
}

}  // namespace
}  // namespace vexa::testing
