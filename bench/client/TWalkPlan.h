#pragma once

#include <boost/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "TAnswerCheck.h"

namespace bench {

// Who walks and what the database must answer for them.
struct TAccount {
  std::string user;
  std::string password;
  std::string job;
  std::string name;
  std::string customer;
};

// One event a browser sends, with what its answer must leave on the page.
struct TStep {
  std::string label;
  std::string control;
  std::string event;
  bool camera = false;  // sent to the camera endpoint
  boost::json::object texts;
  boost::json::object pages;
  TCheck check;
};

// The walk as the shared description (tests/fixtures/walk.json) gives it: its controls by
// role, its steps, its accounts and the crowd's accounts. Every mistake in the description
// (an unknown role, key or endpoint) is an error when it is read, never a walk that checks less.
class TWalkPlan {
 public:
  // Throws std::runtime_error naming the file and what is wrong with it.
  static TWalkPlan Load(const std::string& path);
  static TWalkPlan Parse(std::string_view text);

  // The events of one walk in the order the page sends them: typed text goes with the next
  // event, as the page sends it. `again`: the session has walked before, so the walk starts
  // on the login tab the user picks, without a new show.
  std::vector<TStep> WalkSteps(const TAccount& account, bool again) const;
  // A session that logs in and stays: the steps named for it, carrying the text typed at the
  // steps it leaves out.
  std::vector<TStep> LoginSteps(const TAccount& account) const;

  // One of the description's accounts, e.g. "demo"; throws when it has none of that name.
  TAccount Account(const std::string& name) const;
  // Crowd account k (from 1): its own login, the base account's job and customer.
  TAccount Crowd(unsigned k, const TAccount& base) const;

 private:
  std::vector<TStep> Steps(const TAccount& account, bool again, const std::vector<std::string>* only) const;
  std::vector<TExpect> Shows(const boost::json::object& step, const std::string& label,
                             const TAccount& account) const;
  std::string Expand(std::string_view text, const TAccount& account) const;
  boost::json::object ExpandMap(const boost::json::value* map, const TAccount& account) const;
  const std::string& Control(std::string_view role) const;

  boost::json::object walk_;
  std::map<std::string, std::string, std::less<>> controls_;  // role: control name
  std::map<std::string, std::string, std::less<>> texts_;
};

// What the browser shows once the user has done what step reports, before its answer: the
// typed texts and the picked tab.
void ShowTyped(const TStep& step, TPageState& state);

}  // namespace bench
