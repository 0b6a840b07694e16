// jobimages-load: many browsers walk the page at once, checking every answer.
#include <iostream>
#include <stdexcept>

#include "TLoadOptions.h"
#include "TLoadRun.h"

// Parses the arguments, then either prints the usage and returns 0 or returns the load run's own
// result; an invalid argument or a standard exception from the run goes to standard error and
// gives 2.
int main(int argc, char** argv) {
  bench::TLoadOptions options;
  try {
    options = bench::TLoadOptions::Parse({argv + 1, argv + argc});
  } catch (const std::invalid_argument& e) {
    std::cerr << "jobimages-load: " << e.what() << "\n";
    return 2;
  }
  if (options.help) {
    std::cout << bench::TLoadOptions::Usage();
    return 0;
  }
  try {
    return bench::TLoadRun(options).Run();
  } catch (const std::exception& e) {
    std::cerr << "jobimages-load: " << e.what() << "\n";
    return 2;
  }
}
