#pragma once
// Temporary: the image intake's interface until it is declared in artwork.hpp.
#include <functional>
#include "artwork.hpp"

namespace vexa::artwork {
struct Decoded {
  std::string mime;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string thumbnail;
};
Status no_links(const std::string& path);
Text read_file(const std::string& path);
std::string hash(std::string_view bytes);
std::expected<Decoded, std::string> decode(std::string_view bytes);
Result provenance(const json& arguments);
}  // namespace vexa::artwork
