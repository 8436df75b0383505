#include "fixtures.hpp"

#include <stdexcept>

#include "domain.hpp"

namespace vexa::testing {

std::string make_workspace(const std::string& data_dir, const std::string& name) {
  auto made = domain::dispatch(data_dir, "workspace.create", json{{"name", name}});
  if (!made) throw std::runtime_error(made.error());
  return made->at("id").get<std::string>();
}

}  // namespace vexa::testing
