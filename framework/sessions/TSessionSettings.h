#pragma once
// What the session side needs: how long sessions live, how many at once, the pools that
// run their events, and how a session's module and form are made.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sessions/TSealer.h"
#include "ui/TUnimForm.h"

namespace web {

class TUniGUIMainModule;

// How long a session lives, and how many may live at once.
struct TSessionTimings {
  std::chrono::milliseconds idle{600000};       // no request for this long ends a session
  std::chrono::milliseconds firstEvent{30000};  // a page that never sends its first event
  std::chrono::milliseconds closeGrace{5000};   // after the browser says its window closed
  // Sessions counted (first event taken, until they end, the close grace included). A logged-in
  // session costs about 120 KiB on SQLite: 20,000 of them fit in 2.3 GiB. At the cap a closed
  // window or an anonymous session makes room; new pages get "unavailable" only when
  // logged-in sessions fill it.
  std::size_t maxSessions = 20000;
  // Sessions from one client address, made room for likewise: generous, since phones share
  // carrier addresses.
  std::size_t maxPerAddress = 1000;
  // Pages waiting for their first event, each well under 1 KB; past it the oldest goes, so a
  // flood of page loads never refuses a real user.
  std::size_t maxUnproven = 50000;
};

// What a browser is told to show for failures of its own requests.
struct TPageMessages {
  std::string unavailable;      // a request the server refused or that failed
  std::string connectionError;  // the connection is lost
  std::string retrying;         // while a request is repeated
};

struct TSessionSettings {
  TPageMessages messages;
  TSessionTimings timings;
  std::string instanceId;  // "" or a name put into session ids (a proxy can route by it)
  // Kept for older start options: handlers that touch no database run on the network threads.
  unsigned workers = DefaultWorkers();
  // Handlers declared as waiting on the database run here, as many at once.
  unsigned databaseWorkers = 64;
  // And this many more may wait for one of them: a friendly crowd's logins queue for a moment,
  // while past workers and queue an event fails at once ("server busy") instead of piling up
  // behind a hanging database.
  unsigned databaseQueue = 1024;

  static unsigned DefaultWorkers() { return std::max(2u, std::thread::hardware_concurrency()); }

  // Seals what browsers keep for the server (device proofs, resumable pages); shared by the
  // instances behind one balancer when it comes from a key file. Never null once the server starts.
  std::shared_ptr<const TSealer> sealer;

  std::function<std::unique_ptr<TUniGUIMainModule>()> createMainModule;
  std::function<std::unique_ptr<ui::TUnimForm>()> createForm;
};

}  // namespace web
