/*
 * Runs the Python TDS server as a child process and steers it over a socket pair that serves as
 * the child's stdin and stdout. The constructor spawns it and waits for a line with its port,
 * which settings() then passes on to the driver. Later commands go out as single lines, each
 * answered by one line before the call returns. All reading goes through ReadLine, which keeps
 * surplus bytes in buffered_ for the next call. The destructor ends the child and reaps it before
 * closing the socket.
 */
#include "TdsServer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; the child inherits the whole environment through
// it.
extern char** environ;

namespace test_support {
namespace {

// The interpreter with Debian's modules, whatever python3 is first on PATH.
constexpr const char* kPython = "/usr/bin/python3";
// The name the server expects in the login; another is refused with error 4060.
constexpr const char* kDatabase = "JobImages";
// How long the server may take to start and print its port, or to answer a command.
constexpr int kAnswerMilliseconds = 10'000;
// How long the server may take to exit after SIGTERM before it is killed.
constexpr auto kExitWait = std::chrono::seconds(5);

// These words go to the script both as the --mode argument and in the "mode" command, so a new
// mode needs its word here and in the script.
const char* ModeName(TdsServer::Mode mode) {
  switch (mode) {
    case TdsServer::Mode::Refuse: return "refuse";
    case TdsServer::Mode::Hang: return "hang";
    case TdsServer::Mode::Drop: return "drop";
    case TdsServer::Mode::Stall: return "stall";
    case TdsServer::Mode::Normal: break;
  }
  return "normal";
}

// Only waits, so the caller sends SIGTERM first. It looks every 20 ms until the time is up, then
// kills the child and reaps it without a limit.
void WaitOrKill(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Zero means the child is still running. Its pid means it has just been reaped, and -1 that
    // there is no such child to wait for; both end the wait.
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Starts the server with one socket as its stdin and stdout; returns our end.
pid_t Spawn(std::vector<std::string> args, int& control) {
  int ends[2];
  // Close-on-exec, so that servers started later do not hold this one's socket open.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not inherit close-on-exec, so the child keeps the socket as stdin
  // and stdout while both original descriptors close.
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  // Holds pointers into the strings of args, which must therefore stay unchanged until posix_spawn
  // has returned.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  // The parent's copy of the child's end is closed right after this as well. If it stayed open,
  // recv would never report the end of the stream when the child dies.
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (failed != 0) {
    ::close(ends[0]);
    throw std::system_error(failed, std::generic_category(), "posix_spawn " + std::string(kPython));
  }
  control = ends[0];
  return pid;
}

}  // namespace

// Leaves the TLS and capture options empty, so the script gets no arguments for them.
TdsServer::TdsServer(std::string sqlitePath, Mode mode, std::string user, std::string password)
    : TdsServer(std::move(sqlitePath), Options{.mode = mode, .user = std::move(user), .password = std::move(password)}) {}

// The credentials are moved into the members here, so the body has to read user_ and password_ and
// no longer the options.
TdsServer::TdsServer(std::string sqlitePath, Options options)
    : user_(std::move(options.user)), password_(std::move(options.password)) {
  const std::filesystem::path script = std::filesystem::path(JOBIMAGES_FIXTURES) / "tds_server.py";
  // The interpreter's path appears here as argv[0]; Spawn names the program to run separately.
  std::vector<std::string> args = {kPython,         script.string(),       "--db",     std::move(sqlitePath),
                                   "--mode",        ModeName(options.mode), "--database", kDatabase,
                                   "--user",        user_,                  "--password", password_};
  if (!options.tlsCert.empty()) args.insert(args.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
  if (!options.captureFile.empty()) args.insert(args.end(), {"--capture", options.captureFile});
  pid_ = Spawn(std::move(args), control_);
  // A throwing constructor gets no destructor call, so from here on each failure must stop the
  // child and close the socket itself. That includes a port that stoi cannot read.
  try {
    const std::string line = ReadLine();
    // rfind with position 0 tests only the start of the line. From "PORT 40123" the number is then
    // read after the five characters of the prefix.
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("unexpected first line: " + line);
    port_ = std::stoi(line.substr(5));
  } catch (const std::exception& e) {
    ::kill(pid_, SIGTERM);
    WaitOrKill(pid_);
    ::close(control_);
    throw std::runtime_error(std::string("the TDS test server did not start: ") + e.what());
  }
}

TdsServer::~TdsServer() {
  ::kill(pid_, SIGTERM);
  // Also reaps the child, so that no zombie is left for the rest of the test run.
  WaitOrKill(pid_);
  ::close(control_);
}

data::TConnectionSettings TdsServer::settings() const {
  data::TConnectionSettings s;
  s.driver = "FreeTDS";
  s.server = "127.0.0.1";
  s.port = port_;
  s.database = kDatabase;
  s.user = user_;
  s.password = password_;
  return s;
}

void TdsServer::DropNextStatement() { Command("drop"); }

void TdsServer::SetMode(Mode mode) { Command(std::string("mode ") + ModeName(mode)); }

// Sends one line and waits for its answer, so a test that goes on afterwards knows the server has
// acknowledged the change. An answer other than "OK" becomes an exception that quotes it.
void TdsServer::Command(const std::string& line) {
  const std::string text = line + "\n";
  // MSG_NOSIGNAL: a server that died is an exception here, not SIGPIPE for the test program.
  if (::send(control_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("the TDS test server is gone");
  }
  const std::string answer = ReadLine();
  if (answer != "OK") throw std::runtime_error("the TDS test server refused '" + line + "': " + answer);
}

// Returns the next line without its line break. The deadline covers the whole line, so a server
// that trickles single bytes cannot stretch the wait.
std::string TdsServer::ReadLine() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMilliseconds);
  for (auto end = buffered_.find('\n'); end == std::string::npos; end = buffered_.find('\n')) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{control_, POLLIN, 0};
    // The time left is tested first, because poll takes a negative timeout as "wait forever". A
    // timeout and a poll error both end up as no answer.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("no answer from the TDS test server");
    }
    char chunk[256];
    const ssize_t got = ::recv(control_, chunk, sizeof chunk, 0);
    // Zero means the child has closed its end, usually by exiting; negative is a socket error.
    if (got <= 0) throw std::runtime_error("the TDS test server closed its output");
    buffered_.append(chunk, static_cast<size_t>(got));
  }
  const auto end = buffered_.find('\n');
  std::string line = buffered_.substr(0, end);
  // Removes the line and its break but keeps what follows. With "OK\nPO" in the buffer the call
  // returns "OK" and leaves "PO" for the next one.
  buffered_.erase(0, end + 1);
  return line;
}

}  // namespace test_support
