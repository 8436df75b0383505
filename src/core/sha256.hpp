#pragma once
#include <string>
#include <string_view>

namespace vexa {
// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// The same digest over bytes given piece by piece, so a long text need not
// be put together first.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(std::string_view bytes);
  std::string hex();  // ends the digest

 private:
  void* ctx_;
};
}  // namespace vexa
