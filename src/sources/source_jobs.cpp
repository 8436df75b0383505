#include "sources/source_jobs.hpp"

namespace vexa::source_jobs {

// Source import is not part of this build yet: no tools, no operations.
json catalog() { return json::array(); }
std::optional<std::string> tool_operation(const std::string&) { return std::nullopt; }
bool handles(const std::string&) { return false; }
Result dispatch(const std::string&, const std::string&, const std::string& operation, json) {
  return fail(operation + " is not available yet: source import is not part of this build");
}

}  // namespace vexa::source_jobs
