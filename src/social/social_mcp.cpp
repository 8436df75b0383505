#include "social/social_mcp.hpp"

namespace vexa::social_mcp {

// Instagram drafts is not part of this build yet: the family offers no tools.
json catalog() { return json::array(); }
bool handles(const std::string&) { return false; }
Result dispatch(const std::string&, const std::string&, const std::string& tool, json) {
  return fail(tool + " is not available yet");
}

}  // namespace vexa::social_mcp
