/*
 * Runs the load test: many coroutines act as browsers against one server, check each answer and
 * measure the time it takes. Run goes through the phases in order: background sessions are made,
 * the browsers walk or fetch an asset, the background sessions are closed, and the report is
 * printed. RunPhase spreads a phase's coroutines over the client threads and returns when all have
 * ended. Requests go through Call, which turns connection errors into TFailure; an exception that
 * leaves a coroutine reaches Fail, which makes the other loops stop at their next check.
 * Coroutines write to slots of their own where they can, and share the rest through atomics or
 * failureLock_.
 */
#include "TLoadRun.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Connections that make the background sessions: enough to make thousands in seconds, few
// enough not to count as load of their own.
constexpr unsigned kBackgroundConnections = 64;
// Most client threads by default: past this the client takes cores the server needs.
constexpr unsigned kMaxDefaultThreads = 8;
// The client counts as a possible limit once it uses this share of its threads' cores.
constexpr double kBusyClientShare = 0.8;
// How much of an unexpected answer is printed.
constexpr std::size_t kShownBody = 600;

// As the page retries an event: quietly after 1, 2 and 4 s; past that the walk has failed.
constexpr std::array<std::chrono::milliseconds, 3> kRetryPauses{std::chrono::milliseconds(1000),
                                                                 std::chrono::milliseconds(2000),
                                                                 std::chrono::milliseconds(4000)};

// These two serve both as the labels latencies are recorded under and as the list Report gives to
// Summaries to keep out of "all events", so both uses must stay the same text.
const std::string kPageLabel = "GET /m";
const std::string kCloseLabel = "close";

// A request or an answer that went wrong in a way the run can report. Walker catches this type
// alone when it keeps going; any other exception still ends the run.
struct TFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Shorten(const std::string& body) {
  return body.size() <= kShownBody ? body : body.substr(0, kShownBody) + "...";
}

// Half the cores, within 1 to kMaxDefaultThreads: 6 cores give 3 threads, 32 give 8.
// hardware_concurrency may return 0 when the count is unknown, which is taken as one core and,
// through the clamp, gives one thread.
unsigned DefaultThreads() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1u, kMaxDefaultThreads);
}

}  // namespace

// What one loaded page knows. OpenPage fills it and starts it afresh, SendStep advances it, and
// ClosePage reads it. It belongs to a single coroutine, so it takes no lock.
struct TLoadRun::TBrowser {
  TBoot boot;
  TPageState state;
  std::int64_t seq = 0;
  std::string held;  // the page's sealed state, from the last answer that carried one
};

namespace {

// The answer's "resume" as the page keeps it: a new state, null to forget, or as it was.
void KeepState(const std::string& body, std::string& held) {
  // Found by searching the text instead of parsing the answer again. This relies on the field
  // being written without a space after the colon, and on a state that holds no escaped quotes.
  constexpr std::string_view kField = "\"resume\":";
  std::size_t at = body.find(kField);
  if (at == std::string::npos) return;
  at += kField.size();
  // Anything but a string here, such as null, makes the page forget its state.
  if (body.compare(at, 1, "\"") != 0) return held.clear();
  std::size_t end = body.find('"', at + 1);
  // With "resume":"ab" at the start of the body, at is 9 (the opening quote) and end is 12, so the
  // two characters from 10 are kept. Without a closing quote the old state stays.
  if (end != std::string::npos) held = body.substr(at + 1, end - at - 1);
}

}  // namespace

