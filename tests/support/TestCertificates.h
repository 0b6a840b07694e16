#pragma once
// Certificates for TLS tests, made afresh with the openssl command in a temporary folder of
// their own (removed with the object): two roots, and server certificates signed by the first.
#include <filesystem>
#include <string>

namespace test_support {

class TestCertificates {
 public:
  TestCertificates();  // throws std::runtime_error when openssl fails
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::string root() const { return (folder_ / "root.pem").string(); }
  // A root that signed none of the certificates here.
  std::string otherRoot() const { return (folder_ / "other-root.pem").string(); }
  // Signed by root(), for 127.0.0.1 and localhost.
  std::string serverCert() const { return (folder_ / "server.pem").string(); }
  std::string serverKey() const { return (folder_ / "server.key").string(); }
  // Signed by root(), for another name only (db.elsewhere.test).
  std::string otherNameCert() const { return (folder_ / "other-name.pem").string(); }
  std::string otherNameKey() const { return (folder_ / "other-name.key").string(); }

 private:
  std::filesystem::path folder_;
};

}  // namespace test_support
