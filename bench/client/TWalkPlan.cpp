#include "TWalkPlan.h"

namespace bench {

namespace json = boost::json;

namespace {

TStep Show() { return {.label = "show", .control = "MainmForm", .event = "show"}; }

TStep Login(const TAccount& account, json::object texts) {
  return {.label = "login click",
          .control = "UniBLogin",
          .event = "click",
          .texts = std::move(texts),
          .check = {.shows = {{"UniLabelWelcome", "caption", json::value("Welcome Back " + account.name)},
                              {"UnimTabController", "activePage", "UnimTabJob"},
                              {"UnimTabJob", "tabVisible", true}}}};
}

}  // namespace

std::vector<TStep> WalkSteps(const TAccount& account, bool again) {
  std::vector<TStep> steps;
  if (!again) steps.push_back(Show());
  TStep user{.label = "user focus",
             .control = "UniUserName",
             .event = "enter",
             .check = {.shows = {{"UniUserName", "text", ""}}}};
  if (again) user.pages = {{"UnimTabController", "UnimTabLogin"}};
  steps.push_back(std::move(user));
  steps.push_back({.label = "password focus",
                   .control = "UniEPassword",
                   .event = "enter",
                   .texts = {{"UniUserName", account.user}},
                   .check = {.shows = {{"UniEPassword", "text", ""}}}});
  steps.push_back(Login(account, {{"UniEPassword", account.password}}));
  steps.push_back({.label = "job focus",
                   .control = "UnimEditJobno",
                   .event = "enter",
                   .check = {.shows = {{"UnimEditJobno", "text", ""}, {"UnimButJob", "caption", "Validate Job #"}}}});
  steps.push_back({.label = "validate job",
                   .control = "UnimButJob",
                   .event = "click",
                   .texts = {{"UnimEditJobno", account.job}},
                   .check = {.shows = {{"UnimEditCustomer", "text", json::value(account.customer)},
                                       {"UnimEditCustomer", "visible", true},
                                       {"UnimButCustomer", "visible", true}}}});
  steps.push_back({.label = "confirm customer",
                   .control = "UnimButCustomer",
                   .event = "click",
                   .check = {.shows = {{"UnimTabController", "activePage", "UnimPictures"}},
                             .cameraStart = "UnimFSCamera1"}});
  steps.push_back(
      {.label = "camera start", .control = "UnimFSCamera1", .event = "fs_camera_start", .camera = true});
  return steps;
}

void ShowTyped(const TStep& step, TPageState& state) {
  for (const auto& [field, text] : step.texts) state.Set(field, "text", text);
  for (const auto& [panel, sheet] : step.pages) state.Set(panel, "activePage", sheet);
}

std::vector<TStep> LoginSteps(const TAccount& account) {
  return {Show(), Login(account, {{"UniUserName", account.user}, {"UniEPassword", account.password}})};
}

}  // namespace bench
