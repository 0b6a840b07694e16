/*
 * Remembers ended session ids until a given time, in memory fixed at construction. The ring order_
 * keeps entries in the order added, and an open-addressing table finds them by a hash of the id.
 * Add writes both, and Add and Contains first drop what has expired. The helpers that touch either
 * run under mutex_, which the public methods take.
 */
#include "sessions/TEndedSessions.h"

#include <openssl/evp.h>

#include <bit>
#include <cstring>

namespace web {

// The table is at least twice the limit, so a probe always meets an empty slot, and a power of
// two, so a mask can wrap it: a limit of 5 gives 16 slots.
TEndedSessions::TEndedSessions(std::size_t limit)
    : limit_(limit == 0 ? 1 : limit), order_(limit_), table_(std::bit_ceil(2 * limit_)) {}

std::uint64_t TEndedSessions::Key(std::string_view id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(id.data(), id.size(), digest, &size, EVP_sha256(), nullptr);
  // 64 bits of a digest: ids are random, so two ended ones meet about once in 2^64.
  std::uint64_t key = 0;
  std::memcpy(&key, digest, sizeof key);
  // Key 0 marks an empty slot.
  return key == 0 ? 1 : key;
}

std::size_t TEndedSessions::SlotOf(std::uint64_t key) const {
  const std::size_t mask = table_.size() - 1;
  std::size_t slot = static_cast<std::size_t>(key) & mask;
  while (table_[slot].key != 0 && table_[slot].key != key) slot = (slot + 1) & mask;
  return slot;
}

void TEndedSessions::Erase(std::size_t slot) {
  // Backward shift: the entries after the hole that probed past it move up, so no lookup
  // ever stops early at the hole.
  const std::size_t mask = table_.size() - 1;
  for (std::size_t next = (slot + 1) & mask; table_[next].key != 0; next = (next + 1) & mask) {
    std::size_t home = static_cast<std::size_t>(table_[next].key) & mask;
    // An entry moves only if its home is not past the hole. With 8 slots and the hole at 3, an
    // entry at 5 with home 2 moves (3 >= 2); one with home 4 stays (1 < 2).
    if (((next - home) & mask) >= ((next - slot) & mask)) {
      table_[slot] = table_[next];
      slot = next;
    }
  }
  table_[slot] = {};
  --held_;
}

void TEndedSessions::PopOldest(Clock::rep now) {
  TEntry oldest = order_[head_];
  head_ = (head_ + 1) % limit_;
  --count_;
  std::size_t slot = SlotOf(oldest.key);
  // Added again later: the newer entry stands.
  if (table_[slot].key != oldest.key || table_[slot].until != oldest.until) return;
  // Counts only entries pushed out by the limit before their time.
  if (oldest.until > now) ++forgotten_;
  Erase(slot);
}

void TEndedSessions::Expire(Clock::rep now) {
  while (count_ > 0 && order_[head_].until <= now) PopOldest(now);
}

void TEndedSessions::Add(std::string_view id, Clock::time_point until) {
  const std::uint64_t key = Key(id);
  const Clock::rep ticks = until.time_since_epoch().count();
  std::lock_guard lock(mutex_);
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Expire(now);
  if (count_ == limit_) PopOldest(now);
  order_[(head_ + count_) % limit_] = {key, ticks};
  ++count_;
  std::size_t slot = SlotOf(key);
  if (table_[slot].key == 0) ++held_;
  table_[slot] = {key, ticks};
}

bool TEndedSessions::Contains(std::string_view id, Clock::time_point now) {
  const std::uint64_t key = Key(id);
  std::lock_guard lock(mutex_);
  Expire(now.time_since_epoch().count());
  return table_[SlotOf(key)].key == key;
}

std::size_t TEndedSessions::Size() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t TEndedSessions::Forgotten() const {
  std::lock_guard lock(mutex_);
  return forgotten_;
}

}  // namespace web
