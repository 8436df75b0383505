#include "social/social_mcp.hpp"

#include "social/engine.hpp"
#include "sources/integrations.hpp"

namespace vexa::social_mcp {

// The Instagram tools are not offered yet; the family already runs the
// engine with the real companion.
json catalog() { return json::array(); }
bool handles(const std::string&) { return false; }
Result dispatch(const std::string& resource_dir, const std::string& data_dir, const std::string& tool, json input) {
  social::Invoker invoke = [&](const std::string& operation, json companion_input) {
    return integrations::dispatch(resource_dir, data_dir, operation, std::move(companion_input));
  };
  return social::dispatch_with(data_dir, tool, input, invoke);
}

}  // namespace vexa::social_mcp
