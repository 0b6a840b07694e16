#pragma once
// The keys that seal TLS session tickets, so that a returning browser resumes its session
// without a full handshake. A new key seals tickets every kLifetime; the one before it still
// opens theirs (and the client gets a fresh ticket), older ones open nothing. Keys live in
// memory only: a restart begins with a fresh key and old tickets simply fall back to a full
// handshake.
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace web {

class TTicketKeys {
 public:
  using Clock = std::chrono::steady_clock;
  // A ticket is good for at most two lifetimes: one sealing, one opening only.
  static constexpr auto kLifetime = std::chrono::hours(12);

  struct TKey {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> cipherKey{};
    std::array<unsigned char, 32> macKey{};
    Clock::time_point made;
  };
  struct TFound {
    TKey key;
    bool renew = false;  // sealed by the previous key: the client should get a new ticket
  };

  // The key that seals new tickets at now, made afresh once the current one is too old.
  TKey Sealing(Clock::time_point now);
  // The key a ticket names, if it still opens tickets at now.
  std::optional<TFound> Opening(const unsigned char* name, Clock::time_point now);

  // Seals and opens the context's tickets with the process's keys.
  static void Use(SSL_CTX* ctx);

 private:
  static TKey Fresh(Clock::time_point now);

  std::mutex mutex_;
  std::optional<TKey> current_;
  std::optional<TKey> previous_;
};

}  // namespace web
