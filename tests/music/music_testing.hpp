#pragma once
// Small helpers of the music tests.
#include <string>

namespace vexa::testing {

// The failure message of an outcome, or "(succeeded)".
template <typename E>
std::string message(const E& outcome) {
  return outcome ? std::string("(succeeded)") : outcome.error();
}

}  // namespace vexa::testing
