#pragma once
// One ODBC connection. Closed when created; opened by SetConnected(true). It belongs to
// no thread: any thread may use or close it, one at a time.
#include <functional>
#include <memory>
#include <string>

#include "data/TConnectionSettings.h"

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

  // For tests only: hook runs on the closing thread before every close (SetConnected(false)
  // and the destructor, open or not), e.g. to make closes slow. An empty hook removes it.
  static void SetCloseHookForTests(std::function<void()> hook);

  struct Impl;  // ODBC handles; used by TUniQuery
  Impl& impl();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace data