// Prepares all that the coroutines later share without a lock: targets_, the TLS context and
// accounts_. Clients hold a reference to their target, so targets_ must not change once a phase
// runs. A bad address throws from here, before any request is made.
TLoadRun::TLoadRun(const TLoadOptions& options)
    : options_(options), threads_(options.threads ? options.threads : DefaultThreads()) {
  TTarget target;
  target.endpoint = {asio::ip::make_address(options.host), options.tls ? options.httpsPort : options.httpPort};
  target.host = options.host + ":" + std::to_string(target.endpoint.port());
  target.tls = options.tls;
  if (!options.source.empty()) target.source = asio::ip::make_address(options.source);
  target.timeout = std::chrono::milliseconds(static_cast<long long>(options.timeout * 1000));
  if (options.sources > 1) {
    auto first = target.source ? target.source->to_v4().to_uint() : asio::ip::make_address_v4("127.0.0.1").to_uint();
    for (unsigned i = 0; i < options.sources; ++i) {
      target.source = asio::ip::address_v4(first + i);
      targets_.push_back(target);
    }
  } else {
    targets_.push_back(target);
  }
  // Loopback against the server's own development certificate: nothing to verify.
  tls_.set_verify_mode(asio::ssl::verify_none);
  TWalkPlan plan = TWalkPlan::Load(options.walk);
  TAccount base = plan.Account("demo");
  // Lays the account fields given on the command line over the demo account's; an empty one keeps
  // the walk's value. This must come before the steps are made below, as they are built from the
  // finished account.
  for (auto [field, given] : {std::pair{&base.user, &options.account.user}, {&base.password, &options.account.password},
                              {&base.job, &options.account.job}, {&base.name, &options.account.name},
                              {&base.customer, &options.account.customer}}) {
    if (!given->empty()) *field = *given;
  }
  auto add = [&](const TAccount& account) {
    // The steps are worked out once per account: a walk on a fresh page, a walk on a page already
    // used, and the login alone for background sessions.
    accounts_.push_back({plan.WalkSteps(account, false), plan.WalkSteps(account, true), plan.LoginSteps(account)});
  };
  if (options.accounts == 0) add(base);
  // Crowd accounts count from 1, so with accounts at 0 this loop does nothing and base is the one
  // entry. Either way accounts_ is never empty, which NextAccount's remainder needs.
  for (unsigned k = 1; k <= options.accounts; ++k) add(plan.Crowd(k, base));
}

// Hands out the accounts in turn across all threads: with three, successive calls get 0, 1, 2, 0.
// Relaxed order is enough, since the counter guards no other data and accounts_ no longer changes.
const TLoadRun::TAccountWalks& TLoadRun::NextAccount() {
  return accounts_[nextAccount_.fetch_add(1, std::memory_order_relaxed) % accounts_.size()];
}

// Ends the run with this reason. The first caller wins; later failures are often just consequences
// and are dropped. Setting failed_ makes More return false, so that the other browsers stop after
// their current walk.
void TLoadRun::Fail(const std::string& what) {
  std::lock_guard lock(failureLock_);
  if (failed_.exchange(true)) return;
  failure_ = what;
}

// Counts a failed walk without setting failed_, so the run goes on. The first text is kept for the
// message at the end.
void TLoadRun::Note(const std::string& what) {
  failedWalks_.fetch_add(1);
  std::lock_guard lock(failureLock_);
  if (failure_.empty()) failure_ = what;
}

// Asked between walks, never inside one, so a walk under way at the deadline is still finished and
// the phase may last a little longer than the duration. With rounds at 10, done runs from 0 to 9.
bool TLoadRun::More(unsigned done) const {
  if (failed_) return false;
  if (options_.duration) return Clock::now() < deadline_;
  return done < options_.rounds;
}

