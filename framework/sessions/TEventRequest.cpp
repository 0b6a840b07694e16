/*
 * Turns posted JSON text into request structs and builds the JSON body of a refusal. Both Parse
 * methods first turn the text into one object, then pull each field through small helpers that
 * throw EBadRequest at the first bad one, so a caller gets a complete request or none. Strings are
 * copied out, so a request does not depend on the body or the parsed tree.
 */
#include "sessions/TEventRequest.h"

#include <boost/json.hpp>

namespace web {

namespace json = boost::json;

namespace {

json::object ParseObject(std::string_view body) {
  json::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec) throw EBadRequest("the body is not JSON: " + ec.message());
  if (!value.is_object()) throw EBadRequest("the body is not a JSON object");
  return std::move(value.as_object());
}

std::string RequiredString(const json::object& body, std::string_view key) {
  const json::value* value = body.if_contains(key);
  if (!value || !value->is_string() || value->as_string().empty()) {
    throw EBadRequest("\"" + std::string(key) + "\" must be a non-empty string");
  }
  return std::string(value->as_string());
}

// An optional string, e.g. "resume".
std::string OptionalString(const json::object& body, std::string_view key) {
  // Absent, null and "" all come back as an empty string, so callers cannot tell them apart.
  const json::value* value = body.if_contains(key);
  if (!value || value->is_null()) return {};
  if (!value->is_string()) throw EBadRequest("\"" + std::string(key) + "\" must be a string");
  return std::string(value->as_string());
}

std::int64_t Sequence(const json::object& body) {
  const json::value* value = body.if_contains("seq");
  // The parser stores whole numbers up to 9223372036854775807 as int64 and the next ones as
  // uint64, hence the separate message below. 0, -1 and 1.0 (a double) get the last message.
  if (value && value->is_int64() && value->as_int64() > 0) return value->as_int64();
  if (value && value->is_uint64()) throw EBadRequest("\"seq\" is too large");
  throw EBadRequest("\"seq\" must be a whole number from 1");
}

// An optional object of names to strings, e.g. "texts" (field → text) or "pages" (panel → page).
std::vector<std::pair<std::string, std::string>> NamedStrings(const json::object& body, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const json::value* value = body.if_contains(key);
  if (!value || value->is_null()) return pairs;
  if (!value->is_object()) throw EBadRequest("\"" + std::string(key) + "\" must be an object");
  for (const auto& [name, text] : value->as_object()) {
    // Null is accepted for the whole object but not for a member: {"a": null} is refused, {"a":
    // ""} is kept.
    if (!text.is_string()) {
      throw EBadRequest("\"" + std::string(key) + "\" of \"" + std::string(name) + "\" must be a string");
    }
    pairs.emplace_back(std::string(name), std::string(text.as_string()));
  }
  return pairs;
}

}  // namespace

TEventRequest TEventRequest::Parse(std::string_view body) {
  json::object object = ParseObject(body);
  TEventRequest request;
  request.session = RequiredString(object, "session");
  request.seq = Sequence(object);
  request.control = RequiredString(object, "control");
  request.event = RequiredString(object, "event");
  request.texts = NamedStrings(object, "texts");
  request.pages = NamedStrings(object, "pages");
  request.resume = OptionalString(object, "resume");
  const json::value* params = object.if_contains("params");
  if (params && !params->is_null() && !params->is_object()) throw EBadRequest("\"params\" must be an object");
  return request;
}

std::string ProblemBody(std::string_view error, std::string_view message) {
  json::object body{{"error", error}};
  // An empty message leaves the key out; serializing escapes quotes and control characters in
  // either text.
  if (!message.empty()) body["message"] = message;
  return json::serialize(body);
}

TCloseRequest TCloseRequest::Parse(std::string_view body) {
  json::object object = ParseObject(body);
  // Braced initializers run left to right, so a bad session is reported before a bad resume.
  return {RequiredString(object, "session"), OptionalString(object, "resume")};
}

}  // namespace web
