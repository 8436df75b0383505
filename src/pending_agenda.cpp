// Placeholder: these operations answer a plain error until they are built.
#include "agenda.hpp"
#include "today.hpp"

namespace vexa {

Result agenda::list(Db&, const std::string&, const std::string&, const std::string&, const std::optional<std::string>&,
                    uint64_t, uint64_t) {
  return fail("agenda.list is not available yet");
}
Result agenda::overview(Db&, const std::string&, const std::string&, const std::string&) {
  return fail("workspace.overview is not available yet");
}
Result today::read(Db&, const std::string&, const std::string&, const std::string&, const std::optional<std::string>&) {
  return fail("today.read is not available yet");
}
}  // namespace vexa
