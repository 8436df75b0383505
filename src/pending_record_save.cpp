// Placeholder: these operations answer a plain error until they are built.
#include "domain.hpp"

namespace vexa {

Result domain::records_save(Db&, const json&) { return fail("records.save is not available yet"); }
}  // namespace vexa
