#pragma once
// Artwork and media: image tables, image store and covers.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"

namespace vexa::artwork {

using Text = std::expected<std::string, std::string>;

// Adds the four image tables when they are missing; runs on every open.
Status ensure(Db& db);

// ---- shared argument checks and clock ----
Text need(const json& arguments, std::string_view key);
Text uuid(const json& arguments, std::string_view key);
// The display text of a library failure (database, JSON, UUID, image, I/O).
std::string err(const std::exception& error);
int64_t now();
Text alt(const json& arguments);

// ---- image store and covers ----
bool table_exists(Db& db, std::string_view table);
// The checked cover target (entity, record id) named by entity and id.
std::expected<std::pair<std::string, std::string>, std::string> target(Db& db, const std::string& workspace_id,
                                                                       const json& arguments);
Result asset(Db& db, const std::string& workspace_id, const std::string& asset_id);
// The record's own cover object, or null.
Result cover(Db& db, const std::string& workspace_id, const std::string& entity, const std::string& record_id);
std::expected<int64_t, std::string> revision(Db& db, const std::string& workspace_id, const std::string& entity,
                                             const std::string& record_id);
// The own cover, the inherited cover of a gig's verified schedule entry, or null.
Result resolved_cover(Db& db, const std::string& workspace_id, const std::string& entity,
                      const std::string& record_id);
Result attach(Db& db, const std::string& workspace_id, const json& arguments,
              const std::optional<std::string>& asset_id);

// ---- image intake: reading, decoding, provenance ----
// A decoded image: width and height are those of the upright image (after
// the orientation the file declares); the thumbnail is an 8-bit RGBA PNG.
struct Decoded {
  std::string mime;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string thumbnail;
};

// Refuses relative paths, ".." components and a symbolic link anywhere on the path.
Status no_links(const std::string& path);
// The bytes of a regular file of 1 byte to 8 MiB, refused when it changed while read.
Text read_file(const std::string& path);
// Same; `before_recheck` runs between the read and the identity re-check (a test seam).
Text read_file(const std::string& path, const std::function<void()>& before_recheck);
// SHA-256 of the bytes, 64 lower-case hexadecimal characters.
std::string hash(std::string_view bytes);
// Recognises and decodes a static JPEG or PNG within the limits and makes its thumbnail.
std::expected<Decoded, std::string> decode(std::string_view bytes);
// The arguments' provenance object, checked and answered unchanged.
Result provenance(const json& arguments);

}  // namespace vexa::artwork
