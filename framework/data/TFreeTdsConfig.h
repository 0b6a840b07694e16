#pragma once
// FreeTDS 1.3 takes a CA file and the host-name check only from a freetds.conf section, not
// from the connection string. This is the process's own such file, in a private folder that
// FREETDSCONF names: one section per verified target, written before its first connect.
// It holds no secret (host, port, CA file); it is removed at exit.
#include <map>
#include <mutex>
#include <string>

namespace data {

struct TConnectionSettings;

class TFreeTdsConfig {
 public:
  // The one file of the process, made when a verified FreeTDS link is first asked for. Its
  // first use sets FREETDSCONF: make it before other threads read the environment (the
  // program does, as it reads its settings).
  static TFreeTdsConfig& Instance();

  // The section for a verified link to settings' server, written when new. Throws
  // rtl::Exception when a value cannot be written as freetds.conf reads it.
  std::string Section(const TConnectionSettings& settings);
  // Throws rtl::Exception (naming the variable) when value cannot stand in freetds.conf.
  static void CheckValue(const std::string& variable, const std::string& value);

  const std::string& Path() const { return path_; }

 private:
  TFreeTdsConfig();
  ~TFreeTdsConfig();
  void Write() const;

  std::string folder_;
  std::string path_;
  std::mutex mutex_;
  std::map<std::string, std::string> sections_;  // section name to its lines
  std::map<std::string, std::string> byTarget_;  // host, port and CA file to section name
};

}  // namespace data
