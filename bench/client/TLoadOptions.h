#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "TWalkPlan.h"

namespace bench {

struct TLoadOptions {
  std::string host = "127.0.0.1";
  unsigned short httpPort = 8078;
  unsigned short httpsPort = 8077;
  bool tls = false;
  std::string source;  // local address to connect from; empty: any
  unsigned sources = 1;  // connect from this many IPv4 addresses from source upward
  unsigned browsers = 50;
  unsigned threads = 0;  // 0: from the core count
  unsigned rounds = 10;
  std::optional<double> duration;  // seconds; replaces rounds
  bool churn = true;
  unsigned idle = 0;
  unsigned anonymous = 0;  // shown (their first event taken), nobody logging in
  unsigned loggedIn = 0;
  bool endBackground = true;
  double settle = 0;  // seconds to wait after the run before the last memory reading
  int serverPid = 0;
  double timeout = 60;
  std::string asset;  // a path to fetch instead of walking
  bool newConnection = false;
  bool keepGoing = false;  // a failed walk is counted and the browser loads a fresh page
  std::string walk = JOBIMAGES_WALK;  // the walk's description
  unsigned accounts = 0;  // 0: every walk logs in as account; N: the crowd's accounts 1 to N in turn
  TAccount account;  // an empty field: the walk's demo account's
  bool help = false;

  // Throws std::invalid_argument naming the option at fault.
  static TLoadOptions Parse(const std::vector<std::string>& args);
  static std::string Usage();
};

}  // namespace bench
