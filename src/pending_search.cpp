// Placeholder: search folding and contact search until built.
#include "domain.hpp"

namespace vexa::domain {
std::string search_fold(std::string_view text) { return std::string(text); }
Result search_contacts(Db&, const std::string&, const std::string&, int64_t, int64_t) {
  return fail("contact search is not available yet");
}
}  // namespace vexa::domain
