// The native open panel as the music library uses it: several files or one
// folder for an import, one file or one folder for a reconnection, never a
// file-type filter, and paths exactly as the file system spells them.
#include "media/picker.hpp"
#include "music/music.hpp"

namespace vexa::music {

namespace {
constexpr const char* kImportTitle = "Vexa: index selected local music \u2014 nothing is uploaded";

// A canonical absolute path never holds two slashes in a row, while a file
// name may hold a newline: split at newlines, "x\ny.mp3" would index a
// file "x" that the user never chose.
constexpr const char* kSeparator = "//";

Paths show(picker::Selection selection, const std::string& title) {
  return picker::show(picker::Request{.selection = selection,
                                      .title = title,
                                      .filters = {},
                                      .original_paths = true,
                                      .separator = kSeparator,
                                      .max_paths = kMaxChosen});
}
}  // namespace

Paths selected(const std::string& mode) {
  if (mode == "files") return show(picker::Selection::SeveralFiles, kImportTitle);
  if (mode == "folder") return show(picker::Selection::OneFolder, kImportTitle);
  return fail("Choose files or a folder.");
}

Picker native_picker() {
  return Picker{
      .available = [] { return picker::available(); },
      .select = selected,
      .reconnect = [](bool folder, const std::string& title) {
        return show(folder ? picker::Selection::OneFolder : picker::Selection::OneFile, title);
      },
  };
}

}  // namespace vexa::music
