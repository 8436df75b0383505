// Placeholder: the image store and cover service until built.
#include "artwork.hpp"

namespace vexa::artwork {
// Both key readers fail with "<key> is required" whatever the input, so any caller reading a field
// through them stops at that message.
Text need(const json&, std::string_view key) { return fail(std::string(key) + " is required"); }
Text uuid(const json&, std::string_view key) { return fail(std::string(key) + " is required"); }
// Reports zero as the time on every call.
int64_t now() { return 0; }
Text alt(const json&) { return fail("Describe the image in 1\u2013500 characters"); }
bool table_exists(Db&, std::string_view) { return false; }
// No target resolves: every call fails with the same message as asset and attach.
std::expected<std::pair<std::string, std::string>, std::string> target(Db&, const std::string&, const json&) {
  return fail("covers are not available yet");
}
Result asset(Db&, const std::string&, const std::string&) { return fail("covers are not available yet"); }
// Answers null, not an error, for any cover; resolved_cover does the same and revision reports 0.
Result cover(Db&, const std::string&, const std::string&, const std::string&) { return json(nullptr); }
std::expected<int64_t, std::string> revision(Db&, const std::string&, const std::string&, const std::string&) {
  return 0;
}
Result resolved_cover(Db&, const std::string&, const std::string&, const std::string&) { return json(nullptr); }
Result attach(Db&, const std::string&, const json&, const std::optional<std::string>&) {
  return fail("covers are not available yet");
}
}  // namespace vexa::artwork
