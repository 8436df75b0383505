#pragma once
// Checks of source-import requests and of the pages the companion returns.
// Each answers its result or the one message the caller passes on.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace vexa::source_jobs {

using Text = std::expected<std::string, std::string>;

// A member, or null when absent (the source checks compare missing as null).
json or_null(const json& object, std::string_view key);

// Fails unless `args` is an object whose members are all in `allowed`.
Status keys(const json& args, std::initializer_list<std::string_view> allowed);

// A required text member: not blank, at most 512 bytes, no NUL, CR or LF.
// Answers the text as given (not trimmed).
Text need(const json& object, std::string_view name);

// An optional integer member between 1 and `maximum` (integers only: 2.0 is
// refused); `fallback` when absent.
std::expected<uint64_t, std::string> limit(const json& object, std::string_view name, uint64_t fallback,
                                           uint64_t maximum);

// "gmail" or "googlecalendar".
Text provider(const json& args);

// The preview's date and calendar selection (empty object when absent).
Result selection(const json& args);

// A page of `connections.import` checked against the preview scope.
Status validate_page(const json& scope, const json& page);

}  // namespace vexa::source_jobs
