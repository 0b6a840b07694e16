#include "TestCertificates.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

namespace test_support {
namespace {

// Short-lived keys for one test run: small and quick to make.
constexpr const char* kKey = "-newkey rsa:2048 -nodes";

void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("making test certificates failed: " + command);
  }
}

}  // namespace

TestCertificates::TestCertificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "jobimages-certs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for test certificates");
  folder_ = pattern;
  // The folder is ours (mkdtemp), so its path holds no character the shell would read.
  const std::string in = "cd '" + folder_.string() + "' && ";
  Run(in + "openssl req -x509 " + kKey + " -days 2 -subj '/CN=Job Images test root' -keyout root.key -out root.pem");
  Run(in + "openssl req -x509 " + kKey + " -days 2 -subj '/CN=Another test root' -keyout other-root.key "
           "-out other-root.pem");
  for (const auto& [name, names] : {std::pair{"server", "IP:127.0.0.1,DNS:localhost"},
                                    std::pair{"other-name", "DNS:db.elsewhere.test"}}) {
    const std::string n = name;
    Run(in + "openssl req " + kKey + " -subj '/CN=" + n + "' -keyout " + n + ".key -out " + n + ".csr");
    Run(in + "printf 'subjectAltName=" + names + "\\n' > " + n + ".ext && openssl x509 -req -in " + n +
        ".csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 -extfile " + n + ".ext -out " + n + ".pem");
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;  // a leftover temp folder is no failure of the test
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace test_support
