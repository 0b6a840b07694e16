#pragma once
// The memory all request bodies being read may take together. A body takes its share before
// its first byte is read and gives it back when the request is handed over (or the connection
// ends), so slow senders announcing large bodies cannot make the server hold more than this.
#include <atomic>
#include <cstddef>
#include <optional>

namespace web {

class TBodyBudget {
 public:
  // Bytes held for one body; given back when it goes.
  class TShare {
   public:
    TShare() = default;
    TShare(TShare&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    TShare& operator=(TShare&& other) noexcept;
    ~TShare() { Release(); }

   private:
    friend class TBodyBudget;
    TShare(TBodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void Release();

    TBodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // free: what any one body may take without drawing on the budget (bounded already by
  // the connection caps); total: what the larger bodies share.
  TBodyBudget(std::size_t free, std::size_t total) : free_(free), total_(total) {}

  // A share for a body of up to bytes, or nothing while the rest of the budget is too small.
  std::optional<TShare> Take(std::size_t bytes);
  // Bytes now held by bodies being read.
  std::size_t InUse() const { return used_.load(); }

 private:
  const std::size_t free_;
  const std::size_t total_;
  std::atomic<std::size_t> used_ = 0;
};

}  // namespace web
