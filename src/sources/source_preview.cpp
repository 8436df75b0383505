/*
 * Answers source status and builds frozen previews from the integration companion's pages. A
 * preview first checks that the companion still reports the scope's account as connected. It then
 * resumes from a stored cursor when one is given, reads up to maxPages pages until maxRecords
 * distinct records are chosen, and keeps what it read but could not take as the carry of a new
 * cursor. Next it attaches the local record each selected item would update, digests scope,
 * records and snapshots into a revision, and stores the job under the lock.
 */
#include "sources/source_preview.hpp"

#include <limits>
#include <set>
#include <utility>

#include "core/uuid.hpp"
#include "sources/source_checks.hpp"
#include "sources/source_job_store.hpp"
#include "sources/source_snapshot.hpp"

namespace vexa::source_jobs {

namespace {

// Limit on the compact JSON text of the selected records: 512 × 1024 = 524288 bytes.
constexpr std::size_t kPreviewBytes = 524288;

// Companions report their own counts; a sum that would overflow stays at
// the largest value instead of wrapping to a small one.
void add_count(uint64_t& total, uint64_t more) {
  // For example, with total = max − 2 and more = 5, more exceeds the headroom of 2, so total
  // becomes max.
  total = more > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                               : total + more;
}

// Identity used for de-duplication within one preview: the compact text of a five-element array of
// the entity and the source's provider, account, collection id and external id. A missing member
// stands as null, so two records missing the same members still compare equal.
std::string dedup_key(const json& record) {
  json source = or_null(record, "source");
  return json_text(json::array({or_null(record, "entity"), or_null(source, "provider"),
                                or_null(source, "connectedAccountId"), or_null(source, "collectionId"),
                                or_null(source, "externalId")}));
}

// The continuation a preview starts from: the companion's next value and
// the records an earlier preview read but did not take.
struct Continuation {
  // The empty continuation: with no companion cursor, the first page is requested from the start,
  // and nothing is carried.
  json next = nullptr;
  json carry = json::array();
};

// Without a cursor member the empty continuation is returned. A given cursor must exist for this
// workspace, hold an object body whose scopeKey equals the digest of the current scope, and not
// have expired. A body without a readable expiresAt counts as 0 and so is always expired. A carry
// that is not an array is rejected, since the page loop builds a records page from it.
std::expected<Continuation, std::string> continuation(const std::string& data_dir,
                                                      const std::string& workspace_id, const json& input,
                                                      const std::string& scope_key) {
  Continuation from;
  if (!member(input, "cursor")) return from;
  auto id = need(input, "cursor");
  if (!id) return fail(id.error());
  auto conn = db(data_dir);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("SELECT body FROM source_cursors WHERE id=?1 AND workspace_id=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(*id, workspace_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Unknown or unscoped source cursor");
  auto body = parse_body(stmt->text(0));
  if (!body) return fail("Invalid source cursor");
  uint64_t expires = as_unsigned(or_null(*body, "expiresAt")).value_or(0);
  if (text_member(*body, "scopeKey") != scope_key || expires < now())
    return fail("Source cursor scope changed or expired. Start a fresh preview.");
  from.next = or_null(*body, "next");
  from.carry = or_null(*body, "carry");
  if (!from.carry.is_array()) return fail("Invalid source cursor");
  return from;
}

}  // namespace

// Provider and account are compared as JSON values, so a number and a string of the same digits
// differ. When all three checks pass, the reply is returned unchanged.
Result verified(const Invoker& invoke, const json& scope) {
  auto reply = invoke("connections.status", json{{"provider", or_null(scope, "provider")}});
  if (!reply) return reply;
  if (!json_equal(or_null(*reply, "provider"), or_null(scope, "provider")) ||
      text_member(*reply, "state") != "connected" ||
      !json_equal(or_null(*reply, "connectedAccountId"), or_null(scope, "connectedAccountId")))
    return fail(kAccountChanged);
  return reply;
}

Result sources_status(const std::string& data_dir, const std::string& workspace_id, const json& input,
                      const Invoker& invoke) {
  auto provider_name = provider(input);
  if (!provider_name) return fail(provider_name.error());
  auto reply = invoke("connections.status", json{{"provider", *provider_name}});
  if (!reply) return reply;
  json status = std::move(*reply);
  if (text_member(status, "provider") != *provider_name) return fail("Invalid source status readback");
  auto account = text_member(status, "connectedAccountId");
  // A connected state with an empty account id still counts as unusable, and all three
  // capabilities follow this one flag.
  bool usable = text_member(status, "state") == "connected" && account && !account->empty();
  status["capabilities"] = json{{"import", usable}, {"preview", usable}, {"read", usable}};

  auto conn = db(data_dir);
  if (!conn) return fail(conn.error());
  // Only the 100 most recent jobs of the workspace are searched, newest first by rowid. Each row
  // is parsed before the usable check, so an unreadable body fails the call even when no receipt
  // would be returned.
  auto stmt = conn->prepare("SELECT body FROM source_jobs WHERE workspace_id=?1 ORDER BY rowid DESC LIMIT 100");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  json latest = nullptr;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto job = parse_body(stmt->text(0));
    if (!job) return fail("Invalid source receipt");
    if (!usable) continue;
    json scope = or_null(*job, "scope");
    json receipt = or_null(*job, "receipt");
    // The first job with the same provider and account and a non-null receipt is the latest
    // import. With no match, latestImport stays null.
    if (text_member(scope, "provider") == *provider_name &&
        json_equal(or_null(scope, "connectedAccountId"), or_null(status, "connectedAccountId")) &&
        !receipt.is_null()) {
      latest = std::move(receipt);
      break;
    }
  }
  status["latestImport"] = std::move(latest);
  return status;
}