// Runs the given number of coroutines to their end and measures the time and CPU they took.
// Coroutine i lives on context i % threads_, and each context has one thread, so a browser never
// moves between threads.
TLoadRun::TPhase TLoadRun::RunPhase(unsigned coroutines,
                                    const std::function<asio::awaitable<void>(unsigned)>& make) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned t = 0; t < threads_; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  for (unsigned i = 0; i < coroutines; ++i) {
    // Called when a coroutine ends. An exception is recorded here because, let out of the handler,
    // it would leave run() and end the whole process.
    asio::co_spawn(*contexts[i % threads_], make(i), [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        Fail(x.what());
      }
    });
  }
  TPhase phase;
  double serverBefore = TProcessSample::Read(options_.serverPid).cpuSeconds;
  double ownBefore = OwnCpuSeconds();
  auto start = Clock::now();
  std::vector<std::thread> threads;
  // The threads start after all the coroutines are queued: run() returns as soon as its context
  // has no work, so one started too early would leave at once. For the same reason the joins below
  // wait for exactly this phase's work.
  for (auto& c : contexts) threads.emplace_back([&c] { c->run(); });
  for (auto& t : threads) t.join();
  phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  phase.serverCpu = TProcessSample::Read(options_.serverPid).cpuSeconds - serverBefore;
  phase.ownCpu = OwnCpuSeconds() - ownBefore;
  return phase;
}

// Sends one request and times it, including opening a connection when Send needs one. Any HTTP
// answer counts, whatever its status; judging it is the caller's task. A connection error becomes
// a TFailure with the label and adds no latency.
asio::awaitable<TResponse> TLoadRun::Call(THttpClient& client, http::verb verb, const std::string& path,
                                          std::string body, const std::string& label, TLatencies* latencies) {
  auto start = Clock::now();
  std::string problem;
  try {
    TResponse response = co_await client.Send(verb, path, std::move(body));
    // Background sessions (no latencies kept) are not part of the load's figures.
    if (latencies) {
      latencies->Add(label, Clock::now() - start);
      requests_.fetch_add(1, std::memory_order_relaxed);
    }
    co_return response;
  } catch (const boost::system::system_error& e) {
    problem = label + ": " + e.code().message();
  }
  throw TFailure(problem);
}

// Loads a new page into browser. The new session counts its events from the start and has no
// sealed state yet, so what the previous page left is cleared.
asio::awaitable<void> TLoadRun::OpenPage(THttpClient& client, TBrowser& browser, TLatencies* latencies) {
  TResponse page = co_await Call(client, http::verb::get, "/m", "", kPageLabel, latencies);
  if (std::string p = CheckPage(page.status, page.body, browser.boot, browser.state); !p.empty()) {
    throw TFailure(kPageLabel + ": " + p + "\n  answer: " + Shorten(page.body));
  }
  browser.seq = 0;
  browser.held.clear();
}

