#include "data/TFreeTdsConfig.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "rtl/SysUtils.h"
#include "data/TConnectionSettings.h"

namespace data {
namespace {

// freetds.conf reads a line into 256 bytes; "\tca file = " and the line break take 12.
constexpr std::size_t kMaxValue = 240;
// A process has one target; a few more (tests) are fine, an endless stream of new ones is a fault.
constexpr std::size_t kMaxSections = 64;
// Where the CA file is "system": FreeTDS's word for the system's store.
constexpr const char* kSystemStore = "system";

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp && *tmp) ? tmp : "/tmp";
}

}  // namespace

TFreeTdsConfig& TFreeTdsConfig::Instance() {
  static TFreeTdsConfig config;
  return config;
}

TFreeTdsConfig::TFreeTdsConfig() {
  std::string pattern = TempFolder() + "/jobimages-freetds-XXXXXX";
  // mkdtemp makes the folder 0700: no one else can put a file of theirs in its place.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw rtl::Exception("cannot make a folder for FreeTDS's configuration in " + TempFolder() + ": " +
                         std::strerror(errno));
  }
  folder_ = pattern;
  path_ = folder_ + "/freetds.conf";
  Write();
  // Sections not in this file are still looked up in the user's and the system's freetds.conf.
  ::setenv("FREETDSCONF", path_.c_str(), 1);
}

TFreeTdsConfig::~TFreeTdsConfig() {
  std::error_code ignored;  // a file left in a temp folder is no harm
  std::filesystem::remove_all(folder_, ignored);
}

void TFreeTdsConfig::CheckValue(const std::string& variable, const std::string& value) {
  // freetds.conf ends a value at ';' or '#' and at the line's end, and folds runs of blanks.
  const bool folds = value.find("  ") != std::string::npos || value.starts_with(' ') || value.ends_with(' ');
  if (value.find_first_of(";#\r\n\t\f\v") != std::string::npos || value.find('\0') != std::string::npos || folds ||
      value.size() > kMaxValue) {
    throw rtl::Exception(variable + " cannot be written into FreeTDS's configuration (no ';', '#', line break, "
                         "tab or doubled blank; at most 240 characters)");
  }
}

std::string TFreeTdsConfig::Section(const TConnectionSettings& s) {
  CheckValue("JOBIMAGES_DB_SERVER", s.server);
  CheckValue("JOBIMAGES_DB_CA_FILE", s.caFile);
  const std::string key = s.server + "\n" + std::to_string(s.port) + "\n" + s.caFile;
  std::lock_guard lock(mutex_);
  if (auto found = byTarget_.find(key); found != byTarget_.end()) return found->second;
  if (byTarget_.size() >= kMaxSections) {
    throw rtl::Exception("more than " + std::to_string(kMaxSections) + " verified FreeTDS targets in one process");
  }
  const std::string name = "jobimages-" + std::to_string(byTarget_.size() + 1);
  sections_[name] = "\thost = " + s.server + "\n\tport = " + std::to_string(s.port) +
                    "\n\tencryption = require\n\tca file = " + (s.caFile.empty() ? kSystemStore : s.caFile) +
                    "\n\tcheck certificate hostname = yes\n";
  Write();
  byTarget_[key] = name;
  return name;
}

void TFreeTdsConfig::Write() const {
  // A connect on another thread may read the file now: it sees the old one or the new one whole.
  const std::string next = path_ + ".next";
  {
    std::ofstream out(next, std::ios::trunc);
    out << "# Written by jobimages for its verified links to SQL Server; removed when it exits.\n";
    for (const auto& [name, lines] : sections_) out << "[" << name << "]\n" << lines;
    if (!out.flush()) throw rtl::Exception("cannot write FreeTDS's configuration " + next);
  }
  std::error_code error;
  std::filesystem::rename(next, path_, error);
  if (error) throw rtl::Exception("cannot write FreeTDS's configuration " + path_ + ": " + error.message());
}

}  // namespace data