Result sources_preview(const std::string& data_dir, const std::string& workspace_id, const json& input,
                       const Invoker& invoke) {
  auto provider_name = provider(input);
  if (!provider_name) return fail(provider_name.error());
  auto account = need(input, "connectedAccountId");
  if (!account) return fail(account.error());
  auto chosen = selection(input);
  if (!chosen) return chosen;
  // The two numbers line up with the schema's default and maximum: pages 1 and 5, records 25 and
  // 25.
  auto max_pages = limit(input, "maxPages", 1, 5);
  if (!max_pages) return fail(max_pages.error());
  auto max_records = limit(input, "maxRecords", 25, 25);
  if (!max_records) return fail(max_records.error());
  json scope{{"workspaceId", workspace_id},
             {"provider", *provider_name},
             {"connectedAccountId", *account},
             {"selection", std::move(*chosen)},
             {"maxPages", *max_pages},
             {"maxRecords", *max_records}};
  // The account is checked before any cursor is read or page fetched, so a switched account never
  // resumes an old cursor.
  if (auto checked = verified(invoke, scope); !checked) return checked;
  // All six scope values go into this digest, so a cursor only matches a later preview with the
  // same workspace, provider, account, selection and both limits.
  std::string scope_key = digest(scope);

  auto from = continuation(data_dir, workspace_id, input, scope_key);
  if (!from) return fail(from.error());
  json next = std::move(from->next);
  json carry = std::move(from->carry);

  std::set<std::string> seen;
  json selected = json::array();
  uint64_t scanned = 0, excluded = 0, undated = 0;
  for (uint64_t pages = 0; pages < *max_pages; ++pages) {
    json page;
    if (!carry.empty()) {
      // Records an earlier preview read but could not take come first, without
      // asking the provider again.
      page = json{{"provider", *provider_name},
                  {"connectedAccountId", *account},
                  {"records", std::exchange(carry, json::array())},
                  {"nextCursor", next}};
    } else {
      // The request is the whole scope, plus the companion's own next value when there is one.
      json request = scope;
      if (!next.is_null()) request["cursor"] = next;
      auto reply = invoke("connections.import", std::move(request));
      if (!reply) return reply;
      page = std::move(*reply);
    }
    if (auto ok = validate_page(scope, page); !ok) return fail(ok.error());

    const json& records = page.at("records");
    json coverage = or_null(page, "coverage");
    add_count(scanned, as_unsigned(or_null(coverage, "scannedCount")).value_or(records.size()));
    add_count(excluded, as_unsigned(or_null(coverage, "excludedCount")).value_or(0));
    add_count(undated, as_unsigned(or_null(coverage, "unknownDateCount")).value_or(0));
    next = or_null(page, "nextCursor");

    // Records fill selected up to maxRecords. While there is room, a duplicate by dedup_key is
    // dropped; everything past the limit is carried. Example: with maxRecords 25, a page of 30
    // distinct records selects 25 and carries 5.
    for (const auto& record : records) {
      if (selected.size() < *max_records) {
        if (seen.insert(dedup_key(record)).second) selected.push_back(record);
      } else {
        carry.push_back(record);
      }
    }
    // Stops at the provider's last page, on any carry, or when selected is full. In the example
    // above, the carry of 5 ends the loop, and the next preview with the new cursor gets those 5
    // as its first page without a provider call.
    if (next.is_null() || !carry.empty() || selected.size() >= *max_records) break;
  }

  // Checked before the cursor is stored, so an oversize preview leaves no cursor behind.
  if (json_text(selected).size() > kPreviewBytes) return fail("Preview exceeds the 512 KiB byte limit");

  json snapshots = json::array();
  uint64_t existing = 0;
  for (const auto& record : selected) {
    auto view = snapshot(data_dir, workspace_id, record);
    if (!view) return view;
    // A non-null view is a local record the import would update. Each selected record adds at most
    // one, so existing never exceeds count and newCount cannot wrap.
    if (!view->is_null()) ++existing;
    snapshots.push_back(std::move(*view));
  }

  auto next_cursor = cursor(data_dir, workspace_id, scope_key, next, carry);
  if (!next_cursor) return next_cursor;

  std::string preview_id = uuid_v4();
  // The revision also covers the snapshots, so a local record that changes between two previews of
  // the same selection gives a different revision.
  std::string revision = digest(json{{"scope", scope}, {"records", selected}, {"snapshots", snapshots}});
  uint64_t count = selected.size();
  // Any undated record makes coverage uncertain. Otherwise coverage is complete when no cursor was
  // stored and bounded when one was.
  std::string coverage = undated > 0 ? "uncertain" : next_cursor->is_null() ? "complete" : "bounded";
  uint64_t fetched_at = now();
  json job{{"previewId", preview_id},
           {"jobId", preview_id},
           {"revision", revision},
           {"scope", std::move(scope)},
           {"records", std::move(selected)},
           {"snapshots", std::move(snapshots)},
           {"selectedCount", count},
           {"existingCount", existing},
           {"newCount", count - existing},
           {"scannedCount", scanned},
           {"excludedCount", excluded},
           {"unknownDateCount", undated},
           {"dateFiltering", "page-local"},
           {"nextCursor", std::move(*next_cursor)},
           {"coverage", coverage},
           {"fetchedAt", fetched_at},
           {"continuousSync", false},
           {"expiresAt", now() + kLifetime},
           {"startCursor", or_null(input, "cursor")},
           {"state", "preview"},
           {"receipt", nullptr}};

  // The lock is held only around the write. While another source operation holds it, this preview
  // fails with the busy message, after its cursor has already been stored.
  auto held = lock(data_dir);
  if (!held) return fail(held.error());
  if (auto ok = save(data_dir, job); !ok) return fail(ok.error());
  // The caller sees the job without its snapshots and commit input.
  return public_view(job);
}

}  // namespace vexa::source_jobs
