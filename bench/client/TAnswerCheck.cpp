/*
 * Judges a page load, an event's answer or a close notice's answer, and puts the first mismatch
 * into words. CheckPage cuts the boot JSON out of the HTML and fills the caller's boot data and
 * page state. CheckAnswer then applies each answer's changes to that same state before comparing
 * it with the expectations, so answers must be passed in the order of their events.
 */
#include "TAnswerCheck.h"

namespace bench {

namespace json = boost::json;

namespace {

// Matched character for character: a tag with its attributes in another order counts as no boot
// document.
constexpr std::string_view kBootStart = "<script type=\"application/json\" id=\"boot\">";
constexpr std::string_view kBootEnd = "</script>";

std::string Status(unsigned status, unsigned wanted) {
  if (status == wanted) return {};
  return "HTTP " + std::to_string(status) + " where " + std::to_string(wanted) + " was expected";
}

// Parses body as a JSON object; on failure says so in problem.
json::object ParseObject(std::string_view body, std::string& problem) {
  // With an error code, malformed JSON is reported through problem instead of an exception.
  // Success leaves problem untouched, so callers must pass it in empty.
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec || !value.is_object()) {
    problem = "the answer is not a JSON object";
    return {};
  }
  return std::move(value.get_object());
}

// A missing value reads "nothing", which keeps it apart from a JSON null, printed as "null".
std::string Shown(const json::value* value) { return value ? json::serialize(*value) : "nothing"; }

// Values are compared as JSON, type included, so the string "1" does not match the number 1.
std::string CheckShows(const TCheck& check, const TPageState& state) {
  for (const TExpect& e : check.shows) {
    const json::value* now = state.Prop(e.control, e.prop);
    if (!now || *now != e.value) {
      return e.control + "." + e.prop + " shows " + Shown(now) + ", not " + json::serialize(e.value);
    }
  }
  return {};
}

// Entries of another shape or for another camera are passed over; one matching entry is enough.
bool StartsCamera(const json::object& answer, std::string_view camera) {
  const json::value* list = answer.if_contains("camera");
  if (!list || !list->is_array()) return false;
  for (const json::value& c : list->get_array()) {
    const json::object* start = c.if_object();
    const json::value* name = start ? start->if_contains("name") : nullptr;
    const json::value* action = start ? start->if_contains("action") : nullptr;
    if (name && name->is_string() && name->get_string() == camera && action && action->is_string() &&
        action->get_string() == "start") {
      return true;
    }
  }
  return false;
}

// A path that is missing or not a string keeps the default it has in boot.
void ReadEndpoints(const json::object& document, TBoot& boot) {
  const json::value* endpoints = document.if_contains("endpoints");
  if (!endpoints || !endpoints->is_object()) return;
  auto take = [&](const char* name, std::string& path) {
    const json::value* p = endpoints->get_object().if_contains(name);
    if (p && p->is_string()) path = std::string(p->get_string());
  };
  take("event", boot.eventPath);
  take("camera", boot.cameraPath);
  take("close", boot.closePath);
}

}  // namespace

std::string CheckPage(unsigned status, std::string_view body, TBoot& boot, TPageState& state) {
  if (std::string problem = Status(status, 200); !problem.empty()) return problem;
  std::size_t start = body.find(kBootStart);
  // The end tag is searched from the boot tag onward, so the end of an earlier script is not taken
  // for it. A missing start is carried over as npos and caught by the same test below.
  std::size_t end = start == std::string_view::npos ? start : body.find(kBootEnd, start);
  if (end == std::string_view::npos) return "the page has no boot document";
  start += kBootStart.size();
  std::string problem;
  json::object document = ParseObject(body.substr(start, end - start), problem);
  if (!problem.empty()) return "the boot document is not a JSON object";
  const json::value* session = document.if_contains("session");
  if (!session || !session->is_string() || session->get_string().empty()) return "the boot document has no session";
  const json::value* page = document.if_contains("page");
  if (!page || !state.Load(*page)) return "the boot document has no page description";
  // Assigned only after all checks have passed, so a refused page leaves boot as it was. The fresh
  // TBoot also brings back the default paths before ReadEndpoints overrides them.
  boot = TBoot{.session = std::string(session->get_string())};
  ReadEndpoints(document, boot);
  return {};
}

std::string CheckAnswer(unsigned status, std::string_view body, std::int64_t seq, const TCheck& check,
                        TPageState& state) {
  if (std::string problem = Status(status, 200); !problem.empty()) return problem;
  std::string problem;
  json::object answer = ParseObject(body, problem);
  if (!problem.empty()) return problem;
  const json::value* error = answer.if_contains("error");
  if (!error) return "the answer has no error field";
  // Comes before the seq comparison, so an answer failing on both counts is reported with the
  // server's own error.
  if (!error->is_null()) return "the answer reports an error: " + json::serialize(*error);
  const json::value* answered = answer.if_contains("seq");
  if (!answered || !answered->is_int64() || answered->get_int64() != seq) {
    return "the answer is for seq " + Shown(answered) + ", not " + std::to_string(seq);
  }
  const json::value* changes = answer.if_contains("changes");
  // From here on the state holds the changes, even if the camera or an expectation is then found
  // wrong.
  if (!changes || !state.Apply(*changes)) return "the answer's change list is malformed";
  if (!check.cameraStart.empty() && !StartsCamera(answer, check.cameraStart)) {
    return "the answer does not start the camera " + check.cameraStart;
  }
  return CheckShows(check, state);
}

std::string CheckClose(unsigned status) { return Status(status, 204); }

}  // namespace bench
