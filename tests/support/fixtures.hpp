#pragma once
// Small fixtures shared by tests: a workspace made through the dispatcher.
#include <string>

#include "core/json_text.hpp"

namespace vexa::testing {

// Creates (or answers) the local workspace in data_dir; answers its id.
std::string make_workspace(const std::string& data_dir, const std::string& name = "Band");

}  // namespace vexa::testing
