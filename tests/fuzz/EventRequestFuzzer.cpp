// Event and close bodies as a browser, or anyone, may post them. Properties: a body is
// refused only with EBadRequest; it is accepted exactly when it has the protocol's shape;
// what is accepted is what the body says (checked against Boost.JSON's own reading of it),
// is valid UTF-8, reads back the same when written out again, and makes one log line.
#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sessions/TEventRequest.h"
#include "observe/TLog.h"

namespace {

namespace json = boost::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > s.size()) return false;
    std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The logged form of any text is one line: no control character survives.
void CheckOneLine(std::string_view text) {
  for (char c : web::TLog::OneLine(text)) {
    Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a control character in a log line");
  }
}

std::optional<std::string> NonEmptyString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return std::string(v->as_string());
}

// An optional object of strings, as the body holds it; nothing when it has another shape.
std::optional<Pairs> Strings(const json::object& o, std::string_view key) {
  Pairs pairs;
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return pairs;
  if (!v->is_object()) return std::nullopt;
  for (const auto& [name, text] : v->as_object()) {
    if (!text.is_string()) return std::nullopt;
    pairs.emplace_back(std::string(name), std::string(text.as_string()));
  }
  return pairs;
}

// An optional string, as the body holds it ("" when absent or null); nothing when it has another shape.
std::optional<std::string> OptionalText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// What the body says an event is, read independently of the parser under test.
std::optional<web::TEventRequest> Expected(std::string_view body) {
  json::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const json::object& o = value.as_object();
  auto session = NonEmptyString(o, "session"), control = NonEmptyString(o, "control"),
       event = NonEmptyString(o, "event");
  const json::value* seq = o.if_contains("seq");
  auto texts = Strings(o, "texts"), pages = Strings(o, "pages");
  const json::value* params = o.if_contains("params");
  auto resume = OptionalText(o, "resume");
  if (!session || !control || !event || !texts || !pages || !resume) return std::nullopt;
  if (!seq || !seq->is_int64() || seq->as_int64() < 1) return std::nullopt;
  if (params && !params->is_null() && !params->is_object()) return std::nullopt;
  web::TEventRequest r{*session, seq->as_int64(), *control, *event, *texts, *pages};
  r.resume = *resume;
  return r;
}

bool Same(const web::TEventRequest& a, const web::TEventRequest& b) {
  return a.session == b.session && a.seq == b.seq && a.control == b.control && a.event == b.event &&
         a.texts == b.texts && a.pages == b.pages && a.resume == b.resume;
}

std::string Written(const web::TEventRequest& r) {
  json::object texts, pages;
  for (const auto& [k, v] : r.texts) texts[k] = v;
  for (const auto& [k, v] : r.pages) pages[k] = v;
  json::object body{{"session", r.session}, {"seq", r.seq}, {"control", r.control},
                    {"event", r.event}, {"texts", texts}, {"pages", pages}};
  if (!r.resume.empty()) body["resume"] = r.resume;
  return json::serialize(body);
}

void CheckEvent(std::string_view body) {
  std::optional<web::TEventRequest> parsed;
  try {
    parsed = web::TEventRequest::Parse(body);
  } catch (const web::EBadRequest& e) {
    CheckOneLine(e.what());
  }
  const auto expected = Expected(body);
  Require(parsed.has_value() == expected.has_value(), "accepted a body of the wrong shape, or refused a good one");
  if (!parsed) return;
  Require(Same(*parsed, *expected), "the event differs from what the body says");
  for (const auto* text : {&parsed->session, &parsed->control, &parsed->event}) {
    Require(ValidUtf8(*text), "an accepted name is not UTF-8");
    CheckOneLine(*text);
  }
  for (const auto& [name, text] : parsed->texts) Require(ValidUtf8(name) && ValidUtf8(text), "a text is not UTF-8");
  Require(Same(web::TEventRequest::Parse(Written(*parsed)), *parsed), "the event reads back differently");
}

void CheckClose(std::string_view body) {
  std::optional<std::string> session;
  try {
    session = web::TCloseRequest::Parse(body).session;
  } catch (const web::EBadRequest&) {
  }
  json::error_code ec;
  json::value value = json::parse(body, ec);
  std::optional<std::string> expected;
  // A close notice may carry its page's state: a string or null, else the notice is refused.
  if (!ec && value.is_object() && OptionalText(value.as_object(), "resume")) {
    expected = NonEmptyString(value.as_object(), "session");
  }
  Require(session == expected, "the close notice differs from what the body says");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckEvent(body);
  CheckClose(body);
  CheckOneLine(body);
  return 0;
}
