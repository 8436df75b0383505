/*
 * Validates one integration request and routes it to a local answer or to a Provider. answer
 * parses the text and requires an object with an operation and an object input. Operations are
 * then handled in one of two ways: some are answered here, and the rest are checked here before
 * any Provider call. Every reply comes from success or failure, so it is always an object with ok
 * plus either value or error. With OfflineProvider, status reports nothing connected, search finds
 * nothing and every connected call fails with a message chosen by operation family.
 */
#include "companion.hpp"

#include "core/text.hpp"

namespace vexa::companion {

namespace {

// The error may be a plain string or an object; callers use both forms.
json failure(json error) { return json{{"ok", false}, {"error", std::move(error)}}; }
json success(json value) { return json{{"ok", true}, {"value", std::move(value)}}; }

// Bound violations share one reason code, and detail names which bound failed.
json configuration_fault(const char *detail) {
  return failure(json{{"reason", "invalid_configuration"}, {"detail", detail}});
}

// Only these two providers accept connections.import; instagram is accepted only for status.
bool is_google(const std::string &provider) { return provider == "gmail" || provider == "googlecalendar"; }

bool is_provider(const std::string &provider) { return is_google(provider) || provider == "instagram"; }

// Instagram failures use the publication reason code, so a refused publish
// is recorded as not published rather than as a lost connection.
constexpr const char *kInstagramUnavailable = "connection_unavailable";
constexpr const char *kGoogleUnavailable = "Google account not connected. Connect it in the Vexa app.";

// The query must be present, nonblank and no more than 200 by scalar_count. limit defaults to 5
// when absent. When given, it must be an integer from 1 to 5, so 0, 6 or 2.5 each fail with
// limit_bounds.
json context_search(const Provider &provider, const json &input) {
  auto query = text_member(input, "query");
  if (!query || is_blank(*query) || scalar_count(*query) > 200) return configuration_fault("query_bounds");
  int limit = 5;
  if (const json *given = member(input, "limit")) {
    auto n = as_unsigned(*given);
    if (!is_integer(*given) || !n || *n < 1 || *n > 5) return configuration_fault("limit_bounds");
    limit = static_cast<int>(*n);
  }
  return success(provider.search(*query, limit));
}

// A provider failure's text is passed through unchanged as the reply's error.
json connected(const Provider &provider, const std::string &operation, const json &input) {
  auto outcome = provider.connected_call(operation, input);
  return outcome ? success(std::move(*outcome)) : failure(outcome.error());
}

// The checks run in a fixed order. preview needs imageUrl, and every other instagram operation
// except receipt needs connectedAccountId. publish also needs requestId, as does receipt. For
// example, publish with confirmed "true" as a string is refused before requestId is even checked.
json instagram(const Provider &provider, const std::string &operation, const json &input) {
  if (operation == "instagram.preview" && !text_member(input, "imageUrl")) return failure("invalid_media_url");
  if (operation != "instagram.preview" && operation != "instagram.receipt" && !text_member(input, "connectedAccountId"))
    return failure("connectedAccountId is required");
  if (operation == "instagram.publish") {
    // Publishing is the one irreversible operation: only an explicit true.
    const json *confirmed = member(input, "confirmed");
    if (!confirmed || !confirmed->is_boolean() || !confirmed->get<bool>())
      return failure("Publishing requires confirmed true");
    if (!text_member(input, "requestId")) return failure("requestId is required");
  }
  if (operation == "instagram.receipt" && !text_member(input, "requestId")) return failure("requestId is required");
  return connected(provider, operation, input);
}

}  // namespace

// Every provider name reports not_connected with a null account id.
json OfflineProvider::status(const std::string &provider) const {
  return json{{"provider", provider}, {"state", "not_connected"}, {"connectedAccountId", nullptr}};
}

json OfflineProvider::search(const std::string &, int) const {
  // With no connected source there is no history to search.
  return json{{"results", json::array()}, {"sources", json::array()}};
}

// The message is chosen by prefix. For example, "instagram.publish" gets kInstagramUnavailable,
// while "connections.import" or "auth.login" gets the Google message.
Result OfflineProvider::connected_call(const std::string &operation, const json &) const {
  return fail(operation.starts_with("instagram.") ? kInstagramUnavailable : kGoogleUnavailable);
}

// Failures in parsing or shape use the fixed error strings below. Only the operations named here
// reach the Provider, and anything else ends as "Unsupported integration operation".
json answer(const Provider &provider, std::string_view request) {
  auto parsed = parse_json(request);
  if (!parsed || !parsed->is_object()) return failure("Invalid integration request");
  auto operation = text_member(*parsed, "operation");
  const json *input = member(*parsed, "input");
  if (!operation || !input) return failure("Invalid integration request");
  if (!input->is_object()) return failure("Integration input must be an object");

  const std::string &op = *operation;
  if (op == "context.search") return context_search(provider, *input);
  if (op == "connections.status") {
    auto name = text_member(*input, "provider");
    if (!name || !is_provider(*name)) return failure("Unsupported provider");
    return success(provider.status(*name));
  }
  if (op == "connections.import") {
    auto name = text_member(*input, "provider");
    if (!name || !is_google(*name)) return failure("Unsupported provider");
    if (!text_member(*input, "connectedAccountId")) return failure("connectedAccountId is required");
    return connected(provider, op, *input);
  }
  if (op == "connections.reconcile") {
    json connections = json::array();
    // Ignores input and reports the three providers in this fixed order.
    for (const char *name : {"gmail", "googlecalendar", "instagram"}) connections.push_back(provider.status(name));
    return success(json{{"connections", std::move(connections)}});
  }
  // Answered locally; the provider is not consulted.
  if (op == "auth.logout") return success(json{{"signedOut", true}});
  // An unknown instagram.* operation skips the else branch and falls through to the unsupported
  // failure.
  if (op.starts_with("instagram.")) {
    if (op == "instagram.preview" || op == "instagram.account" || op == "instagram.publish" ||
        op == "instagram.receipt")
      return instagram(provider, op, *input);
  } else if (op == "auth.login" || op == "context.sync" || op == "context.import" || op == "connections.begin") {
    return connected(provider, op, *input);
  }
  return failure("Unsupported integration operation");
}

}  // namespace vexa::companion
