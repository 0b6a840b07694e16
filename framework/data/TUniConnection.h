#pragma once
// One ODBC connection (unixODBC). Closed when created; opened by SetConnected(true).
#include <memory>
#include <string>

#include "TConnectionSettings.h"

namespace data {

class TUniConnection {
 public:
  explicit TUniConnection(TConnectionSettings settings);
  ~TUniConnection();  // disconnects; nothing is committed or rolled back
  TUniConnection(const TUniConnection&) = delete;
  TUniConnection& operator=(const TUniConnection&) = delete;

  // true: connects (does nothing when already open); false: disconnects.
  // Throws rtl::EDatabaseError with the driver's diagnostics joined by line breaks.
  void SetConnected(bool on);
  bool Connected() const;
  // How many times a connection has actually been opened (tests check reuse).
  int ConnectCount() const;

  const TConnectionSettings& Settings() const;

  struct Impl;  // ODBC handles; used by TUniQuery
  Impl& impl();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace data
