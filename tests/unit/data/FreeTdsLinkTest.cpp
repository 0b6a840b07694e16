// The real FreeTDS driver against a listener that speaks just enough TDS to log in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rtl/SysUtils.h"
#include "data/TUniQuery.h"
#include "data/Utf16.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Answers PRELOGIN without encryption, records what LOGIN7 carries, acknowledges the login,
// then hangs up on the first request: a server that went away after the login.
class LoginOnlyServer {
 public:
  struct Login {
    std::string user, password, database;
  };

  LoginOnlyServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~LoginOnlyServer() {
    // Wakes the blocked accept, then the conversations still waiting on a client: a link let go
    // of stays open in the driver's pool.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int client : clients_) ::shutdown(client, SHUT_RDWR);
    }
    for (auto& conversation : conversations_) conversation.join();
    for (int client : clients_) ::close(client);
    ::close(listener_);
  }

  int port() const { return port_; }

  std::vector<Login> logins() {
    std::lock_guard lock(mutex_);
    return logins_;
  }

 private:
  void Serve() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      // An upper bound only, so that a driver that stops talking cannot hang the test.
      constexpr timeval kReadTimeout{10, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &kReadTimeout, sizeof kReadTimeout);
      {
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
      }
      // One thread per client, as a server talks to many links at once.
      conversations_.emplace_back([this, client] {
        Converse(client);
        ::shutdown(client, SHUT_RDWR);
      });
    }
  }

  void Converse(int client) {
    if (!Receive(client)) return;
    // PRELOGIN answer: VERSION (6 bytes at 11), ENCRYPTION (1 byte at 17) = not supported.
    Send(client, {0x00, 0, 11, 0, 6, 0x01, 0, 17, 0, 1, 0xFF, 15, 0, 0, 0, 0, 0, 0x02});
    const auto login = Receive(client);
    if (!login) return;
    Record(*login);
    Bytes ack = {0x01, 0x74, 0x00, 0x00, 0x04, 4, 'f', 0, 'a', 0, 'k', 0, 'e', 0, 1, 0, 0, 0};
    Bytes tokens = {0xAD, static_cast<std::uint8_t>(ack.size()), 0};
    tokens.insert(tokens.end(), ack.begin(), ack.end());
    tokens.insert(tokens.end(), {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    Send(client, tokens);
    // The first request is never answered.
    Receive(client);
  }

  // LOGIN7 keeps (offset, length in characters) pairs at 36 + 4 * field.
  void Record(const Bytes& p) {
    auto field = [&](int index, bool scrambled) {
      const std::size_t at = 36 + 4 * static_cast<std::size_t>(index);
      const std::size_t offset = p[at] | (p[at + 1] << 8);
      const std::size_t chars = p[at + 2] | (p[at + 3] << 8);
      std::u16string text;
      for (std::size_t i = 0; i < chars; ++i) {
        std::uint8_t lo = p[offset + 2 * i], hi = p[offset + 2 * i + 1];
        // The password travels with nibbles swapped, then XOR 0xA5.
        auto plain = [](std::uint8_t b) { b ^= 0xA5; return static_cast<std::uint8_t>((b << 4) | (b >> 4)); };
        if (scrambled) lo = plain(lo), hi = plain(hi);
        text += static_cast<char16_t>(lo | (hi << 8));
      }
      return data::Utf16ToUtf8(text);
    };
    std::lock_guard lock(mutex_);
    logins_.push_back({field(1, false), field(2, true), field(8, false)});
  }

  static std::optional<Bytes> Receive(int client) {
    Bytes payload;
    for (;;) {
      std::uint8_t header[8];
      if (!ReadAll(client, header, sizeof header)) return std::nullopt;
      const std::size_t length = (header[2] << 8) | header[3];
      if (length < sizeof header) return std::nullopt;
      const std::size_t start = payload.size();
      payload.resize(start + length - sizeof header);
      if (!ReadAll(client, payload.data() + start, length - sizeof header)) return std::nullopt;
      if (header[1] & 0x01) return payload;  // end of message
    }
  }

  static bool ReadAll(int client, std::uint8_t* to, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(client, to, size, 0);
      if (n <= 0) return false;
      to += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static void Send(int client, const Bytes& payload) {
    const std::size_t length = payload.size() + 8;
    Bytes packet = {0x04, 0x01, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0, 1, 0};
    packet.insert(packet.end(), payload.begin(), payload.end());
    // A short write only means the driver went away; the test will say so.
    (void)::send(client, packet.data(), packet.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Login> logins_;
  std::vector<int> clients_;                // closed once their conversations have ended
  std::vector<std::thread> conversations_;  // touched by thread_ alone until it has ended
  std::thread thread_;
};

data::TConnectionSettings Settings(int port, std::string user = "jobimages", std::string password = "pw",
                                   std::string database = "Jobs") {
  data::TConnectionSettings s;
  s.server = "127.0.0.1";
  s.port = port;
  s.database = std::move(database);
  s.user = std::move(user);
  s.password = std::move(password);
  s.loginTimeoutSeconds = 5;
  return s;
}

// The driver is called directly, so its own reading of the string is the only one: every
// value below must reach the server whole, none of it read as another attribute.
TEST(FreeTdsLinkTest, LogsInWithQuotedValuesExactlyAsSet) {
  const LoginOnlyServer::Login cases[] = {
      {"us}DRIVER=/nonexistent/lib.so", "p;w=d{ Zoë 渡辺", "Jobs=1;x"},
      {"app", "a}DRIVER=/nonexistent/evil.so;", "Jobs"},
      {"a}}b", "}}", "{Jobs}"},
      {"x;UID=sa", "trailing}", "}leading"},
      {"{whole}", "a=b;c=d}", "Jobs;PWD=x"},
  };
  LoginOnlyServer server;
  for (const auto& given : cases) {
    SCOPED_TRACE(given.password);
    data::TUniConnection connection(Settings(server.port(), given.user, given.password, given.database));
    connection.SetConnected(true);
    const auto login = server.logins().back();
    EXPECT_EQ(login.user, given.user);
    EXPECT_EQ(login.password, given.password);
    EXPECT_EQ(login.database, given.database);
  }
  EXPECT_EQ(server.logins().size(), std::size(cases));
}

TEST(FreeTdsLinkTest, ADroppedLinkIsClosedSoTheNextUseConnectsAgain) {
  LoginOnlyServer server;
  data::TUniConnection connection(Settings(server.port()));
  data::TUniQuery query(connection);
  query.SetSQL("select :n");
  query.ParamByName("n").AsInteger(1);
  connection.SetConnected(true);
  EXPECT_THROW(query.Open(), rtl::EDatabaseError);
  EXPECT_FALSE(connection.Connected());
  // Opening again logs in afresh instead of failing on the dead link.
  EXPECT_THROW(query.Open(), rtl::EDatabaseError);
  EXPECT_EQ(connection.ConnectCount(), 2);
  EXPECT_EQ(server.logins().size(), 2u);
}

}  // namespace
