// Placeholder: these operations answer a plain error until they are built.
#include "domain.hpp"

namespace vexa {

Result domain::records_list(Db&, const json&) { return fail("records.list is not available yet"); }
Result domain::relations_link(Db&, const json&) { return fail("relations.link is not available yet"); }
}  // namespace vexa
