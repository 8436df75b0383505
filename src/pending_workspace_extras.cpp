// Placeholder: these operations answer a plain error until they are built.
#include "domain.hpp"

namespace vexa {

Result domain::gigs_summary(Db&, const json&) { return fail("gigs.summary is not available yet"); }
Result domain::history_list(Db&, const json&) { return fail("history.list is not available yet"); }
Result domain::backup_create(Db&, const std::string&, const json&) { return fail("backup.create is not available yet"); }
Result domain::backup_restore(Db&, const std::string&, const json&) {
  return fail("backup.restore is not available yet");
}
Result domain::overview(Db&, const std::string&, const std::string&) {
  return fail("workspace.overview is not available yet");
}
}  // namespace vexa
