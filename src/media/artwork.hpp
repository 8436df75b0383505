#pragma once
// Artwork and media: image intake, import slots and the media operations,
// over the image tables and covers of the store.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.hpp"
#include "core/sqlite.hpp"
#include "store/covers.hpp"

namespace vexa::artwork {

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
// Same checks for the entry `name` of the open folder `folder`, never
// following a link at that name.
Text read_file_at(int folder, const std::string& name);
// SHA-256 of the bytes, 64 lower-case hexadecimal characters.
std::string hash(std::string_view bytes);
// Recognises and decodes a static JPEG or PNG within the limits and makes its thumbnail.
std::expected<Decoded, std::string> decode(std::string_view bytes);
// The arguments' provenance object, checked and answered unchanged.
Result provenance(const json& arguments);

// ---- media operations, import slots and the import flow ----
// The native one-image picker as the import sees it: whether a dialog can
// be shown here (asked before anything is written), and the choice itself:
// the chosen file's path, nothing when the user cancelled, or an error.
using Picked = std::expected<std::optional<std::string>, std::string>;
struct ImagePicker {
  std::function<bool()> available;
  std::function<Picked()> pick;
};
// The system's open panel for one static image.
ImagePicker native_picker();

// The one entry of the media operations; media.import uses the native picker.
Result dispatch(const std::string& data_dir, const std::string& operation, const json& arguments);
Result dispatch(const std::string& data_dir, const std::string& operation, const json& arguments,
                const ImagePicker& picker);
// Key lists and value rules of each operation; the first fault's message.
Status validate(const std::string& operation, const json& arguments);
// Fails with "Unknown private workspace" unless the workspace row exists.
Status workspace(Db& db, const std::string& workspace_id);
// The stored result of an earlier identical request, or nothing.
std::expected<std::optional<json>, std::string> receipt(Db& db, const std::string& workspace_id,
                                                        const std::string& operation,
                                                        const std::string& request_id, const json& arguments);
Status remember(Db& db, const std::string& workspace_id, const std::string& operation,
                const std::string& request_id, const json& arguments, const json& result);

// Import slots: a private empty file the host copies one image into.
Text slot_path(const std::string& data_dir, const std::string& workspace_id, const std::string& request_id,
               const std::string& format);
Status prune_slots(const std::string& data_dir, Db& db, const std::string& workspace_id);
Result prepare(const std::string& data_dir, Db& db, const std::string& workspace_id, const json& arguments);
// The slot branch of media.import: the file path of the pending slot the
// arguments name, its bytes (reached from the data directory without
// following a link at any folder on the way), marking it finished (inside the
// storing transaction), and removing its file and folder after the commit
// (failures ignored).
Text import_slot(const std::string& data_dir, Db& db, const std::string& workspace_id, const json& arguments);
Text read_slot(const std::string& path);
Status finish_slot(Db& db, const std::string& workspace_id, const std::string& slot_request_id);
void discard_slot(const std::string& path);

// media.import: one image from a slot or the picker, stored once and attached as a cover.
Result import_with_picker(const std::string& data_dir, const json& arguments, const ImagePicker& picker);

}  // namespace vexa::artwork
