/*
 * Creates the artwork module's image tables in the SQLite database, each keyed per workspace:
 * assets with a unique content hash, covers pointing a record at an asset, and import slots and
 * claims keyed by request id.
 */
#include "artwork.hpp"

namespace vexa::artwork {

namespace {
// Each statement uses IF NOT EXISTS, so a repeated run leaves existing tables and their rows
// untouched; a cover's asset_id may be null.
constexpr const char* kImageTables =
    "CREATE TABLE IF NOT EXISTS image_assets(workspace_id TEXT NOT NULL REFERENCES workspaces(id),id TEXT NOT "
    "NULL,sha256 TEXT NOT NULL,mime TEXT NOT NULL,width INTEGER NOT NULL,height INTEGER NOT NULL,original BLOB NOT "
    "NULL,thumbnail BLOB NOT NULL,metadata_json TEXT NOT NULL,PRIMARY KEY(workspace_id,id),UNIQUE(workspace_id,"
    "sha256));"
    "CREATE TABLE IF NOT EXISTS image_covers(workspace_id TEXT NOT NULL REFERENCES workspaces(id),entity TEXT NOT "
    "NULL,record_id TEXT NOT NULL,asset_id TEXT,alt TEXT NOT NULL,revision INTEGER NOT NULL,PRIMARY "
    "KEY(workspace_id,entity,record_id),FOREIGN KEY(workspace_id,asset_id) REFERENCES "
    "image_assets(workspace_id,id));"
    "CREATE TABLE IF NOT EXISTS image_import_slots(workspace_id TEXT NOT NULL REFERENCES workspaces(id),request_id "
    "TEXT NOT NULL,format TEXT NOT NULL,expires_at INTEGER NOT NULL,result_json TEXT NOT NULL,PRIMARY "
    "KEY(workspace_id,request_id));"
    "CREATE TABLE IF NOT EXISTS image_import_claims(workspace_id TEXT NOT NULL REFERENCES workspaces(id),request_id "
    "TEXT NOT NULL,input_json TEXT NOT NULL,PRIMARY KEY(workspace_id,request_id));";
}  // namespace

// Passes the whole script to db.exec and returns its Status unchanged.
Status ensure(Db& db) { return db.exec(kImageTables); }

}  // namespace vexa::artwork
