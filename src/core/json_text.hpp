#pragma once
// One JSON reader and one compact writer for the whole program: answers,
// receipts, digests and cursors all go through json_text so that a stored
// request text always compares equal to a fresh one.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexa {

using json = nlohmann::json;
// The outcome of every operation: a JSON value or one plain message.
using Result = std::expected<json, std::string>;
// An outcome with no value (nothing, or a message).
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// Compact text: no white space, object keys in ascending byte order at every
// depth (nlohmann's default std::map), integers stay integers, 1.0 stays 1.0.
std::string json_text(const json& value);

// Structural equality that tells integers from non-integers (1 != 1.0), which
// nlohmann's operator== does not. Object member order never matters.
bool json_equal(const json& a, const json& b);

// Strict parse of one message or stored text: exactly one value, white space
// around it allowed, no byte-order mark, no NUL byte, at most 128 levels of
// nesting.
// The error is the reader's own message text.
std::expected<json, std::string> parse_json(std::string_view text);

// Appends the bytes json_text gives for `text` as a JSON string, without
// making a json value of it first.
void append_json_string(std::string& out, std::string_view text);

// True for JSON integers (signed or unsigned), false for non-integer numbers.
inline bool is_integer(const json& v) { return v.is_number_integer(); }

// The value of a non-negative JSON integer (parsed texts give unsigned
// numbers, values built in code may be signed ones).
std::optional<uint64_t> as_unsigned(const json& v);

// The member `key` of an object, or nullptr when absent or not an object.
const json* member(const json& object, std::string_view key);

// The member as text when it is a JSON string.
std::optional<std::string> text_member(const json& object, std::string_view key);

}  // namespace vexa
