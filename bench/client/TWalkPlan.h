#pragma once

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "TAnswerCheck.h"

namespace bench {

// Who walks and what the database must answer for them; the defaults are the demo database's.
struct TAccount {
  std::string user = "maria@example.com";
  std::string password = "demo1";
  std::string job = "1001";
  std::string name = "Maria Lopez";
  std::string customer = "Northwind Freight Ltd";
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

// The events of one walk in the order the page sends them: typed text goes with the next
// event, as the page sends it. `again`: the session has walked before, so the walk starts on
// the login tab the user picks, without a new show.
std::vector<TStep> WalkSteps(const TAccount& account, bool again);

// What the browser shows once the user has done what step reports, before its answer: the
// typed texts and the picked tab.
void ShowTyped(const TStep& step, TPageState& state);

// A session that logs in and stays: show and the login click.
std::vector<TStep> LoginSteps(const TAccount& account);

}  // namespace bench
