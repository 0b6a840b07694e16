#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TPageState.h"

namespace bench {

// One property the page must show after an answer.
struct TExpect {
  std::string control;
  std::string prop;
  boost::json::value value;
};

// What an event's answer must leave on the page.
struct TCheck {
  std::vector<TExpect> shows;
  // The answer must ask this camera to start.
  std::string cameraStart;
};

// What a page load hands the browser.
struct TBoot {
  std::string session;
  std::string eventPath = "/m/event";
  std::string cameraPath = "/m/camera";
  std::string closePath = "/m/close";
};

// Each check returns an empty string when the answer is what a real browser expects, and
// otherwise says what is wrong, so that the first surprise can be printed as it came.

// A page load: status 200, the boot document with a session and a page description.
std::string CheckPage(unsigned status, std::string_view body, TBoot& boot, TPageState& state);

// An event's answer: status 200, the same seq, no error, its changes applied to state, then
// every expectation of check met.
std::string CheckAnswer(unsigned status, std::string_view body, std::int64_t seq, const TCheck& check,
                        TPageState& state);

// The close notice's answer.
std::string CheckClose(unsigned status);

}  // namespace bench
