#include "memory/memory.hpp"

namespace vexa::memory {

// The memory library is not part of this build yet: it offers no tools and
// answers every operation with a plain error rather than a fake success.
json catalog() { return json::array(); }

std::optional<std::string> tool_operation(const std::string&) { return std::nullopt; }

Result dispatch(const std::string&, const std::string& operation, json input) {
  if (!input.is_object()) return fail("input must be an object");
  return fail(operation + " is not available yet: workspace memory is not part of this build");
}

}  // namespace vexa::memory
