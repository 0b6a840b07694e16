/*
 * Builds a throwaway SQLite database from the schema and seed scripts and deletes it with the
 * object. The constructor makes a private folder and runs both scripts on a new file in it.
 * Execute runs further SQL through the same helper, which opens and closes a connection of its own
 * on each call, so no handle stays open between calls.
 */
#include "FixtureDatabase.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace test_support {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Run(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open(file.c_str(), &raw);
  // Owns the handle before the result is checked, because SQLite usually returns one even when
  // opening fails. The error text is read from it, and it must still be closed.
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (opened != SQLITE_OK) throw std::runtime_error("cannot open " + file.string() + ": " + sqlite3_errmsg(raw));
  char* error = nullptr;
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // Copied first, since the message belongs to SQLite and is freed on the next line.
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("SQL failed on " + file.string() + ": " + message);
  }
}

}  // namespace

FixtureDatabase::FixtureDatabase() {
  std::string pattern = (std::filesystem::temp_directory_path() / "jobimages-db-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and afterwards pattern holds
  // the real folder name.
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  folder_ = pattern;
  file_ = folder_ / "fixture.db";
  // The destructor does not run for an object whose constructor throws, so the folder has to be
  // removed here before the error goes on.
  try {
    const std::filesystem::path fixtures = JOBIMAGES_FIXTURES;
    // The schema goes first, so that the seed rows find their tables.
    Run(file_, ReadFile(fixtures / "schema.sql") + ReadFile(fixtures / "seed.sql"));
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

FixtureDatabase::~FixtureDatabase() {
  // A folder left behind in /tmp is harmless; a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

data::TConnectionSettings FixtureDatabase::settings() const {
  data::TConnectionSettings s;
  s.sqlitePath = file_.string();
  return s;
}

void FixtureDatabase::Execute(const std::string& sql) const { Run(file_, sql); }

}  // namespace test_support
