/*
 * Turns a walk's JSON description into steps ready to send. Load reads the file and Parse keeps
 * the JSON, with its roles and texts in maps; WalkSteps, LoginSteps, Account and Crowd then build
 * their results from it on each call and change nothing in it. Steps is the common core: it swaps
 * roles for control names and placeholders for their values. Parse builds each kind of list once
 * and drops it, so a bad description throws before a run instead of during it.
 */
#include "TWalkPlan.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

namespace json = boost::json;

namespace {

struct EWalk : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The reference points into parent, so it lives only as long as the description it came from.
const json::object& Object(const json::object& parent, std::string_view key) {
  const json::value* v = parent.if_contains(key);
  if (!v || !v->is_object()) throw EWalk("walk: '" + std::string(key) + "' is not an object");
  return v->get_object();
}

const json::array& Array(const json::object& parent, std::string_view key) {
  const json::value* v = parent.if_contains(key);
  if (!v || !v->is_array()) throw EWalk("walk: '" + std::string(key) + "' is not a list");
  return v->get_array();
}

// required covers absence alone: a key that is there but holds no text throws in either case.
std::string String(const json::object& parent, std::string_view key, bool required = true) {
  const json::value* v = parent.if_contains(key);
  if (!v && !required) return {};
  if (!v || !v->is_string()) throw EWalk("walk: '" + std::string(key) + "' is not a text");
  return std::string(v->get_string());
}

std::map<std::string, std::string, std::less<>> Strings(const json::object& map) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [key, value] : map) {
    if (!value.is_string()) throw EWalk("walk: '" + std::string(key) + "' is not a text");
    out[std::string(key)] = std::string(value.get_string());
  }
  return out;
}

// Replaces each {key} in text by what look finds for it; an unknown key is an error.
template <typename Look>
std::string Fill(std::string_view text, const Look& look) {
  // Text already filled in is not scanned again, so a brace in an account's value goes out as it
  // is. With the user "ann", "{user}-1" becomes "ann-1".
  std::string out;
  while (true) {
    std::size_t open = text.find('{');
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) throw EWalk("walk: an unclosed { in '" + std::string(text) + "'");
    out.append(text.substr(0, open));
    out.append(look(text.substr(open + 1, close - open - 1)));
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

const std::string* Field(const TAccount& account, std::string_view key) {
  if (key == "user") return &account.user;
  if (key == "password") return &account.password;
  if (key == "job") return &account.job;
  if (key == "name") return &account.name;
  if (key == "customer") return &account.customer;
  return nullptr;
}

}  // namespace

// Errors are thrown on with the path in front, since Parse does not know the file.
TWalkPlan TWalkPlan::Load(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("walk: cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  try {
    return Parse(text.str());
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

TWalkPlan TWalkPlan::Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) throw EWalk("walk: not a JSON object");
  TWalkPlan plan;
  plan.walk_ = std::move(value.get_object());
  plan.controls_ = Strings(Object(plan.walk_, "controls"));
  plan.texts_ = Strings(Object(plan.walk_, "texts"));
  // Every step, placeholder and account is looked at once here, so that a run never meets a
  // mistake halfway.
  TAccount none = plan.Account("demo");
  // Both ways, because picksAgain is read only when again is true. The crowd entry is read below
  // too, so it must exist even for runs with one account.
  plan.Steps(none, false, nullptr);
  plan.Steps(none, true, nullptr);
  plan.LoginSteps(none);
  plan.Crowd(1, none);
  return plan;
}

const std::string& TWalkPlan::Control(std::string_view role) const {
  auto found = controls_.find(role);
  if (found == controls_.end()) throw EWalk("walk: no control has the role '" + std::string(role) + "'");
  return found->second;
}

// Account fields win over control roles, and those over texts: a control with the role user cannot
// be reached as {user}.
std::string TWalkPlan::Expand(std::string_view text, const TAccount& account) const {
  return Fill(text, [&](std::string_view key) -> std::string {
    if (const std::string* field = Field(account, key)) return *field;
    if (auto c = controls_.find(key); c != controls_.end()) return c->second;
    if (auto t = texts_.find(key); t != texts_.end()) return t->second;
    throw EWalk("walk: unknown {" + std::string(key) + "}");
  });
}

// Keys go in as roles and come out as control names; a missing map gives an empty one.
json::object TWalkPlan::ExpandMap(const json::value* map, const TAccount& account) const {
  json::object out;
  if (!map) return out;
  if (!map->is_object()) throw EWalk("walk: a step's types or picks are not an object");
  for (const auto& [role, text] : map->get_object()) {
    if (!text.is_string()) throw EWalk("walk: what is typed into '" + std::string(role) + "' is not a text");
    out[Control(role)] = Expand(text.get_string(), account);
  }
  return out;
}

