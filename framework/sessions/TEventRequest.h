#pragma once
// The bodies the page posts: one event, or the window-closed notice. Parsing checks the
// shape only; the session checks controls and events against its form.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtl/SysUtils.h"

namespace web {

// The body is not what the protocol says: refused, and nothing changes.
class EBadRequest : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
  const char* ClassName() const noexcept override { return "EBadRequest"; }
};

struct TEventRequest {
  std::string session;
  std::int64_t seq = 0;
  std::string control;
  std::string event;
  std::vector<std::pair<std::string, std::string>> texts;  // field name, current text
  std::vector<std::pair<std::string, std::string>> pages;  // tab panel, page the user picked
  std::string resume;  // the page's sealed state, sent when the server did not know its session
  // "params" is checked for shape and dropped: no handler reads it, and a captured frame
  // (params.content) must not outlive the request.
  // Not from the body: the device proof the browser holds (sealed), as the HTTP side read it.
  std::string device;

  static TEventRequest Parse(std::string_view body);
};

// A refusal's body: {"error": error} with "message" when there is one.
std::string ProblemBody(std::string_view error, std::string_view message = {});

struct TCloseRequest {
  std::string session;
  std::string resume;  // the page's sealed state, so that an instance without the session can end it too

  static TCloseRequest Parse(std::string_view body);
};

}  // namespace web
