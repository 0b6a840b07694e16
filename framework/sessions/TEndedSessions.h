#pragma once
// The sessions ended on purpose (their window closed) whose page's sealed state could still
// open: a copy of that state must not make them again. Kept as a short hash of the id until
// the last state could have expired; bounded, the oldest forgotten first when full.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace web {

class TEndedSessions {
 public:
  using Clock = std::chrono::steady_clock;
  // Ids kept at most, about 50 bytes each (5 MB): a day shift's closed windows within a time-out.
  static constexpr std::size_t kDefaultLimit = 100000;

  explicit TEndedSessions(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // The session ended on purpose; its states hold until at most `until`.
  void Add(std::string_view id, Clock::time_point until);
  bool Contains(std::string_view id, Clock::time_point now);
  std::size_t Size() const;
  // Ids forgotten before their time because the set was full.
  std::uint64_t Forgotten() const;

 private:
  static std::uint64_t Key(std::string_view id);
  void Expire(Clock::time_point now);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Clock::time_point> until_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> order_;  // in the order added
  std::uint64_t forgotten_ = 0;
};

}  // namespace web
