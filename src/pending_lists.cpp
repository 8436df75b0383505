// Placeholder: these operations answer a plain error until they are built.
#include "finance_list.hpp"
#include "gig_list.hpp"
#include "task_list.hpp"
#include "workspace_search.hpp"

namespace vexa {

Result gig_list::list(Db&, const std::string&, const json&) { return fail("gigs list is not available yet"); }
Result task_list::list(Db&, const std::string&, const json&) { return fail("tasks list is not available yet"); }
Result finance_list::list(Db&, const std::string&, const json&) { return fail("money list is not available yet"); }
Result workspace_search::search(Db&, const std::string&, const json&) {
  return fail("workspace.search is not available yet");
}
}  // namespace vexa
