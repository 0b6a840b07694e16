// Writes every control kind's events and browser state as one JSON object on standard output.
#include <boost/json.hpp>
#include <iostream>

#include "ui/TKind.h"

int main() {
  std::cout << boost::json::serialize(ui::KindsJson()) << '\n';
  return 0;
}
