/*
 * Opens a non-blocking TCP connection, sends one fixed request, reads the reply's header and then
 * its payload, and looks there for the encryption option. One deadline, set at the start, is
 * shared by the waits on the socket, so a slow step leaves less time for the next. A failed step
 * gives Unknown.
 */
#include "data/TPreloginProbe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace data {
namespace {

// The whole probe, connect included: it only adds a reason to a failure already known.
constexpr auto kProbeTime = std::chrono::seconds(5);
constexpr std::uint8_t kPrelogin = 0x12;
constexpr std::uint8_t kEndOfMessage = 0x01;
constexpr std::uint8_t kEncryptionOption = 0x01;
constexpr std::uint8_t kEncryptNotSupported = 0x02;
constexpr std::size_t kHeader = 8;

// PRELOGIN with VERSION (6 bytes at 11) and ENCRYPTION = ON (1 byte at 17).
constexpr std::array<std::uint8_t, kHeader + 18> kRequest = {
    kPrelogin, kEndOfMessage, 0, kHeader + 18, 0, 0, 1, 0,  //
    0x00,      0,             11, 0,           6,           //
    kEncryptionOption, 0, 17, 0, 1, 0xFF,                   //
    0,         0,             0, 0,            0,   0,   0x01};

// Owns the descriptor so that each early return closes it; -1 is allowed and means there is
// nothing to close.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// False once the deadline has passed, without polling, and also when poll reports only an error or
// hang-up instead of the wanted event.
bool Wait(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd ready{fd, events, 0};
  return left > 0 && ::poll(&ready, 1, static_cast<int>(left)) == 1 && (ready.revents & events) != 0;
}

// Tries the resolved addresses in order and returns the first connected descriptor, which the
// caller must close, or -1.
int Connect(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    // A pending connect turns writable on failure as well as success; SO_ERROR tells which.
    const bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ||
                           (errno == EINPROGRESS && Wait(fd, POLLOUT, deadline) &&
                            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
    if (!connected) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// TCP may deliver the bytes in pieces, so it loops until size is filled; a peer that closes early
// makes it false.
bool ReadAll(int fd, std::uint8_t* to, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!Wait(fd, POLLIN, deadline)) return false;
    const ssize_t got = ::recv(fd, to, size, 0);
    if (got <= 0) return false;
    to += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

TPreloginProbe::Offer TPreloginProbe::Encryption(const std::string& host, int port) {
  const auto deadline = Clock::now() + kProbeTime;
  Socket socket(Connect(host, port, deadline));
  if (socket.fd() < 0) return Offer::Unknown;
  if (!Wait(socket.fd(), POLLOUT, deadline) ||
      ::send(socket.fd(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
    return Offer::Unknown;
  }
  std::array<std::uint8_t, kHeader> header{};
  if (!ReadAll(socket.fd(), header.data(), header.size(), deadline)) return Offer::Unknown;
  // The length is big-endian and counts the header: bytes 0x00 0x2B give 43, so 35 bytes of
  // payload follow. Refusing 8 or less keeps the subtraction below from wrapping.
  const std::size_t length = (header[2] << 8) | header[3];
  if (length <= kHeader) return Offer::Unknown;
  std::vector<std::uint8_t> payload(length - kHeader);
  if (!ReadAll(socket.fd(), payload.data(), payload.size(), deadline)) return Offer::Unknown;
  // Options: (type, offset, length) in 5 bytes each, big-endian, up to 0xFF.
  for (std::size_t at = 0; at + 5 <= payload.size() && payload[at] != 0xFF; at += 5) {
    // Offsets count from the start of the payload, not of the message: 0x00 0x11 means
    // payload[17]. One pointing past the end is skipped.
    const std::size_t offset = (payload[at + 1] << 8) | payload[at + 2];
    if (payload[at] == kEncryptionOption && offset < payload.size()) {
      return payload[offset] == kEncryptNotSupported ? Offer::None : Offer::Encryption;
    }
  }
  return Offer::Unknown;
}

}  // namespace data