std::vector<TExpect> TWalkPlan::Shows(const json::object& step, const std::string& label,
                                      const TAccount& account) const {
  std::vector<TExpect> expects;
  const json::value* shows = step.if_contains("shows");
  if (!shows) return expects;
  if (!shows->is_array()) throw EWalk("walk: shows is not a list");
  for (const json::value& e : shows->get_array()) {
    const json::array* row = e.if_array();
    if (!row || row->size() != 3 || !(*row)[0].is_string() || !(*row)[1].is_string()) {
      throw EWalk("walk: a shows row of " + label + " is not [role, property, value]");
    }
    json::value wanted = (*row)[2];
    // Only texts hold placeholders; a number or a boolean is expected just as written.
    if (wanted.is_string()) wanted = json::value(Expand(wanted.get_string(), account));
    expects.push_back({Control((*row)[0].get_string()), std::string((*row)[1].get_string()), std::move(wanted)});
  }
  return expects;
}

// Builds the steps of one walk. A step is left out when again meets firstOnly or when only does
// not list its label; a null only leaves out none by label. For example, step A types a name and
// is left out, step B types a job and is sent: B carries both texts.
std::vector<TStep> TWalkPlan::Steps(const TAccount& account, bool again,
                                    const std::vector<std::string>* only) const {
  std::vector<TStep> steps;
  // Text typed at a step that is left out goes with the next step sent, as the page sends it.
  json::object typed;
  for (const json::value& v : Array(walk_, "steps")) {
    if (!v.is_object()) throw EWalk("walk: a step is not an object");
    const json::object& s = v.get_object();
    TStep step{.label = String(s, "label"), .control = Control(String(s, "control")), .event = String(s, "event")};
    // A later text for the same control replaces the earlier one, as typing over it would.
    for (auto& [field, text] : ExpandMap(s.if_contains("types"), account)) typed[field] = std::move(text);
    const json::value* firstOnly = s.if_contains("firstOnly");
    bool skipped = (again && firstOnly && firstOnly->is_bool() && firstOnly->get_bool()) ||
                   (only && std::find(only->begin(), only->end(), step.label) == only->end());
    // An absent endpoint means event.
    std::string endpoint = String(s, "endpoint", false);
    if (!endpoint.empty() && endpoint != "event" && endpoint != "camera") {
      throw EWalk("walk: unknown endpoint '" + endpoint + "'");
    }
    step.camera = endpoint == "camera";
    if (again) step.pages = ExpandMap(s.if_contains("picksAgain"), account);
    if (const json::value* camera = s.if_contains("startsCamera")) {
      if (!camera->is_string()) throw EWalk("walk: startsCamera is not a role");
      step.check.cameraStart = Control(camera->get_string());
    }
    step.check.shows = Shows(s, step.label, account);
    // Comes after the reading above, so that mistakes in a left-out step throw too, and before
    // typed is moved, so that its texts wait for the next step.
    if (skipped) continue;
    step.texts = std::move(typed);
    // Emptied so that no text is sent with two steps.
    typed = {};
    steps.push_back(std::move(step));
  }
  return steps;
}

std::vector<TStep> TWalkPlan::WalkSteps(const TAccount& account, bool again) const {
  return Steps(account, again, nullptr);
}

// Keeps the walk's order, not the list's. The counts must agree: three labels of which one is
// misspelt find two steps and throw.
std::vector<TStep> TWalkPlan::LoginSteps(const TAccount& account) const {
  std::vector<std::string> only;
  for (const json::value& label : Array(walk_, "loginOnly")) {
    if (!label.is_string()) throw EWalk("walk: loginOnly names steps by their labels");
    only.emplace_back(label.get_string());
  }
  std::vector<TStep> steps = Steps(account, false, &only);
  if (steps.size() != only.size()) throw EWalk("walk: loginOnly names a step the walk has not");
  return steps;
}

TAccount TWalkPlan::Account(const std::string& name) const {
  const json::object& accounts = Object(walk_, "accounts");
  if (!accounts.contains(name)) throw EWalk("walk: no account '" + name + "'");
  const json::object& a = Object(accounts, name);
  return {.user = String(a, "user"),
          .password = String(a, "password"),
          .job = String(a, "job"),
          .name = String(a, "name"),
          .customer = String(a, "customer")};
}

// Makes account number k: with k 7, "user{k}" becomes "user7". Job and customer are the base
// account's for the whole crowd.
TAccount TWalkPlan::Crowd(unsigned k, const TAccount& base) const {
  const json::object& crowd = Object(walk_, "crowd");
  auto fill = [&](std::string_view key) {
    return Fill(String(crowd, key), [&](std::string_view name) -> std::string {
      if (name != "k") throw EWalk("walk: a crowd account knows only {k}, not {" + std::string(name) + "}");
      return std::to_string(k);
    });
  };
  return {.user = fill("user"),
          .password = fill("password"),
          .job = base.job,
          .name = fill("first") + " " + fill("last"),
          .customer = base.customer};
}

// Field and panel are control names by now, not roles, so they match the keys of TPageState.
void ShowTyped(const TStep& step, TPageState& state) {
  for (const auto& [field, text] : step.texts) state.Set(field, "text", text);
  for (const auto& [panel, sheet] : step.pages) state.Set(panel, "activePage", sheet);
}

}  // namespace bench
