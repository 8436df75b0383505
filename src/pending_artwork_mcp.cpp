#include "artwork_mcp.hpp"

// Placeholder until the media tools are built: no tools offered.
namespace vexa::artwork_mcp {
json catalog() { return json::array(); }
bool handles(const std::string&) { return false; }
Result dispatch(const std::string&, const std::string& tool, json) { return fail(tool + " is not available yet"); }
}  // namespace vexa::artwork_mcp
