#pragma once
// The server could not start: a bad option, a port in use, certificate files that do not load.
// The message names the cause; the process reports it and exits non-zero.
#include "rtl/SysUtils.h"

namespace web {

class EStartError : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
  const char* ClassName() const noexcept override { return "EStartError"; }
};

}  // namespace web
