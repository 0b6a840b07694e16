#pragma once
// The sessions ended on purpose (their window closed) whose page's sealed state could still
// open: a copy of that state must not make them again. Kept as a short hash of the id until
// the last state could have expired; bounded, the oldest forgotten first when full. All of it
// is allocated once, at start: entries made one by one on the network threads, living for a
// time-out between the sessions' own allocations, kept the loops' malloc arenas from giving
// memory back after a crowd had gone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace web {

class TEndedSessions {
 public:
  using Clock = std::chrono::steady_clock;
  // Ids kept at most: a day shift's closed windows within a time-out. Each costs 16 bytes in
  // the order and 32 in the table (two slots of 16 per id): 4.8 MB in all.
  static constexpr std::size_t kDefaultLimit = 100000;

  explicit TEndedSessions(std::size_t limit = kDefaultLimit);

  // The session ended on purpose; its states hold until at most `until`.
  void Add(std::string_view id, Clock::time_point until);
  bool Contains(std::string_view id, Clock::time_point now);
  std::size_t Size() const;
  // Ids forgotten before their time because the set was full.
  std::uint64_t Forgotten() const;

 private:
  struct TEntry {
    std::uint64_t key = 0;  // 0: an empty slot (no id hashes to it: Key maps 0 away)
    Clock::rep until = 0;
  };

  static std::uint64_t Key(std::string_view id);
  void Expire(Clock::rep now);
  void PopOldest(Clock::rep now);
  // The table's slot holding key, or the empty one where it would go.
  std::size_t SlotOf(std::uint64_t key) const;
  void Erase(std::size_t slot);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::vector<TEntry> order_;  // a ring of limit_ entries, in the order added
  std::size_t head_ = 0;       // the oldest entry of the ring
  std::size_t count_ = 0;      // entries in the ring
  std::vector<TEntry> table_;  // open addressing, linear probing, a power of two ≥ 2 × limit_
  std::size_t held_ = 0;       // ids in the table
  std::uint64_t forgotten_ = 0;
};

}  // namespace web
