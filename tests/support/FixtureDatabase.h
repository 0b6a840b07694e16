#pragma once
// A fresh SQLite copy of the test database (tests/fixtures/schema.sql and seed.sql) in a
// temporary folder of its own, removed with the object.
#include <filesystem>
#include <string>

#include "data/TConnectionSettings.h"

namespace test_support {

class FixtureDatabase {
 public:
  FixtureDatabase();  // throws std::runtime_error when the database cannot be built
  ~FixtureDatabase();
  FixtureDatabase(const FixtureDatabase&) = delete;
  FixtureDatabase& operator=(const FixtureDatabase&) = delete;

  const std::filesystem::path& path() const { return file_; }
  // Settings that reach this database through the SQLite3 ODBC driver.
  data::TConnectionSettings settings() const;
  // Runs SQL directly (not through ODBC), e.g. to drop a table; throws std::runtime_error.
  void Execute(const std::string& sql) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

}  // namespace test_support
