#pragma once
// The native file picker: the user chooses one file, several files or one
// folder in a dialog with a title and file-type filters. The call blocks
// until the dialog closes. On Linux the dialog is zenity's file selection.
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace vexa::picker {

enum class Selection { OneFile, SeveralFiles, OneFolder };

// One named filter, e.g. "Static images" for {"png", "jpg", "jpeg"}.
struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct Request {
  Selection selection = Selection::OneFile;
  std::string title;
  std::vector<Filter> filters;
  // Paths exactly as the file system spells them: the chooser runs with
  // LC_ALL=C.UTF-8 and without GTK_USE_PORTAL, since a portal hands back the
  // path of a copy, with another device and inode.
  bool original_paths = false;
  // Several files: what the chooser writes between two paths.
  std::string separator = "\n";
  // Several files: how many paths the caller takes (0: no bound). The answer
  // then has room for one more than that many paths of the longest length
  // the system allows, and holds at most that one more, so a caller can tell
  // that the user chose too many without the rest being read into memory.
  std::size_t max_paths = 0;
};

// The chosen paths (one for a single file or folder), empty when the user
// cancelled, or an error when the dialog could not be shown or failed.
using Choice = std::expected<std::vector<std::string>, std::string>;

// Whether a dialog can be shown at all: a graphical session (DISPLAY or
// WAYLAND_DISPLAY) and the chooser program on PATH. Callers check this
// before they record that a choice is under way.
bool available();

// Shows the dialog and waits for the user.
Choice show(const Request& request);

// The chooser's argument vector for a request, program name first.
std::vector<std::string> command(const Request& request);

}  // namespace vexa::picker
