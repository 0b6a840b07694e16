#pragma once
// The TDS test server (tests/fixtures/tds_server.py) as a child process: SQL Server's
// protocol answered from an SQLite file, for tests that go through the FreeTDS driver.
#include <sys/types.h>

#include <string>

#include "data/TConnectionSettings.h"

namespace test_support {

class TdsServer {
 public:
  // Normal answers; Refuse: nothing listens; Hang: accepts and never answers;
  // Drop: logs in, then cuts each connection in the middle of its first answer;
  // Stall: logs in, then reads statements and cancels and never answers them.
  enum class Mode { Normal, Refuse, Hang, Drop, Stall };

  struct Options {
    Mode mode = Mode::Normal;
    std::string user = "jobimages";
    std::string password = "tds-test-pw";
    // Both set: encryption is offered with this certificate and key (PEM).
    std::string tlsCert, tlsKey;
    // Set: every byte read from clients, as it arrived, is appended to this file.
    std::string captureFile;
  };

  // Serves the SQLite database at sqlitePath (e.g. a FixtureDatabase) on a free loopback
  // port, accepting only user/password. Throws std::runtime_error if it does not start.
  explicit TdsServer(std::string sqlitePath, Mode mode = Mode::Normal, std::string user = "jobimages",
                     std::string password = "tds-test-pw");
  TdsServer(std::string sqlitePath, Options options);
  ~TdsServer();  // SIGTERM, then waits for the process
  TdsServer(const TdsServer&) = delete;
  TdsServer& operator=(const TdsServer&) = delete;

  int port() const { return port_; }
  // FreeTDS on 127.0.0.1 at port(), the database name the server expects, user, password.
  data::TConnectionSettings settings() const;

  // Cuts the answer to the next statement on any connection, once.
  void DropNextStatement();
  // Changes the mode for connections and statements from now on.
  void SetMode(Mode mode);

 private:
  void Command(const std::string& line);
  std::string ReadLine();

  std::string user_;
  std::string password_;
  pid_t pid_ = -1;
  int control_ = -1;  // the child's stdin and stdout
  std::string buffered_;
  int port_ = 0;
};

}  // namespace test_support
