#include "sessions/TEndedSessions.h"

#include <openssl/evp.h>

#include <cstring>

namespace web {

std::uint64_t TEndedSessions::Key(std::string_view id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(id.data(), id.size(), digest, &size, EVP_sha256(), nullptr);
  // 64 bits of a digest: ids are random, so two ended ones meet about once in 2^64.
  std::uint64_t key = 0;
  std::memcpy(&key, digest, sizeof key);
  return key;
}

void TEndedSessions::Expire(Clock::time_point now) {
  while (!order_.empty() && (order_.front().first <= now || order_.size() > limit_)) {
    auto [until, key] = order_.front();
    order_.pop_front();
    auto found = until_.find(key);
    // Added again later: the newer entry stands.
    if (found == until_.end() || found->second != until) continue;
    if (until > now) ++forgotten_;
    until_.erase(found);
  }
}

void TEndedSessions::Add(std::string_view id, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  std::uint64_t key = Key(id);
  until_[key] = until;
  order_.emplace_back(until, key);
  Expire(Clock::now());
}

bool TEndedSessions::Contains(std::string_view id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Expire(now);
  return until_.contains(Key(id));
}

std::size_t TEndedSessions::Size() const {
  std::lock_guard lock(mutex_);
  return until_.size();
}

std::uint64_t TEndedSessions::Forgotten() const {
  std::lock_guard lock(mutex_);
  return forgotten_;
}

}  // namespace web
