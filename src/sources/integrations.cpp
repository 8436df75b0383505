#include "sources/integrations.hpp"

namespace vexa::integrations {

// No companion program ships with this build, so every call answers what the
// bridge answers when the companion is not installed.
Result dispatch(const std::string&, const std::string&, const std::string&, json) {
  return fail("Integration companion unavailable. Reinstall the complete Vexa app.");
}

}  // namespace vexa::integrations
