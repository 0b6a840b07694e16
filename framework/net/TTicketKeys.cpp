/*
 * Seals and opens TLS session tickets with AES-256-CBC and a SHA-256 MAC. Use hooks OnTicket into
 * a context; OpenSSL then calls it during handshakes, and it fetches a key from one process-wide
 * store, by age when sealing and by the ticket's name when opening. A mutex guards the two key
 * slots, and keys leave as copies, so cipher and MAC setup runs outside the lock.
 */
#include "net/TTicketKeys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace web {

namespace {

TTicketKeys& ProcessKeys() {
  static TTicketKeys keys;
  return keys;
}

// OpenSSL's ticket callback: enc 1 seals a new ticket, enc 0 opens one. Returns 1 to go on,
// 2 to go on and renew the ticket, 0 for a full handshake, -1 for a failure.
int OnTicket(SSL*, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int enc) {
  auto now = TTicketKeys::Clock::now();
  TTicketKeys::TKey key;
  int result = 1;
  if (enc == 1) {
    key = ProcessKeys().Sealing(now);
    if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
    std::memcpy(name, key.name.data(), key.name.size());
  } else {
    auto found = ProcessKeys().Opening(name, now);
    if (!found) return 0;
    key = found->key;
    result = found->renew ? 2 : 1;
  }
  // These parameters point into key, so the local copy must outlive the set call below.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.macKey.data(), key.macKey.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
  int ok = enc == 1 ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipherKey.data(), iv)
                    : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipherKey.data(), iv);
  return ok == 1 ? result : -1;
}

}  // namespace

TTicketKeys::TKey TTicketKeys::Fresh(Clock::time_point now) {
  TKey key;
  key.made = now;
  if (RAND_bytes(key.name.data(), key.name.size()) != 1 || RAND_bytes(key.cipherKey.data(), key.cipherKey.size()) != 1 ||
      RAND_bytes(key.macKey.data(), key.macKey.size()) != 1) {
    throw std::runtime_error("no random bytes for a TLS ticket key");
  }
  return key;
}

TTicketKeys::TKey TTicketKeys::Sealing(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Rotation is on demand, without a timer: a key made at hour 0 is replaced by the first call at
  // hour 12 or later. It must move to previous_ before the overwrite, or its tickets would stop
  // opening.
  if (!current_ || now - current_->made >= kLifetime) {
    previous_ = current_;
    current_ = Fresh(now);
  }
  return *current_;
}

std::optional<TTicketKeys::TFound> TTicketKeys::Opening(const unsigned char* name, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto named = [name](const std::optional<TKey>& key) {
    return key && std::memcmp(key->name.data(), name, key->name.size()) == 0;
  };
  // Past its second lifetime a key opens nothing, even before a new one has been needed.
  auto fresh = [now](const TKey& key) { return now - key.made < 2 * kLifetime; };
  // With nothing sealed since, a 13-hour-old key is still current_, so renewal goes by age here.
  if (named(current_) && fresh(*current_)) return TFound{*current_, now - current_->made >= kLifetime};
  if (named(previous_) && fresh(*previous_)) return TFound{*previous_, true};
  return std::nullopt;
}

void TTicketKeys::Use(SSL_CTX* ctx) { SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, OnTicket); }

}  // namespace web
