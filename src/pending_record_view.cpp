// Placeholder: these operations answer a plain error until they are built.
#include "domain.hpp"

namespace vexa {

json domain::bounded(json view, bool) { return view; }
Result domain::records_get(Db&, const json&) { return fail("records.get is not available yet"); }
Result domain::get(Db&, const std::string&, const std::string&, const std::string&) {
  return fail("records.get is not available yet");
}
Result domain::relation_page(Db&, const json&) { return fail("records.relations is not available yet"); }
}  // namespace vexa
