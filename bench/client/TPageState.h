#pragma once

#include <boost/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace bench {

// What a browser's page shows: every control's properties as the page description gave them,
// updated by each answer's change list. Answers carry only what changed, so a check must look
// here rather than in the answer itself.
class TPageState {
 public:
  // False when the description has no list of named controls.
  bool Load(const boost::json::value& page);
  // False when the change list is not a list of {name, props} for known controls.
  bool Apply(const boost::json::value& changes);
  // What the browser itself changes: a typed text, a picked tab.
  void Set(std::string_view control, std::string_view prop, boost::json::value value);
  // Null when the control or property is unknown.
  const boost::json::value* Prop(std::string_view control, std::string_view prop) const;

 private:
  std::map<std::string, boost::json::object, std::less<>> controls_;
};

}  // namespace bench
