#include "music/music_mcp.hpp"

namespace vexa::music_mcp {

// the music library is not part of this build yet: the family offers no tools.
json catalog() { return json::array(); }
bool handles(const std::string&) { return false; }
Result dispatch(const std::string&, const std::string& tool, json) {
  return fail(tool + " is not available yet");
}

}  // namespace vexa::music_mcp
