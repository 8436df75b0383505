#pragma once
// vexa-integrations: answers one request line {"input","operation"} with one
// reply {"ok","value"} or {"ok":false,"error"}. Provider traffic sits behind
// `Provider`; the build ships only the offline provider.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace vexa::companion {

// The request line may hold this many bytes before its newline.
inline constexpr std::size_t kRequestLimit = 65536;

// What the companion needs from Google and Instagram. Each call answers a
// value or the failure text that goes into the reply's `error`.
class Provider {
 public:
  virtual ~Provider() = default;
  // `provider` is "gmail", "googlecalendar" or "instagram"; answers at least
  // `provider`, `state` ("connected" when usable) and `connectedAccountId`.
  virtual json status(const std::string &provider) const = 0;
  // Local history search over connected sources.
  virtual json search(const std::string &query, int limit) const = 0;
  // Every operation that needs a signed-in account, after its input checks.
  virtual Result connected_call(const std::string &operation, const json &input) const = 0;
};

// No network: nothing is ever connected.
class OfflineProvider final : public Provider {
 public:
  json status(const std::string &provider) const override;
  json search(const std::string &query, int limit) const override;
  Result connected_call(const std::string &operation, const json &input) const override;
};

// The reply object for one request text (its newline already removed).
json answer(const Provider &provider, std::string_view request);

}  // namespace vexa::companion