// Sends one event as the page would, repeating it when the server can't be reached, then checks
// the answer against the step. Throws TFailure once the retries are used up or when the answer is
// not the expected one.
asio::awaitable<void> TLoadRun::SendStep(THttpClient& client, TBrowser& browser, const TStep& step,
                                         TLatencies* latencies) {
  ShowTyped(step, browser.state);
  // The number is raised once, before the loop, so each repeat of this event carries the same seq
  // and the server can tell it from a new one. The first event after OpenPage has seq 1.
  json::object body{{"session", browser.boot.session}, {"seq", ++browser.seq}, {"control", step.control},
                    {"event", step.event},           {"texts", step.texts}};
  if (!step.pages.empty()) body["pages"] = step.pages;
  const std::string& path = step.camera ? browser.boot.cameraPath : browser.boot.eventPath;
  TResponse answer;
  // Two separate allowances: tries counts the pauses taken, resumed the one repeat with the state.
  for (std::size_t tries = 0, resumed = 0;;) {
    std::string failure;
    try {
      answer = co_await Call(client, http::verb::post, path, json::serialize(body), step.label, latencies);
    } catch (const TFailure& f) {
      // The text is carried out of the handler because co_await is not allowed inside a catch
      // block, and the pause below needs it. Closing makes the next try open a new connection.
      failure = f.what();
      client.Close();
    }
    // An instance without the session: the same event again with the state, once.
    if (failure.empty() && answer.status == 404 && !browser.held.empty() && !resumed++) {
      // Stays in the body for later tries of this event as well. The repeat goes out without a
      // pause and uses up no retry; a second 404 falls through to CheckAnswer and fails there.
      body["resume"] = browser.held;
      resumed_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    bool unavailable = !failure.empty() || answer.status == 502 || answer.status == 503;
    // Three pauses allow four tries, with 1 + 2 + 4 = 7 seconds of waiting. After the last one a
    // connection error is thrown here, while a 502 or 503 leaves the loop and is reported by
    // CheckAnswer with its body.
    if (!unavailable || tries >= kRetryPauses.size()) {
      if (!failure.empty()) throw TFailure(failure);
      break;
    }
    retried_.fetch_add(1, std::memory_order_relaxed);
    asio::steady_timer pause(co_await asio::this_coro::executor, kRetryPauses[tries++]);
    co_await pause.async_wait(asio::use_awaitable);
  }
  KeepState(answer.body, browser.held);
  if (std::string p = CheckAnswer(answer.status, answer.body, browser.seq, step.check, browser.state); !p.empty()) {
    throw TFailure(step.label + ": " + p + "\n  answer: " + Shorten(answer.body));
  }
  // Counts events that passed their check, once each however many tries they took; requests_
  // counts the answers instead.
  if (latencies) events_.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> TLoadRun::ClosePage(THttpClient& client, TBrowser& browser, TLatencies* latencies) {
  json::object body{{"session", browser.boot.session}};
  // As the page's notice: with its state, so that an instance that never held the session ends it too.
  if (!browser.held.empty()) body["resume"] = browser.held;
  TResponse answer =
      co_await Call(client, http::verb::post, browser.boot.closePath, json::serialize(body), kCloseLabel, latencies);
  if (std::string p = CheckClose(answer.status); !p.empty()) {
    throw TFailure(kCloseLabel + ": " + p + "\n  answer: " + Shorten(answer.body));
  }
}

// One walk, on a new page or on the one kept from before. open tells the caller whether the page
// still has a session to close.
asio::awaitable<void> TLoadRun::WalkOnce(THttpClient& client, TBrowser& browser, bool& open, TLatencies* latencies) {
  // Read before open is set below, as it selects the steps: a page that has walked before takes
  // the again list. With churn on, each walk closes its page, so the first list is used each time.
  bool again = open;
  if (!open) co_await OpenPage(client, browser, latencies);
  open = true;
  const TAccountWalks& account = NextAccount();
  for (const TStep& step : again ? account.again : account.first) co_await SendStep(client, browser, step, latencies);
  if (options_.churn) {
    co_await ClosePage(client, browser, latencies);
    open = false;
  }
}

// One browser of the load phase, with its own connection, page and latency slot. The pointer into
// latencies_ stays valid because Run sizes the vector before the phase starts.
asio::awaitable<void> TLoadRun::Walker(unsigned index) {
  THttpClient client(co_await asio::this_coro::executor, targets_[index % targets_.size()], &tls_);
  TLatencies* latencies = &latencies_[index];
  TBrowser browser;
  bool open = false;
  for (unsigned done = 0; More(done); ++done) {
    if (!options_.keepGoing) {
      // A failure here leaves the coroutine and reaches Fail through RunPhase, which stops the
      // whole run.
      co_await WalkOnce(client, browser, open, latencies);
      walks_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    std::string failure;
    try {
      co_await WalkOnce(client, browser, open, latencies);
      walks_.fetch_add(1, std::memory_order_relaxed);
    } catch (const TFailure& f) {
      failure = f.what();
    }
    if (failure.empty()) continue;
    // As a user would: the page is loaded afresh, on a new connection.
    Note(failure);
    open = false;
    client.Close();
  }
  // A session kept for walking again ends with the run.
  if (open && !failed_) co_await ClosePage(client, browser, nullptr);
}

// Takes Walker's place when an asset is given: fetches the same path until More says stop. walks_
// then counts requests, and Report words it so.
asio::awaitable<void> TLoadRun::Fetcher(unsigned index) {
  THttpClient client(co_await asio::this_coro::executor, targets_[index % targets_.size()], &tls_);
  TLatencies* latencies = &latencies_[index];
  for (unsigned done = 0; More(done); ++done) {
    TResponse r = co_await Call(client, http::verb::get, options_.asset, "", "asset", latencies);
    // Stays 0 for the one call that stores the size; for the others the exchange fails and puts
    // the stored size here. If the first answer has 5000 bytes, a later one of 4900 meets expected
    // = 5000 and fails.
    std::uint64_t expected = 0;
    // The first answer sets the size every other must have.
    assetBytes_.compare_exchange_strong(expected, r.body.size());
    if (r.status != 200 || (expected && expected != r.body.size())) {
      throw TFailure("asset: HTTP " + std::to_string(r.status) + ", " + std::to_string(r.body.size()) + " bytes");
    }
    if (options_.newConnection) client.Close();
    walks_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Makes this coroutine's share of the background sessions and leaves them open. It takes each 64th
// number from index: with 100 sessions, coroutine 0 makes 0 and 64, and coroutine 40 makes just
// 40.
asio::awaitable<void> TLoadRun::Background(unsigned index) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<THttpClient> connection;
  unsigned total = options_.idle + options_.anonymous + options_.loggedIn;
  for (unsigned n = index; n < total && !failed_; n += kBackgroundConnections) {
    // Each session from the next source address, on a connection of its own when there are several.
    if (!connection || targets_.size() > 1) connection.emplace(executor, targets_[n % targets_.size()], &tls_);
    THttpClient& client = *connection;
    TBrowser browser;
    TResponse page = co_await Call(client, http::verb::get, "/m", "", kPageLabel, nullptr);
    // A refused page is counted, not fatal: a flood of pages is what some runs measure.
    if (page.status != 200) {
      backgroundRefused_.fetch_add(1);
      continue;
    }
    if (std::string p = CheckPage(page.status, page.body, browser.boot, browser.state); !p.empty()) {
      throw TFailure("background " + kPageLabel + ": " + p);
    }
    // Idle pages first, then the anonymous ones (the show only), then those that log in.
    if (n >= options_.idle + options_.anonymous) {
      for (const TStep& step : NextAccount().login) co_await SendStep(client, browser, step, nullptr);
    } else if (n >= options_.idle) {
      co_await SendStep(client, browser, NextAccount().login.front(), nullptr);
    }
    {
      // closePath_ is one string written from several threads, so it needs a lock; failureLock_ is
      // borrowed for it.
      std::lock_guard lock(failureLock_);
      closePath_ = browser.boot.closePath;
    }
    // The slot is this coroutine's own, so no lock is needed. The number is kept so that
    // EndBackground can close the session from the same source address.
    backgroundSessions_[index].push_back({browser.boot.session, n});
    backgroundMade_.fetch_add(1);
  }
}

// Closes the sessions that Background made under the same index. It reads closePath_ without the
// lock, because the threads that wrote it were joined when their phase ended.
asio::awaitable<void> TLoadRun::EndBackground(unsigned index) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<THttpClient> connection;
  for (const auto& [session, n] : backgroundSessions_[index]) {
    if (!connection || targets_.size() > 1) connection.emplace(executor, targets_[n % targets_.size()], &tls_);
    THttpClient& client = *connection;
    json::object body{{"session", session}};
    TResponse r = co_await Call(client, http::verb::post, closePath_, json::serialize(body), kCloseLabel, nullptr);
    // 404: an idle page that outlived its first-event time-out is already gone.
    if (r.status != 204 && r.status != 404) throw TFailure("background close: HTTP " + std::to_string(r.status));
  }
}

// Returns the exit status: 0 when all went as expected, 1 after a fatal failure or any failed
// walk. The report is printed in either case.
int TLoadRun::Run() {
  // Taken before any session exists, as the base from which the report measures memory growth.
  if (options_.serverPid) serverStart_ = TProcessSample::Read(options_.serverPid);
  unsigned background = options_.idle + options_.anonymous + options_.loggedIn;
  if (background) {
    // Sized before the phase, since its coroutines index their slots from several threads and a
    // later resize would move them.
    backgroundSessions_.resize(kBackgroundConnections);
    RunPhase(kBackgroundConnections, [this](unsigned i) { return Background(i); });
    if (options_.serverPid) serverBackground_ = TProcessSample::Read(options_.serverPid);
  }
  latencies_.resize(options_.browsers);
  if (options_.duration) {
    // Set after the background phase, so that making the sessions takes nothing from the load's
    // time.
    deadline_ = Clock::now() + std::chrono::milliseconds(static_cast<long long>(*options_.duration * 1000));
  }
  // If the background phase failed, failed_ is already set: the browsers find More false at once
  // and the run goes straight on to the report.
  TPhase load = RunPhase(options_.browsers, [this](unsigned i) {
    return options_.asset.empty() ? Walker(i) : Fetcher(i);
  });
  // Remembered before the closing phase, which may set failed_ as well, so that the message below
  // can tell which of the two failed.
  bool loadFailed = failed_;
  if (background && options_.endBackground && !failed_) {
    RunPhase(kBackgroundConnections, [this](unsigned i) { return EndBackground(i); });
  }
  Report(load);
  if (failedWalks_) {
    std::cerr << "FAILED: " << failedWalks_ << " walks; the first: " << failure_ << "\n";
    return 1;
  }
  if (failed_) {
    std::cerr << "FAILED" << (loadFailed ? "" : " (ending the background sessions)") << ": " << failure_ << "\n";
    return 1;
  }
  return 0;
}

// Prints the figures for a reader, and collects the same ones in a JSON object for the RESULT
// line.
void TLoadRun::Report(const TPhase& load) {
  const bool walking = options_.asset.empty();
  std::printf("jobimages-load: %u %s over %s, %s, %u client threads, %zu account%s\n", options_.browsers,
              walking ? "browsers" : "connections", options_.tls ? "https" : "http",
              walking ? (options_.churn ? "churn on" : "churn off")
                      : (options_.newConnection ? "a new connection per request" : "keep-alive"),
              threads_, accounts_.size(), accounts_.size() == 1 ? "" : "s");
  double walksPerSecond = walks_ / load.seconds;
  if (walking) {
    std::printf("walks: %lu in %.2f s = %.1f walks/s (%lu failed); events: %lu = %.0f events/s; requests %lu\n",
                static_cast<unsigned long>(walks_.load()), load.seconds, walksPerSecond,
                static_cast<unsigned long>(failedWalks_.load()),
                static_cast<unsigned long>(events_.load()), events_ / load.seconds,
                static_cast<unsigned long>(requests_.load()));
  } else {
    std::printf("requests: %lu in %.2f s = %.0f requests/s, %lu bytes each\n",
                static_cast<unsigned long>(walks_.load()), load.seconds, walksPerSecond,
                static_cast<unsigned long>(assetBytes_.load()));
  }
  TLatencies all;
  // Moves the browsers' figures out of latencies_, so Report can run once per load.
  for (TLatencies& l : latencies_) all.Merge(std::move(l));
  std::printf("  %-18s %9s %9s %9s %9s\n", "latency ms", "count", "p50", "p99", "max");
  json::object result{{"walks", walks_.load()},          {"seconds", load.seconds},
                      {"per_second", walksPerSecond},    {"events_per_second", events_ / load.seconds},
                      {"failed_walks", failedWalks_.load()},
                      {"events_retried", retried_.load()},   {"events_resumed", resumed_.load()},
                      {"failed", failure_.empty() ? json::value(nullptr) : json::value(failure_)}};
  json::object latency;
  for (const auto& s : all.Summaries({kPageLabel, kCloseLabel})) {
    std::printf("  %-18s %9zu %9.2f %9.2f %9.2f\n", s.label.c_str(), s.count, s.p50, s.p99, s.max);
    latency[s.label] = {{"count", s.count}, {"p50", s.p50}, {"p99", s.p99}, {"max", s.max}};
  }
  result["latency"] = std::move(latency);
  // Must come before the RESULT line, because it adds the CPU and memory fields to the object
  // printed there.
  ReportProcesses(load, result);
  std::printf("RESULT %s\n", json::serialize(result).c_str());
  std::fflush(stdout);
}

void TLoadRun::ReportProcesses(const TPhase& load, json::object& result) {
  ReportClient(load, result);
  if (options_.serverPid) ReportServer(load, result);
}

void TLoadRun::ReportClient(const TPhase& load, json::object& result) {
  // CPU seconds per second of load: 12 s of CPU in a phase of 10 s is 1.2 cores.
  double ownCores = load.ownCpu / load.seconds;
  std::printf("client: %.2f cores of its %u threads\n", ownCores, threads_);
  result["client_cores"] = ownCores;
  // With 4 threads the warning starts at 3.2 cores. Beyond that the latencies may show the
  // client's own queueing instead of the server's.
  if (ownCores >= kBusyClientShare * threads_) {
    std::printf("WARNING: the client was busy on %.2f of %u threads: it may be the limit; raise --threads\n",
                ownCores, threads_);
  }
  unsigned background = options_.idle + options_.anonymous + options_.loggedIn;
  if (background) {
    std::printf("background: %u of %u sessions made (%u idle, %u anonymous, %u logged in asked), %u pages refused\n",
                backgroundMade_.load(), background, options_.idle, options_.anonymous, options_.loggedIn,
                backgroundRefused_.load());
    result["background_made"] = backgroundMade_.load();
    result["background_refused"] = backgroundRefused_.load();
  }
}

// Runs after the background sessions are closed, if they were, so the memory shown as "now" may
// already be without them. The CPU figure covers the load phase alone.
void TLoadRun::ReportServer(const TPhase& load, json::object& result) {
  TProcessSample end = TProcessSample::Read(options_.serverPid);
  double serverCores = load.serverCpu / load.seconds;
  std::printf("server pid %d: %.2f cores during the load, RSS %.1f MiB at the start, %.1f MiB now (peak %.1f MiB), "
              "%ld threads\n",
              options_.serverPid, serverCores, serverStart_.rssKiB / 1024.0, end.rssKiB / 1024.0,
              end.peakKiB / 1024.0, end.threads);
  result["server_cores"] = serverCores;
  result["rss_start_kib"] = serverStart_.rssKiB;
  result["rss_end_kib"] = end.rssKiB;
  result["rss_peak_kib"] = end.peakKiB;
  // Without a session made there is nothing to divide by. The growth is taken between the start
  // and the end of the background phase, before the load: 20480 KiB over 1000 sessions is about
  // 20.5 KiB each.
  if (backgroundMade_) {
    double each = static_cast<double>(serverBackground_.rssKiB - serverStart_.rssKiB) / backgroundMade_;
    std::printf("background sessions: RSS +%.1f MiB, %.1f KiB each\n",
                (serverBackground_.rssKiB - serverStart_.rssKiB) / 1024.0, each);
    result["background_kib_each"] = each;
  }
  if (options_.settle > 0) {
    // Blocks the main thread, which is harmless as the phases' threads have all been joined. The
    // RESULT line comes after this wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(options_.settle * 1000)));
    TProcessSample settled = TProcessSample::Read(options_.serverPid);
    std::printf("after %.0f s: RSS %.1f MiB (%+.1f MiB from the start)\n", options_.settle,
                settled.rssKiB / 1024.0, (settled.rssKiB - serverStart_.rssKiB) / 1024.0);
    result["rss_settled_kib"] = settled.rssKiB;
  }
}

}  // namespace bench
