// The link to SQL Server as each setting makes it, over the real FreeTDS driver against the
// TDS test server with and without TLS. The server records every byte it reads from the
// client, as it arrived, so each case can say what crossed the wire in the clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FixtureDatabase.h"
#include "Lookups.h"
#include "rtl/SysUtils.h"
#include "data/TDataLog.h"
#include "data/TUniQuery.h"
#include "TdsServer.h"
#include "TestCertificates.h"
#include "data/Utf16.h"

namespace {

using test_support::FixtureDatabase;
using test_support::TdsServer;
using test_support::TestCertificates;
using Clock = std::chrono::steady_clock;

// The data layer's log lines, kept for the test that is running.
class LogLines {
 public:
  LogLines() {
    data::TDataLog::SetSink([this](data::TDataLog::Level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { data::TDataLog::SetSink(nullptr); }

  // The lines that hold every one of parts.
  std::vector<std::string> With(std::initializer_list<std::string> parts) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != line.npos; })) {
        found.push_back(line);
      }
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Text as the client sends it inside TDS: UTF-16LE.
std::string Wire(const std::string& text) {
  const std::u16string wide = data::Utf8ToUtf16(text);
  std::string out;
  for (char16_t c : wide) out += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return out;
}

std::string CustomerOfJobFive(data::TUniConnection& connection) {
  data::TUniQuery job(connection);
  job.SetSQL(lookups::kJobLookup);
  job.ParamByName("Jobno").AsInteger(5);
  job.Open();
  return job.FieldByName("n_company").AsString();
}

class EncryptedLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  std::string Captured() const {
    std::ifstream in(capture_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static TestCertificates* certificates_;
  FixtureDatabase fixture_;
  std::string capture_ = (fixture_.path().parent_path() / "capture.bin").string();
  LogLines log_;
};

TestCertificates* EncryptedLink::certificates_ = nullptr;

enum class ServerTls { None, RootSigned, ForAnotherName };

struct Case {
  const char* name;
  ServerTls tls;
  std::function<void(data::TConnectionSettings&, const TestCertificates&)> settings;
  bool greeted;
  bool loginInClear;       // the user name crossed unencrypted
  bool statementsInClear;  // the lookup's text crossed unencrypted
  std::string logged;      // a line of the data layer's log that says why, when refused
};

void Verify(data::TConnectionSettings& s, const std::string& caFile) {
  s.encrypt = data::TEncrypt::Mandatory;
  s.caFile = caFile;
}

TEST_F(EncryptedLink, CarriesTheLoginAndLookupsAsEachSettingSays) {
  const std::string notVerified = "did not verify against ";
  const Case cases[] = {
      // No TLS at all: what the capture shows when nothing is hidden.
      {"PlainServerDefault", ServerTls::None, [](auto&, auto&) {}, true, true, true, ""},
      // The default asks for encryption; the server offers it for the login only, as SQL Server does.
      {"TlsServerDefault", ServerTls::RootSigned, [](auto&, auto&) {}, true, false, true, ""},
      {"TlsServerVerifiedAgainstItsRoot", ServerTls::RootSigned, [](auto& s, auto& c) { Verify(s, c.root()); }, true,
       false, false, ""},
      {"TlsServerTrusted", ServerTls::RootSigned,
       [](auto& s, auto&) {
         s.encrypt = data::TEncrypt::Mandatory;
         s.trustServerCertificate = true;
       },
       true, false, false, ""},
      {"TlsServerFromAnotherRoot", ServerTls::RootSigned, [](auto& s, auto& c) { Verify(s, c.otherRoot()); }, false,
       false, false, notVerified},
      {"TlsServerCertificateForAnotherName", ServerTls::ForAnotherName, [](auto& s, auto& c) { Verify(s, c.root()); },
       false, false, false, notVerified},
      {"PlainServerEncryptionRequired", ServerTls::None, [](auto& s, auto& c) { Verify(s, c.root()); }, false, false,
       false, "the server offers no encryption"},
      {"PlainServerEncryptionRequiredTrusted", ServerTls::None,
       [](auto& s, auto&) {
         s.encrypt = data::TEncrypt::Mandatory;
         s.trustServerCertificate = true;
       },
       false, false, false, "the server offers no encryption"},
  };
  const TestCertificates& certs = *certificates_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(capture_);
    TdsServer::Options options{.captureFile = capture_};
    if (c.tls == ServerTls::RootSigned) options.tlsCert = certs.serverCert(), options.tlsKey = certs.serverKey();
    if (c.tls == ServerTls::ForAnotherName) options.tlsCert = certs.otherNameCert(), options.tlsKey = certs.otherNameKey();
    TdsServer server(fixture_.path().string(), options);
    auto settings = server.settings();
    c.settings(settings, certs);
    data::TUniConnection connection(settings);
    if (c.greeted) {
      EXPECT_EQ(CustomerOfJobFive(connection), "Acme Haulage Ltd");
    } else {
      try {
        connection.SetConnected(true);
        ADD_FAILURE() << "logged in";
      } catch (const rtl::EDatabaseError& e) {
        EXPECT_EQ(std::string(e.what()).find(settings.password), std::string::npos) << e.what();
      }
      const auto lines = log_.With({"login refused", settings.Describe(), c.logged});
      ASSERT_EQ(lines.size(), 1u) << "no line naming the target and why";
      EXPECT_EQ(lines[0].find(settings.password), std::string::npos) << lines[0];
      EXPECT_FALSE(connection.Connected());
    }
    // The server writes what it reads before it answers it, so all that was answered is here.
    const std::string wire = Captured();
    EXPECT_FALSE(wire.empty()) << "the capture saw nothing";
    EXPECT_EQ(wire.find(Wire(settings.user)) != std::string::npos, c.loginInClear);
    EXPECT_EQ(wire.find(Wire("vehicleschedule")) != std::string::npos, c.statementsInClear);
  }
}

TEST_F(EncryptedLink, AnUnverifiedLinkIsWarnedAboutOnceWithHowToVerifyIt) {
  const TestCertificates& certs = *certificates_;
  TdsServer server(fixture_.path().string(),
                   TdsServer::Options{.tlsCert = certs.serverCert(), .tlsKey = certs.serverKey()});
  for (int session = 0; session < 2; ++session) {
    data::TUniConnection connection(server.settings());
    connection.SetConnected(true);
  }
  // Once for the process: another test may have had it already, but never a second time.
  EXPECT_LE(log_.With({"not verified", "JOBIMAGES_DB_CA_FILE"}).size(), 1u);
  EXPECT_TRUE(log_.With({"password"}).empty());
}

TEST_F(EncryptedLink, AStatementOnAStalledLinkFailsWithinItsTimeOutAndTheNextUseReconnects) {
  const TestCertificates& certs = *certificates_;
  TdsServer server(fixture_.path().string(),
                   TdsServer::Options{.tlsCert = certs.serverCert(), .tlsKey = certs.serverKey()});
  auto settings = server.settings();
  Verify(settings, certs.root());
  // Long enough that a wait of twice the time-out (the cancel's own wait added) shows past any slack.
  settings.queryTimeoutSeconds = 6;
  data::TUniConnection connection(settings);
  ASSERT_EQ(CustomerOfJobFive(connection), "Acme Haulage Ltd");
  server.SetMode(TdsServer::Mode::Stall);
  const auto start = Clock::now();
  EXPECT_THROW(CustomerOfJobFive(connection), rtl::EDatabaseError);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  // The whole wait, the cancel's included, stays within the time-out, with slack for a busy machine.
  EXPECT_GE(waited, settings.queryTimeoutSeconds / 2.0);
  EXPECT_LE(waited, settings.queryTimeoutSeconds + 4.0);
  EXPECT_FALSE(connection.Connected()) << "a link that stays silent is closed";
  EXPECT_EQ(log_.With({"no answer within 6 s", settings.Describe(), "link was closed"}).size(), 1u);
  server.SetMode(TdsServer::Mode::Normal);
  EXPECT_EQ(CustomerOfJobFive(connection), "Acme Haulage Ltd");
  EXPECT_EQ(connection.ConnectCount(), 2);
}

}  // namespace
